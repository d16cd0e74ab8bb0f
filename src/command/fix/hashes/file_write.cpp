#include "command/fix/hashes/file_write.hpp"

#include "error/error.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace vz::command::fix_hashes {

void fail(int error, std::string message) {
    throw Error(std::error_code(error, std::generic_category()).message()).context(std::move(message));
}

void write_at(int fd, std::string_view text, off_t offset, std::string_view name, std::size_t& written) {
    written = 0;
    while (written < text.size()) {
        const auto count = ::pwrite(fd, text.data() + written, text.size() - written,
                                    offset + static_cast<off_t>(written));
        if (count < 0) {
            if (errno == EINTR) continue;
            fail(errno, fmt::format("failed to write {}", name));
        }
        written += static_cast<std::size_t>(count);
    }
}

}  // namespace vz::command::fix_hashes
