/*
 * Moves whole texts through pwrite and pread, which may transfer fewer bytes than asked, by
 * looping until everything is handled. Explicit offsets leave the descriptor's own file position
 * unused and unmoved. Both functions retry a call that a signal interrupted and throw on other
 * failures.
 */
#include "command/fix/hashes/file_write.hpp"

#include "error/error.hpp"
#include "error/os_error.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <string>
#include <system_error>

namespace vz::command::fix_hashes {

void write_at(int fd, std::string_view text, off_t offset, std::string_view name, std::size_t& written) {
    written = 0;
    while (written < text.size()) {
        // After 10 of 30 bytes went out at offset 100, the next call writes the remaining 20 at
        // 110.
        const auto count = ::pwrite(fd, text.data() + written, text.size() - written,
                                    offset + static_cast<off_t>(written));
        if (count < 0) {
            if (errno == EINTR) continue;
            throw_os_error(errno, fmt::format("failed to write {}", name));
        }
        written += static_cast<std::size_t>(count);
    }
}

bool holds(int fd, std::string_view text, std::string_view name) {
    std::array<char, 65536> buffer{};
    std::size_t compared = 0;
    for (;;) {
        const auto count = ::pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(compared));
        if (count < 0) {
            if (errno == EINTR) continue;
            throw_os_error(errno, fmt::format("failed to read {}", name));
        }
        // End of file: a file holding only a prefix of `text` gives false here.
        if (count == 0) return compared == text.size();
        const auto got = static_cast<std::size_t>(count);
        // `compared` never exceeds the text's size, so the subtraction cannot wrap, and a longer
        // file fails at its first surplus chunk.
        if (got > text.size() - compared || text.substr(compared, got) != std::string_view(buffer.data(), got))
            return false;
        compared += got;
    }
}

}  // namespace vz::command::fix_hashes
