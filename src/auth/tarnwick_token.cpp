#include "auth/tarnwick_token.hpp"

#include <functional>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "error/error.hpp"
#include "logging/target.hpp"
#include "runtime/blocking.hpp"
#include "util/unique_fd.hpp"
#include "util/utf8.hpp"
#include "auth/token_check.hpp"

namespace vz::auth {
namespace {

constexpr log::Target kLog{"veltrane_zivi::auth"};

// The file's bytes, or nothing when it does not exist.
std::optional<SecretString> read_token_file(const std::filesystem::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        if (errno == ENOENT) return std::nullopt;
        throw Error::from(std::system_error(errno, std::generic_category(), path.native()));
    }
    std::string text;
    char buffer[512];
    for (;;) {
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int err = errno;
            wipe_buffer(text);
            throw Error::from(std::system_error(err, std::generic_category(), path.native()));
        }
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    secure_wipe(buffer, sizeof buffer);
    if (!is_valid_utf8(text)) {
        wipe_buffer(text);
        throw Error("stream did not contain valid UTF-8");
    }
    std::string trimmed(trim_unicode_white_space(text));
    wipe_buffer(text);
    return SecretString(std::move(trimmed));
}

// Jobs are built outside coroutines: GCC 12 destroys a lambda's captures
// twice when the lambda is made in a coroutine frame.
std::function<std::optional<SecretString>()> read_job(std::filesystem::path path) {
    return [path = std::move(path)] { return read_token_file(path); };
}

}  // namespace

boost::asio::awaitable<std::optional<SecretString>> current_tarnwick_token(std::filesystem::path token_file) {
    auto span = kLog.info_span("current_tarnwick_token").enter();
    co_return co_await rt::spawn_blocking("current_tarnwick_token", read_job(std::move(token_file)));
}

}  // namespace vz::auth
