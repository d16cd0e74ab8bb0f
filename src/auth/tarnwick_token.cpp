#include "auth/tarnwick_token.hpp"

#include <mutex>
#include <string>
#include <utility>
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
// A service token is a few hundred bytes.
constexpr std::size_t kTokenFileLimit = 64 * 1024;

struct TokenRead {
    std::optional<SecretString> token;
    std::optional<FileStamp> stamp;
};

// Something other than a plain token file stands at the path.
bool refused(const Error& e) {
    if (e.find<NotRegularFile>() || e.find<FileTooLarge>()) return true;
    const auto* failure = e.find<std::system_error>();
    return failure && failure->code() == std::errc::too_many_symbolic_link_levels;
}

// Warns about a refused token file once for what stands at the path: the
// worker and the settings look at the file often, and the same refusal again
// says nothing new.
void warn_refused(const std::filesystem::path& path, const Error& e) {
    static std::mutex mutex;
    static std::optional<std::pair<std::filesystem::path, FileStamp>> last;
    const auto now = stamp_of(path, Links::refuse);
    {
        std::lock_guard lock(mutex);
        if (now && last && last->first == path && last->second == *now) return;
        if (now) last.emplace(path, *now);
    }
    kLog.warn({log::field("path", path.string()), log::field("e", e.display())},
              "Ignoring the token file, which is not a plain file of a token's size");
}

// The file's text without surrounding white space, or nothing when it does
// not exist or is not a plain file.
TokenRead read_token_file(const std::filesystem::path& path) {
    std::string text;
    FileStamp stamp;
    try {
        stamp = read_regular_file(path, kTokenFileLimit, Links::refuse, text);
    } catch (const Error& e) {
        if (refused(e)) {
            warn_refused(path, e);
            return {};
        }
        const auto* failure = e.find<std::system_error>();
        if (!failure) throw;
        if (failure->code() == std::errc::no_such_file_or_directory) return {};
        throw Error::from(std::system_error(failure->code(), path.native()));
    }
    SecretString secret(std::move(text));
    if (!is_valid_utf8(secret.expose())) throw Error("stream did not contain valid UTF-8");
    std::string trimmed(trim_unicode_white_space(secret.expose()));
    return {SecretString(std::move(trimmed)), stamp};
}

}  // namespace

boost::asio::awaitable<std::optional<SecretString>> current_tarnwick_token(std::filesystem::path token_file) {
    auto span = kLog.info_span("current_tarnwick_token").enter();
    co_return co_await rt::spawn_blocking("current_tarnwick_token",
                                          [path = std::move(token_file)] { return read_token_file(path).token; });
}

boost::asio::awaitable<std::optional<SecretString>> TokenFileCache::current(std::filesystem::path token_file) {
    auto span = kLog.info_span("current_tarnwick_token").enter();
    auto read = [mutex = mutex_, entry = entry_, path = std::move(token_file)]() -> std::optional<SecretString> {
        std::lock_guard lock(*mutex);
        const auto now = stamp_of(path, Links::refuse);
        if (now && *entry && (*entry)->path == path && (*entry)->stamp == *now) {
            const auto& token = (*entry)->token;
            return token ? std::optional<SecretString>(token->clone()) : std::nullopt;
        }
        entry->reset();
        TokenRead fresh = read_token_file(path);
        std::optional<SecretString> answer;
        if (fresh.token) answer = fresh.token->clone();
        // A refused file is remembered too, so it is warned about once.
        const auto stamp = fresh.stamp ? fresh.stamp : now;
        if (stamp) entry->emplace(Entry{path, *stamp, std::move(fresh.token)});
        return answer;
    };
    co_return co_await rt::spawn_blocking("current_tarnwick_token", std::move(read));
}

}  // namespace vz::auth
