/*
 * Logs in through the daemon: gather() turns the chosen method into a request, login() renders it
 * as JSON, and post_login() sends it and records how it ended. What a method needs comes from the
 * command line, environment variables, a file or the terminal; the file and terminal reads block,
 * so they run through rt::spawn_blocking(). The JSON travels as a SecretString, and login() wipes
 * a pasted or file token from the request once that text exists. Failures are thrown as Error.
 */
#include "command/auth/login.hpp"

#include "auth/token_check.hpp"
#include "http_client/errors.hpp"
#include "logging/target.hpp"
#include "runtime/blocking.hpp"
#include "shared/netrc_token_add_request.hpp"
#include "terminal/prompt.hpp"
#include "util/debug.hpp"
#include "util/secret_file.hpp"
#include "util/utf8.hpp"
#include "vnixd_client/client.hpp"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <cctype>
#include <chrono>
#include <climits>
#include <cstdlib>

namespace vz::command {
namespace {

constexpr log::Target kLog{"veltrane_zivi::command::auth::login"};
// Counted from post_login() on, so the time a user takes to paste a token does not use it up.
constexpr std::chrono::seconds kLoginTimeout{60};
// Tokens are at most 4,096 bytes; a token file is read up to this size.
constexpr std::size_t kTokenFileLimit = 64 * 1024;

namespace request = shared::netrc_token_add;

// The variable's value; throws the lookup error's text, which never shows
// the value: the variables hold credentials.
std::string environment_variable(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    // An unset variable is an error; one set to the empty string is returned as it is.
    if (value == nullptr) throw Error("environment variable not found");
    if (!is_valid_utf8(value)) throw Error(fmt::format("environment variable {} was not valid unicode", name));
    return value;
}

// application/x-www-form-urlencoded: space as "+", every byte but letters,
// digits and "*-._" percent-encoded.
std::string form_encoded(std::string_view text) {
    std::string out;
    for (const char c : text) {
        // isalnum() is undefined for negative values, and char may be signed: the first byte of
        // "é" has to arrive as 0xC3, which then becomes "%C3".
        const auto byte = static_cast<unsigned char>(c);
        if (std::isalnum(byte) || c == '*' || c == '-' || c == '.' || c == '_')
            out += c;
        else if (c == ' ')
            out += '+';
        else
            out += fmt::format("%{:02X}", byte);
    }
    return out;
}

std::string host_name() {
    // One byte more than is offered to gethostname(), and zeroed: a name cut off without a
    // terminator still ends in NUL. On failure the name is empty and the description in the
    // address ends in "on+".
    char name[HOST_NAME_MAX + 1] = {};
    if (::gethostname(name, sizeof name - 1) != 0) return {};
    return vz::lossy_utf8(name);
}

// Tests the alternatives one by one and leaves Token for last, where std::get throws if a newly
// added method has no branch above. The daemon is not contacted yet, so a missing variable or file
// ends the login before post_login() can record an event.
boost::asio::awaitable<shared::NetrcTokenAddRequest> gather(LoginMethod method, Url frontend_addr) {
    if (std::holds_alternative<LoginMethod::Aws>(method.value)) {
        kLog.debug("cli login with aws");
        co_return shared::NetrcTokenAddRequest{request::Aws{}};
    }
    if (const auto* gcp = std::get_if<LoginMethod::Gcp>(&method.value)) {
        kLog.debug({log::field("trn", gcp->trn)}, "cli login with GCP");
        co_return shared::NetrcTokenAddRequest{request::Gcp{gcp->trn}};
    }
    if (const auto* gitlab = std::get_if<LoginMethod::GitlabPipeline>(&method.value)) {
        kLog.debug("cli login with gitlab");
        try {
            co_return shared::NetrcTokenAddRequest{request::GitlabPipeline{environment_variable(gitlab->jwt_env_var)}};
        } catch (const Error& e) {
            throw Error(fmt::format("gitlab login failed: could not read gitlab-jwt-env-var ({}): {}",
                                    gitlab->jwt_env_var, e.display()));
        }
    }
    if (std::holds_alternative<LoginMethod::GithubAction>(method.value)) {
        // Checked in this order: the URL variable, its syntax, then the token variable, so the
        // first one wrong is the one reported.
        const std::string url_text = with_context("Loading the ACTIONS_ID_TOKEN_REQUEST_URL environment variable",
                                                  [] { return environment_variable("ACTIONS_ID_TOKEN_REQUEST_URL"); });
        Url url = with_context("Parsing ACTIONS_ID_TOKEN_REQUEST_URL as a URL", [&] { return Url::parse(url_text); });
        std::string token = with_context("Loading the ACTIONS_ID_TOKEN_REQUEST_TOKEN environment variable",
                                         [] { return environment_variable("ACTIONS_ID_TOKEN_REQUEST_TOKEN"); });
        co_return shared::NetrcTokenAddRequest{request::GithubAction{std::move(url), std::move(token)}};
    }
    const auto& token_method = std::get<LoginMethod::Token>(method.value);
    std::optional<SecretString> token;
    if (token_method.token_file) {
        token = co_await token_from_file(*token_method.token_file);
    } else {
        kLog.debug("cli login with interactive");
        const Url url = login_url(frontend_addr, host_name());
        auto prompting = [url] { return maybe_token(url); };
        token = co_await rt::spawn_blocking("maybe_token", std::move(prompting));
    }
    co_return shared::NetrcTokenAddRequest{request::TarnwickToken{token->expose()}};
}

// A fixed text, so the span shows none of the recorder's contents.
std::string debug_events(const orlimar_ivs::Recorder&) { return "Recorder { .. }"; }

// A refusal's whole body, or nothing when reading it fails; the request's
// deadline passing is thrown on.
boost::asio::awaitable<std::string> read_refusal(http::UnixReply reply) {
    try {
        co_return co_await reply.read_to_end();
    } catch (const Error& e) {
        // Passed on so that post_login() reports a timeout; swallowed, it would look like a
        // refusal with an empty body.
        if (e.find<http::DeadlineError>()) throw;
        co_return std::string();
    }
}

}  // namespace

boost::asio::awaitable<void> post_login(SecretString body, std::filesystem::path socket,
                                        std::chrono::steady_clock::duration limit, orlimar_ivs::Recorder events) {
    vnixd_client::VnixdClient client(co_await boost::asio::this_coro::executor, std::move(socket));
    http::UnixRequest post;
    post.method = "POST";
    post.target = "/login";
    post.headers.add("Content-Type", "application/json");
    post.body = body.expose();
    int status = 0;
    std::string refusal;
    // co_await is not allowed inside a catch block, so the error is kept here and the events are
    // recorded after the try.
    std::optional<Error> failure;
    try {
        // One deadline covers connecting, sending, the reply's head and
        // reading a refusal's body: the outcome is known before any event
        // is recorded.
        auto reply = co_await client.request_with_timeout(std::move(post), limit);
        status = reply.status();
        // A 200 is settled by its status alone; only a refusal's body is waited for.
        if (status != 200) refusal = co_await read_refusal(std::move(reply));
    } catch (const Error& e) {
        failure = e;
    }
    const auto failed = [&](std::string_view mode) {  // NOLINT(cppcoreguidelines-avoid-reference-coroutine-parameters): each call's awaitable is awaited at once, in this frame that holds `events`
        return events.record("login:zivi:failure", orlimar_ivs::Json{{"failure_mode", mode}});
    };
    // Asked before the general case: a passed deadline is also an Error and would otherwise be
    // recorded as "request".
    if (failure && failure->find<http::DeadlineError>()) {
        co_await failed("timeout");
        kLog.warn({log::field("e", "Elapsed(())")}, "login request timed out");
        throw Error("login request timed out");
    }
    if (failure) {
        co_await failed("request");
        kLog.warn({log::field("e", debug_quoted(failure->alternate()))}, "failed to send login request");
        throw Error(fmt::format("failed to send login request: {}", failure->alternate()));
    }
    // From here on a reply has come, so status is no longer its initial 0.
    if (status == 200) {
        co_await events.record("login:zivi:success");
        co_return;
    }
    co_await failed("response");
    throw Error(fmt::format("failed to update netrc via veltrane-zivi: {}", vz::lossy_utf8(refusal)));
}

// Rebuilds the address piece by piece and leaves the old path out, so a front end at /app/?x=1
// gives /token/create?x=1&description=… on the same host. User, password, port and fragment are
// kept when present.
Url login_url(const Url& frontend_addr, std::string_view host_name) {
    std::string text = fmt::format("{}:", frontend_addr.scheme());
    if (const auto host = frontend_addr.host_str()) {
        text += "//";
        if (!frontend_addr.username().empty() || frontend_addr.password()) {
            text += frontend_addr.username();
            if (const auto password = frontend_addr.password()) text += fmt::format(":{}", *password);
            text += "@";
        }
        text += *host;
        if (const auto port = frontend_addr.port()) text += fmt::format(":{}", *port);
    }
    text += "/token/create?";
    // A bare "?" gives an empty query, which is skipped so that no stray "&" leads the parameters.
    if (const auto query = frontend_addr.query(); query && !query->empty()) text += fmt::format("{}&", *query);
    text += "description=" + form_encoded(fmt::format("Veltrane ZivI on {}", host_name));
    // Has to come last, since everything after "#" belongs to the fragment.
    if (const auto fragment = frontend_addr.fragment()) text += fmt::format("#{}", *fragment);
    return Url::parse(text);
}

boost::asio::awaitable<SecretString> token_from_file(std::filesystem::path path) {
    auto reading = [path = std::move(path)] {
        SecretString text = read_secret_file_or_pipe(path, kTokenFileLimit);
        // White space alone leaves an empty token, not an error. The trimmed copy is wrapped again
        // so that it stays a SecretString.
        return SecretString(std::string(auth::trim_unicode_white_space(text.expose())));
    };
    try {
        co_return co_await rt::spawn_blocking("token_from_file", std::move(reading));
    } catch (const Error& e) {
        throw e.context("Reading the provided token file");
    }
}

SecretString maybe_token(const Url& login_url) {
    auto entered = kLog.info_span("maybe_token", {log::field("login_url", login_url.as_str())}).enter();
    // Standard input is tested although the prompt uses the controlling terminal, so a login with
    // piped input is refused even when a terminal could be opened.
    if (!terminal::stdin_is_terminal()) throw Error("stdin was not a terminal, cannot prompt for token");
    terminal::use_ascii_symbols();
    try {
        auto tty = terminal::Terminal::controlling();
        const terminal::MaskedEntry question{fmt::format("Paste your Tarnwick token from {}", login_url.as_str()),
                                             "Please enter your Tarnwick token.", auth::trim_unicode_white_space,
                                             "The token is not UTF-8 text. Please enter your Tarnwick token."};
        return terminal::ask(tty, question);
    } catch (const terminal::PromptError& e) {
        try {
            // A failed prompt may leave the terminal raw. If resetting it fails as well, that is
            // only logged, and the caller still gets the prompt's own error.
            terminal::leave_raw_mode();
        } catch (const terminal::PromptError& raw) {
            kLog.warn({log::field("e", raw.display())},
                      "Disabling raw mode failed while handling an error prompting for the Tarnwick token");
        }
        throw Error::from(e);
    }
}

boost::asio::awaitable<void> login(LoginSubcommand command, Url frontend_addr,
                                   std::filesystem::path nix_bin, orlimar_ivs::Recorder events) {
    auto entered = kLog.info_span("login", {log::field("self", debug_form(command)),
                                            log::field("frontend_addr", frontend_addr.debug()),
                                            log::debug_field("nix_bin", nix_bin.string()),
                                            log::field("events", debug_events(events))})
                       .enter();
    // No method named is `login token` without a token file, never a refusal.
    const LoginMethod method = command.method.value_or(LoginMethod{LoginMethod::Token{}});
    auto gathered = co_await gather(method, frontend_addr);
    kLog.debug("trying to update netrc via veltranenixd");
    SecretString body(gathered.to_json_text());
    // Only after to_json_text(): wiped earlier, the token would be missing from the body.
    if (auto* token = std::get_if<request::TarnwickToken>(&gathered.value)) wipe_buffer(token->token);
    co_await post_login(std::move(body), std::filesystem::path(vnixd_client::kDaemonSocket), kLoginTimeout,
                        std::move(events));
}

}  // namespace vz::command
