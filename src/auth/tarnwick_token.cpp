#include "auth/tarnwick_token.hpp"

#include <string>
#include <system_error>

#include "error/error.hpp"
#include "logging/target.hpp"
#include "runtime/blocking.hpp"
#include "util/secret_file.hpp"
#include "util/utf8.hpp"
#include "auth/token_check.hpp"

namespace vz::auth {
namespace {

constexpr log::Target kLog{"veltrane_zivi::auth"};

// The file's text without surrounding white space, or nothing when it does
// not exist.
std::optional<SecretString> read_token_file(const std::filesystem::path& path) {
    std::optional<SecretString> text;
    try {
        text.emplace(read_secret_file(path));
    } catch (const Error& e) {
        const auto* failure = e.find<std::system_error>();
        if (!failure) throw;
        if (failure->code() == std::errc::no_such_file_or_directory) return std::nullopt;
        throw Error::from(std::system_error(failure->code(), path.native()));
    }
    std::string trimmed(trim_unicode_white_space(text->expose()));
    return SecretString(std::move(trimmed));
}

}  // namespace

boost::asio::awaitable<std::optional<SecretString>> current_tarnwick_token(std::filesystem::path token_file) {
    auto span = kLog.info_span("current_tarnwick_token").enter();
    co_return co_await rt::spawn_blocking("current_tarnwick_token",
                                          [path = std::move(token_file)] { return read_token_file(path); });
}

}  // namespace vz::auth
