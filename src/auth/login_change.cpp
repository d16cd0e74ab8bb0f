#include "auth/login_change.hpp"

#include <unistd.h>

#include <array>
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

// Flushes `directory` after renames or removals in it that are made: a
// flush that fails leaves them made, which every reader and a restart see.
void flush_made(const std::filesystem::path& directory) {
    try {
        sync_directory(directory);
    } catch (const Error& e) {
        throw NotFlushed(e);
    }
}

// A removal that a power cut cannot undo.
void remove_durably(const std::filesystem::path& path) {
    unlink_if_there(path);
    flush_made(path.parent_path());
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

// The second name under which a file of the login is kept during a change.
std::filesystem::path kept_of(const std::filesystem::path& file) {
    std::filesystem::path kept = file;
    kept += ".before";
    return kept;
}

// The files a change writes.
std::array<std::filesystem::path, 3> files_changed(const LoginFiles& files) {
    return {files.token_path, files.netrc_path, AuthState::state_file(files.state_dir)};
}

// Keeps the files of the login under their second names (a hard link needs
// no room); a file that is not there is kept as not there.
boost::asio::awaitable<void> keep(LoginFiles files) {
    co_await rt::spawn_blocking("keep_login_files", [files] {
        for (const auto& file : files_changed(files)) {
            const std::filesystem::path kept = kept_of(file);
            unlink_if_there(kept);
            if (::link(file.c_str(), kept.c_str()) != 0 && errno != ENOENT) throw_os_error(errno, kept.native());
        }
        // Made lasting by the record's write in the same directory.
    });
}

// The files of the login back as they were kept: the kept name renamed over
// the file (which needs no room), or the file removed when there was none.
boost::asio::awaitable<void> put_back(LoginFiles files) {
    co_await rt::spawn_blocking("put_back_login_files", [files] {
        for (const auto& file : files_changed(files)) {
            const std::filesystem::path kept = kept_of(file);
            if (::rename(kept.c_str(), file.c_str()) != 0) {
                if (errno != ENOENT) throw_os_error(errno, file.native());
                unlink_if_there(file);
            }
            // A file that was never replaced is its kept name: the rename
            // leaves both names.
            unlink_if_there(kept);
        }
        flush_made(files.state_dir);
    });
}

// The kept names go: the change is whole, or it never began.
boost::asio::awaitable<void> drop_kept(LoginFiles files) {
    try {
        co_await rt::spawn_blocking("drop_kept_login_files", [files] {
            for (const auto& file : files_changed(files)) unlink_if_there(kept_of(file));
        });
    } catch (const Error& e) {
        kLog.error({log::field("e", e.alternate())}, "Failed to remove the kept copies of the login's files");
    }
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
// stops there (and is undone); carrying out a record takes every step it can.
enum class Effort { stop_at_failure, every_step };

// The failure of `step`, if it fails. A step whose renames or removals are
// made but could not be flushed has happened: it counts as made.
boost::asio::awaitable<std::optional<Error>> failure_of(boost::asio::awaitable<void> step) {
    std::optional<Error> failure;
    try {
        co_await std::move(step);
    } catch (const Error& e) {
        failure = e;
    }
    if (failure && failure->find<NotFlushed>()) {
        kLog.warn({log::field("e", failure->alternate())},
                  "A step of the login change is made but could not be flushed to the disk; it counts as made");
        failure.reset();
    }
    co_return failure;
}

void keep_first(std::optional<Error>& first, std::optional<Error> failure) {
    if (!first) first = std::move(failure);
}

// The token file and the netrc (a token goes into the netrc before the token
// file names it, and leaves the token file before the netrc, so that the
// status read from the token file never says logged in while the netrc has no
// token), then the state file. A state file that already holds the state is
// left alone (it may be one nobody can write). The first failure, if any.
boost::asio::awaitable<std::optional<Error>> bring_into_line(LoginFiles files, LoginChange change, Effort effort) {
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
    co_return failure;
}

// The files are in line with the record: it goes, and so do the kept names.
// A record left behind is only carried out once more at the next start.
boost::asio::awaitable<void> finish(LoginFiles files) {
    if (auto failure = co_await failure_of(forget(files.state_dir)))
        kLog.error({log::field("e", failure->alternate())}, "Failed to remove the recorded login change");
    co_await drop_kept(std::move(files));
}

// After a step of a change failed: whether it is undone for good, so that no
// start carries it out. The kept files go back and the record goes, which
// needs no room; failing that, `before` is recorded and carried out.
boost::asio::awaitable<bool> undo(LoginFiles files, LoginChange before) {
    std::optional<Error> failure = co_await failure_of(put_back(files));
    if (!failure) failure = co_await failure_of(forget(files.state_dir));
    if (!failure) co_return true;
    kLog.error({log::field("e", failure->alternate())}, "Failed to put the login's files back as they were kept");
    try {
        co_await record(files.state_dir, before.clone());
    } catch (const Error& e) {
        kLog.error({log::field("e", e.alternate())}, "Failed to record the login to put back");
        co_return false;
    }
    if (auto failure = co_await bring_into_line(files, std::move(before), Effort::every_step)) {
        kLog.error({log::field("e", failure->alternate())},
                   "Failed to put the login's files back; the next start brings them into line with the login recorded");
        co_return true;
    }
    co_await finish(std::move(files));
    co_return true;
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
        // Compared without adding to the length, which may be any number.
        if (length >= text.size() || text[length] != '\n') throw malformed("the token is cut short");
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

boost::asio::awaitable<void> change_login(LoginFiles files, LoginChange before, LoginChange after,
                                          std::shared_ptr<ChangeGate> gate) {
    const auto under_way = files.changes->begin();
    co_await rt::with_context("failed to keep the login's files", keep(files));
    if (!gate->begin_recording()) {
        co_await drop_kept(files);
        throw DaemonStopping("login change");
    }
    std::optional<Error> unrecorded = co_await failure_of(
        rt::with_context("failed to record the login change", record(files.state_dir, after.clone())));
    if (!gate->end_recording(!unrecorded)) {
        if (unrecorded) {
            co_await drop_kept(files);
            throw std::move(*unrecorded);
        }
        // The stop came as it was recorded, and its requester is told that
        // it was not carried out: the record is taken back.
        if (auto failure = co_await failure_of(forget(files.state_dir)))
            kLog.error({log::field("e", failure->alternate())},
                       "Failed to take back the login change the daemon's stop came before");
        co_await drop_kept(files);
        throw DaemonStopping("login change");
    }
    std::optional<Error> failure = co_await bring_into_line(files, after.clone(), Effort::stop_at_failure);
    if (!failure) {
        co_await finish(std::move(files));
        co_return;
    }
    if (gate->begin_undo()) {
        const bool undone = co_await undo(files, std::move(before));
        gate->end_undo(undone);
        if (undone) throw std::move(*failure);
    }
    // The record of the change stays, so the next start carries it out: it
    // has happened, and its files follow as far as they can now.
    kLog.error({log::field("e", failure->alternate())},
               "A step of the login change failed and the change could not be undone, or the daemon's stop holds it "
               "in force; it stays in force, and the next start finishes it");
    if (auto again = co_await bring_into_line(files, std::move(after), Effort::every_step))
        kLog.error({log::field("e", again->alternate())}, "Failed to carry out the login change");
    else
        co_await finish(std::move(files));
}

boost::asio::awaitable<void> settle_login_change(LoginFiles files) {
    const auto under_way = files.changes->begin();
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
    }
    if (!change) {
        // A change stopped before it was recorded left the files as they were.
        co_await drop_kept(std::move(files));
        co_return;
    }
    kLog.info("Carrying out the login change recorded before the daemon stopped");
    if (auto failure = co_await bring_into_line(files, std::move(*change), Effort::every_step)) {
        kLog.error({log::field("e", failure->alternate())}, "Failed to carry out the recorded login change");
        co_return;
    }
    co_await finish(std::move(files));
}

}  // namespace vz::auth
