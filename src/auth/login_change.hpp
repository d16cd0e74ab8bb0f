#pragma once
// A change of the login (a log-in, a log-out, a refreshed token) touches
// three files of the state directory: the token file, the netrc and
// auth_state.json. The three are first kept under a second name (a hard
// link), then the change is recorded whole, token and state together, in one
// file written atomically: that write is the step at which it has happened.
// The files are then brought into line with the record, and the record and
// the kept names removed. A step that fails undoes the change by renaming the
// kept files back and removing the record, which needs no room on the disk,
// so that a change answered with an error never comes into force later. A
// step whose file was renamed into place but whose directory could not be
// flushed has happened (a restart sees it): it counts as made. A start that
// finds a record brings the files into line with it before anything reads
// them, so that a stop at any point leaves the old login or the new one,
// whole.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "auth/auth_state.hpp"
#include "auth/change_gate.hpp"
#include "auth/login_files_changes.hpp"
#include "util/secret.hpp"

namespace vz::auth {

struct LoginChange {
    // What auth_state.json is to hold; none: it stays as it is.
    std::optional<AuthState> state;
    // What the token file is to hold; none: there is to be no token file.
    std::optional<SecretString> token;

    LoginChange clone() const;

    // "token <length>\n<token>\n" or "no token\n", then "state\n<state's
    // JSON text>" or "no state".
    SecretString to_text() const;
    // Throws vz::Error for a text to_text() cannot have written.
    static LoginChange from_text(std::string_view text);
};

// Where the token file's content goes before it is moved into place.
std::filesystem::path temporary_of(const std::filesystem::path& token_path);
// Writes the token file atomically with mode 0600 through temporary_of().
boost::asio::awaitable<void> write_token_file(std::filesystem::path token_path, SecretString token);
// Removes the token file and what a write of it that stopped half way left;
// a file already gone is no failure.
boost::asio::awaitable<void> remove_token_files(std::filesystem::path token_path);

// The files of the login, how the netrc is rendered for a token (none: no
// service token in it), and where their changes are marked.
struct LoginFiles {
    std::filesystem::path state_dir;
    std::filesystem::path token_path;
    std::filesystem::path netrc_path;
    std::function<boost::asio::awaitable<void>(std::optional<SecretString>)> render_netrc;
    std::shared_ptr<LoginFilesChanges> changes;
};

// Changes the files from `before` to `after`, recording the change only
// while `gate` is open (see ChangeGate). Throws when the change did not
// happen and never will: the files are as they were, or the record of
// `before` brings them back at the next start; DaemonStopping when the stop
// shut the gate first. Returns when it happened, also when a step failed and
// the change could not be undone or the stop holds it in force: the record
// of `after` stays, and the next start finishes it.
boost::asio::awaitable<void> change_login(LoginFiles files, LoginChange before, LoginChange after,
                                          std::shared_ptr<ChangeGate> gate);

// At start, before the files are read: a change recorded and not yet carried
// out is carried out. Failures are logged.
boost::asio::awaitable<void> settle_login_change(LoginFiles files);

}  // namespace vz::auth
