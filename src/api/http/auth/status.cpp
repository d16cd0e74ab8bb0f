
#include "api/http/auth/handlers.hpp"
#include "auth/context.hpp"
#include "auth/login_files_changes.hpp"
#include "auth/tarnwick_token.hpp"
#include "config/combined_netrc.hpp"
#include "config/netrc_document.hpp"
#include "error/error.hpp"
#include "logging/repeated_lines.hpp"
#include "logging/target.hpp"
#include "runtime/blocking.hpp"
#include "shared/status_response.hpp"
#include "state/binding/binding.hpp"
#include "tarnwick_client/token.hpp"
#include "util/regular_file.hpp"

namespace vz::api::http {
namespace {

using shared::AuthenticationState;
using shared::AuthenticationStatus;
using shared::StatusResponse;

constexpr log::Target kLog{"veltrane_zivi::api::http"};
// How often the token file and the netrc are read again when a change of the
// login's files came between the two readings.
constexpr int kReadings = 4;
// Said when the service could not be asked about the stored token: the login
// stays in force, and nothing says it is no good.
constexpr std::string_view kUnchecked =
    "Tarnwick could not be reached to check the token; the login stays in force until it can";
// Said when the service's answer on the token (a page in its place) could not
// be read: no verdict either.
constexpr std::string_view kUnreadAnswer =
    "Tarnwick's answer on the token could not be read; the login stays in force until it can be checked";

// Any user may ask for the status as often as it likes: each kind of failure
// is logged at most once in a while (by the server's lines), with how often
// it happened since.
constexpr log::LineKind kUnreadableToken{"unreadable_token"};
constexpr log::LineKind kUncheckedToken{"unchecked_token"};
constexpr log::LineKind kUnmatchedBinding{"unmatched_binding"};

// Whether the daemon's netrc hands `token` to Nix. A token file the daemon
// no longer uses (the service refused it, the netrc has no token) is no
// login, whatever the service says of it now.
boost::asio::awaitable<bool> netrc_holds(std::filesystem::path netrc, SecretString token) {
    auto held = [netrc = std::move(netrc), token = std::make_shared<SecretString>(std::move(token))] {
        std::string text;
        try {
            read_regular_file(netrc, config::kNetrcFileLimit, Links::refuse, text);
        } catch (const Error&) {
            return false;
        }
        const SecretString content(std::move(text));
        config::NetrcDocument document;
        try {
            document = config::parse_netrc_strict(content.expose());
        } catch (const Error&) {
            return false;
        }
        bool found = false;
        for (const auto& machine : document.machines) found = found || (machine.password && *machine.password == token->expose());
        config::wipe(document);
        return found;
    };
    co_return co_await rt::spawn_blocking("netrc_holds", std::move(held));
}

// The stored token, and whether the netrc hands it to Nix.
struct StoredLogin {
    std::optional<SecretString> token;
    bool in_use = false;
};

// The token file and the netrc, read between two changes of the login's
// files: a change under way is waited for, and a reading that one came into is
// made again (a few times at most). The token file's read error is thrown.
boost::asio::awaitable<StoredLogin> read_stored_login(UdsServerState state) {
    vz::auth::LoginFilesChanges& changes = state.auth_context.login_files_changes();
    const std::filesystem::path token_file = state.daemon_state->state_dir() / "token";
    const std::filesystem::path netrc = state.daemon_state->state_dir() / "netrc";
    for (int reading = 1;; ++reading) {
        const std::uint64_t mark = co_await changes.settled();
        StoredLogin login;
        login.token = co_await state.token_file->current(token_file);
        if (login.token) login.in_use = co_await netrc_holds(netrc, login.token->clone());
        if (!changes.changed_since(mark) || reading == kReadings) co_return login;
    }
}

ApiResponse reply(AuthenticationStatus status) {
    StatusResponse response{std::move(status)};
    return ApiResponse::json(response.to_json_text());
}

}  // namespace

boost::asio::awaitable<ApiResponse> handle_get_status(UdsServerState state, ApiRequest&) {  // NOLINT(cppcoreguidelines-avoid-reference-coroutine-parameters): the router's own request, which Router::handle awaits at once
    auto span = kLog.info_span("handle_get_status").enter();
    kLog.debug("client requested status");
    AuthenticationStatus status;
    std::optional<SecretString> token;
    bool in_use = false;
    std::optional<Error> failed;
    try {
        StoredLogin stored = co_await read_stored_login(state);
        token = std::move(stored.token);
        in_use = stored.in_use;
    } catch (const Error& e) {
        failed = e;
    }
    if (failed) {
        state.repeated_lines->of(kUnreadableToken).occur([error = failed->debug()](log::RepeatedLine::Due due) {
            kLog.warn({log::field("error", error), log::field("repeated", due.occurrences)}, "Failed to load token file");
        });
        status.note = "Failed to load token";
        co_return reply(std::move(status));
    }
    auto bound = co_await vz::state::bound_customer(*state.daemon_state);
    if (bound) status.binding = bound->str();
    if (!token) {
        status.state = AuthenticationState::LoggedOut;
        co_return reply(std::move(status));
    }
    std::optional<tarnwick_client::TarnwickTokenStatus> answer;
    try {
        answer = co_await tarnwick_client::token::shared_status(state.tarnwick_api_addr, token->clone(),
                                                                state.repeated_lines);
    } catch (const Error& e) {
        failed = e;
    }
    token.reset();
    if (failed) {
        const auto* cause = failed->find<tarnwick_client::token::StatusError>();
        const std::string error = cause ? tarnwick_client::token::debug_form(*cause) : failed->debug();
        state.repeated_lines->of(kUncheckedToken).occur([error](log::RepeatedLine::Due due) {
            kLog.warn({log::field("error", error), log::field("repeated", due.occurrences)},
                      "Failed to validate token status");
        });
        // An outage is no verdict: the login the daemon holds stays, and the
        // reply says that the token could not be checked.
        if (in_use && !tarnwick_client::token::is_refusal(*failed)) {
            status.state = AuthenticationState::LoggedIn;
            const bool unread = cause && cause->kind() == tarnwick_client::token::StatusError::Kind::Unreadable;
            status.note = std::string(unread ? kUnreadAnswer : kUnchecked);
        }
        co_return reply(std::move(status));
    }
    if (!in_use) co_return reply(std::move(status));
    status.binding.reset();
    if (auto again = co_await vz::state::bound_customer(*state.daemon_state)) {
        status.binding = vz::state::matching_customer(answer->owner, again->str());
        if (!status.binding) {
            state.repeated_lines->of(kUnmatchedBinding).occur([](log::RepeatedLine::Due due) {
                kLog.error({log::field("repeated", due.occurrences)},
                           "failed to match the user or a user organization to bound organization");
            });
        }
    }
    status.state = AuthenticationState::LoggedIn;
    status.token = tarnwick_client::TokenStatus{std::move(answer->owner), state.auth_context.get_method().name()};
    co_return reply(std::move(status));
}

}  // namespace vz::api::http
