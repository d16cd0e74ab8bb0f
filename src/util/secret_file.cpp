#include "util/secret_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "error/error.hpp"
#include "util/unique_fd.hpp"
#include "util/utf8.hpp"

namespace vz {

SecretString read_secret_file(const std::filesystem::path& path) {
    return read_secret_file(path, std::numeric_limits<std::size_t>::max());
}

SecretString read_secret_file(const std::filesystem::path& path, std::size_t max_bytes) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) throw Error::from(std::system_error(errno, std::generic_category()));
    std::string text;
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int err = errno;
            secure_wipe(buffer, sizeof buffer);
            wipe_buffer(text);
            throw Error::from(std::system_error(err, std::generic_category()));
        }
        if (n == 0) break;
        if (static_cast<std::size_t>(n) > max_bytes - text.size()) {
            secure_wipe(buffer, sizeof buffer);
            wipe_buffer(text);
            throw Error(fmt::format("the file is larger than {} bytes", max_bytes));
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
    secure_wipe(buffer, sizeof buffer);
    SecretString secret(std::move(text));
    if (!is_valid_utf8(secret.expose())) throw Error("stream did not contain valid UTF-8");
    return secret;
}

}  // namespace vz
