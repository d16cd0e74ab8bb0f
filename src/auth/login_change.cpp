#include "auth/login_change.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <system_error>

#include "auth/tarnwick_token.hpp"
#include "error/error.hpp"
#include "error/os_error.hpp"
#include "json/read.hpp"
#include "logging/target.hpp"
#include "runtime/blocking.hpp"
#include "runtime/with_context.hpp"
#include "util/atomic_file.hpp"
#include "util/regular_file.hpp"
#include "util/unique_fd.hpp"

namespace vz::auth {
namespace {

constexpr log::Target kLog{"veltrane_zivi::auth"};
constexpr mode_t kSecretFileMode = 0600;
// A token and a state are a few KiB at most.
constexpr std::size_t kRecordLimit = 256 * 1024;
constexpr std::string_view kNoToken = "no token\n";
constexpr std::string_view kTokenHead = "token ";
constexpr std::string_view kStateHead = "state\n";
constexpr std::string_view kNoState = "no state";

std::filesystem::path record_file(const std::filesystem::path& state_dir) { return state_dir / "login_change"; }

Error malformed(std::string_view what) { return Error("the recorded login change is malformed: " + std::string(what)); }

// Splits "<head><decimal length>\n" off the front of `text`.
std::size_t take_length(std::string_view& text) {
    const std::size_t end = text.find('\n');
    if (end == std::string_view::npos) throw malformed("no line break after the token's length");
    std::size_t length = 0;
    const auto [at, ec] = std::from_chars(text.data(), text.data() + end, length);
    if (ec != std::errc() || at != text.data() + end) throw malformed("the token's length is not a number");
    text.remove_prefix(end + 1);
    return length;
}

void unlink_if_there(const std::filesystem::path& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        throw_os_error(errno, path.native());
}

// A removal that a power cut cannot undo.
void remove_durably(const std::filesystem::path& path) {
    unlink_if_there(path);
    const UniqueFd directory(::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!directory || ::fsync(directory.get()) != 0)
        throw_os_error(errno, path.parent_path().native());
}

boost::asio::awaitable<void> record(std::filesystem::path state_dir, LoginChange change) {
    auto text = std::make_shared<SecretString>(change.to_text());
    co_await rt::spawn_blocking("record_login_change", [path = record_file(state_dir), text] {
        write_file_atomically(path, text->expose(), kSecretFileMode);
    });
}

boost::asio::awaitable<std::optional<LoginChange>> recorded(std::filesystem::path state_dir) {
    auto read = [path = record_file(state_dir)]() -> std::optional<LoginChange> {
        std::string text;
        try {
            read_regular_file(path, kRecordLimit, Links::refuse, text);
        } catch (const Error& e) {
            const auto* failure = e.find<std::system_error>();
            if (failure && failure->code() == std::errc::no_such_file_or_directory) return std::nullopt;
            throw;
        }
        const SecretString secret(std::move(text));
        return LoginChange::from_text(secret.expose());
    };
    co_return co_await rt::spawn_blocking("read_login_change", std::move(read));
}

boost::asio::awaitable<void> forget(std::filesystem::path state_dir) {
    co_await rt::spawn_blocking("forget_login_change", [path = record_file(state_dir)] { remove_durably(path); });
}

// Whether auth_state.json already holds `state` (an unreadable file does not).
boost::asio::awaitable<bool> holds(std::filesystem::path state_dir, AuthState state) {
    std::optional<AuthState> stored;
    try {
        stored = co_await AuthState::read_from_state_file(std::move(state_dir));
    } catch (const Error&) {
        co_return false;
    }
    co_return stored && stored->to_json_text() == state.to_json_text();
}

// How far bringing the files into line goes after a step fails: a change
// stops there (and is put back); putting back takes every step it can.
enum class Effort { stop_at_failure, every_step };

// The failure of `step`, if it fails.
boost::asio::awaitable<std::optional<Error>> failure_of(boost::asio::awaitable<void> step) {
    std::optional<Error> failure;
    try {
        co_await std::move(step);
    } catch (const Error& e) {
        failure = e;
    }
    co_return failure;
}

void keep_first(std::optional<Error>& first, std::optional<Error> failure) {
    if (!first) first = std::move(failure);
}

// The token file and the netrc (a token goes into the netrc before the token
// file names it, and leaves the token file before the netrc, so that the
// status read from the token file never says logged in while the netrc has no
// token), then the state file; then the record goes. A state file that
// already holds the state is left alone (it may be one nobody can write).
boost::asio::awaitable<void> bring_into_line(LoginFiles files, LoginChange change, Effort effort) {
    std::optional<Error> failure;
    const auto go_on = [&] { return !failure || effort == Effort::every_step; };
    if (change.token) {
        keep_first(failure, co_await failure_of(files.render_netrc(change.token->clone())));
        if (go_on())
            keep_first(failure, co_await failure_of(rt::with_context(
                                    "failed to write the token file", write_token_file(files.token_path, change.token->clone()))));
    } else {
        keep_first(failure, co_await failure_of(rt::with_context("failed to remove the token file",
                                                                 remove_token_files(files.token_path))));
        if (go_on()) keep_first(failure, co_await failure_of(files.render_netrc(std::nullopt)));
    }
    if (go_on() && change.state && !co_await holds(files.state_dir, *change.state))
        keep_first(failure, co_await failure_of(rt::with_context("failed to write auth state to state file",
                                                                 change.state->write_to_state_file(files.state_dir))));
    if (failure) throw std::move(*failure);
    // The files are in line with the record: a record left behind is only
    // carried out once more at the next start.
    try {
        co_await forget(files.state_dir);
    } catch (const Error& e) {
        kLog.error({log::field("e", e.alternate())}, "Failed to remove the recorded login change");
    }
}

}  // namespace

LoginChange LoginChange::clone() const {
    return LoginChange{state, token ? std::optional<SecretString>(token->clone()) : std::nullopt};
}

SecretString LoginChange::to_text() const {
    SecretString state_text(state ? state->to_json_text() : std::string());
    std::string text;
    text.reserve(64 + (token ? token->expose().size() : 0) + state_text.expose().size());
    if (token) {
        text += kTokenHead;
        text += std::to_string(token->expose().size());
        text += '\n';
        text += token->expose();
        text += '\n';
    } else {
        text += kNoToken;
    }
    if (state) {
        text += kStateHead;
        text += state_text.expose();
    } else {
        text += kNoState;
    }
    return SecretString(std::move(text));
}

LoginChange LoginChange::from_text(std::string_view text) {
    LoginChange change;
    if (text.starts_with(kNoToken)) {
        text.remove_prefix(kNoToken.size());
    } else if (text.starts_with(kTokenHead)) {
        text.remove_prefix(kTokenHead.size());
        const std::size_t length = take_length(text);
        if (text.size() < length + 1 || text[length] != '\n') throw malformed("the token is cut short");
        change.token = SecretString(std::string(text.substr(0, length)));
        text.remove_prefix(length + 1);
    } else {
        throw malformed("no token line");
    }
    if (text == kNoState) return change;
    if (!text.starts_with(kStateHead)) throw malformed("no state line");
    text.remove_prefix(kStateHead.size());
    change.state = json::from_text<AuthState>(text);
    return change;
}

std::filesystem::path temporary_of(const std::filesystem::path& token_path) {
    std::filesystem::path temporary = token_path;
    temporary += ".tmp";
    return temporary;
}

boost::asio::awaitable<void> write_token_file(std::filesystem::path token_path, SecretString token) {
    auto shared = std::make_shared<SecretString>(std::move(token));
    auto write = [token_path, shared] {
        write_file_atomically(token_path, shared->expose(), kSecretFileMode, temporary_of(token_path));
    };
    co_await rt::spawn_blocking("write_token_file", std::move(write));
}

boost::asio::awaitable<void> remove_token_files(std::filesystem::path token_path) {
    auto remove = [token_path] {
        unlink_if_there(temporary_of(token_path));
        unlink_if_there(token_path);
    };
    co_await rt::spawn_blocking("remove_token_file", std::move(remove));
}

boost::asio::awaitable<void> change_login(LoginFiles files, LoginChange before, LoginChange after) {
    co_await rt::with_context("failed to record the login change", record(files.state_dir, after.clone()));
    std::optional<Error> failure;
    try {
        co_await bring_into_line(files, std::move(after), Effort::stop_at_failure);
    } catch (const Error& e) {
        failure = e;
    }
    if (!failure) co_return;
    try {
        co_await record(files.state_dir, before.clone());
        co_await bring_into_line(files, std::move(before), Effort::every_step);
    } catch (const Error& e) {
        kLog.error({log::field("e", e.alternate())},
                   "Failed to put the login's files back; the next start brings them into line with the login recorded");
    }
    throw std::move(*failure);
}

boost::asio::awaitable<void> settle_login_change(LoginFiles files) {
    std::optional<LoginChange> change;
    bool unreadable = false;
    try {
        change = co_await recorded(files.state_dir);
    } catch (const Error& e) {
        // Never one of ours: the record is written whole or not at all.
        kLog.error({log::field("e", e.alternate())}, "Ignoring the recorded login change, which does not read");
        unreadable = true;
    }
    if (unreadable) {
        try {
            co_await forget(files.state_dir);
        } catch (const Error&) {
        }
        co_return;
    }
    if (!change) co_return;
    kLog.info("Carrying out the login change recorded before the daemon stopped");
    try {
        co_await bring_into_line(files, std::move(*change), Effort::every_step);
    } catch (const Error& e) {
        kLog.error({log::field("e", e.alternate())}, "Failed to carry out the recorded login change");
    }
}

}  // namespace vz::auth
