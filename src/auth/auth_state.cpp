/*
 * Turns the login mechanism into a small JSON file and back, so that a login can be rebuilt after
 * a restart. Writing goes through from_mechanism to a variant of plain states, then through
 * to_json_text to an atomic file write on a blocking thread. Reading runs the other way: read_file
 * vets the file, Read<AuthState> parses its text, and into_mechanism builds a live mechanism,
 * looking up again what the state leaves out. The order of the six method names ties parser,
 * writer and variant together.
 */
#include "auth/auth_state.hpp"

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "auth/tarnwick_token.hpp"
#include "error/error.hpp"
#include "json/record.hpp"
#include "json/unions.hpp"
#include "logging/target.hpp"
#include "runtime/blocking.hpp"
#include "util/atomic_file.hpp"
#include "util/regular_file.hpp"
#include "util/secret.hpp"
#include "util/utf8.hpp"

namespace vz::auth {
namespace {

constexpr log::Target kLog{"veltrane_zivi::auth"};
// The file may hold a request token: owner only, whatever an older file had.
constexpr mode_t kFileMode = 0600;
// A state is a method and at most two short texts.
constexpr std::size_t kFileLimit = 64 * 1024;

// Both members as plain text, a staging step: read_state then parses the URL and wraps the token
// in a SecretText.
struct GitHubActionFields {
    std::string id_token_url;
    std::string id_token_token;
};

// Something other than a plain state file stands at the path.
bool refused(const Error& e) {
    // A link counts as refused too: too_many_symbolic_link_levels is ELOOP, which POSIX open
    // reports for a symbolic link under O_NOFOLLOW.
    if (e.find<NotRegularFile>() || e.find<FileTooLarge>()) return true;
    const auto* failure = e.find<std::system_error>();
    return failure && failure->code() == std::errc::too_many_symbolic_link_levels;
}

// The file's text; nothing when there is no file, or (with a warning) when
// something else than a plain file of a state's size stands there.
std::optional<std::string> read_file(const std::filesystem::path& path) {
    std::string text;
    try {
        read_regular_file(path, kFileLimit, Links::refuse, text);
    } catch (const Error& e) {
        const auto* failure = e.find<std::system_error>();
        if (failure && failure->code() == std::errc::no_such_file_or_directory) return std::nullopt;
        // Other failures, such as a denied permission, go up with the path added, so that an
        // unreadable state is not mistaken for an absent one.
        if (!refused(e)) throw e.context("reading state from state file " + path.native());
        kLog.warn({log::field("path", path.string()), log::field("e", e.display())},
                  "Ignoring the authentication state file, which is not a plain file of a state's size");
        return std::nullopt;
    }
    // The bytes may hold the request token, so they are wiped before the throw. Text that is
    // returned has to be wiped by the caller, as read_from_state_file does.
    if (!is_valid_utf8(text)) {
        wipe_buffer(text);
        throw Error("stream did not contain valid UTF-8").context("reading state from state file " + path.native());
    }
    return text;
}

}  // namespace
}  // namespace vz::auth

namespace vz::json {
namespace as = auth::auth_state;
namespace {
// Positions are the case numbers of read_state: "StaticToken" is 3 and reaches case 3. Moving a
// name without its case would read one method as another.
constexpr std::array<std::string_view, 6> kMethods = {"Aws",         "Gcp",       "GitHubAction",
                                                      "StaticToken", "LoggedOut", "Unknown"};
struct Empty {};
constexpr auto kAws = struct_variant<Empty>("AuthState::Aws");
constexpr auto kStaticToken = struct_variant<Empty>("AuthState::StaticToken");
constexpr auto kGcp = struct_variant<as::Gcp>("AuthState::Gcp", field("trn", &as::Gcp::trn));
constexpr auto kGitHubAction = struct_variant<auth::GitHubActionFields>(
    "AuthState::GitHubAction", field("id_token_url", &auth::GitHubActionFields::id_token_url),
    field("id_token_token", &auth::GitHubActionFields::id_token_token));

// The state of method `index`; `in` is none when the "state" member is absent.
auth::AuthState read_state(std::size_t index, Reader* in) {
    // LoggedOut (4) and Unknown (5) carry no data, and to_json_text writes them without "state".
    // So {"method": "LoggedOut"} is accepted, while {"method": "Aws"} fails with a missing field.
    // The check below also keeps cases 0 to 3 from dereferencing a null `in`.
    const bool unit = index == 4 || index == 5;
    if (!in && !unit) throw JsonError::missing_field("state");
    switch (index) {
        case 0: kAws.read(*in); return {as::Aws{}};
        case 1: return {kGcp.read(*in)};
        case 2: {
            auto fields = kGitHubAction.read(*in);
            std::optional<Url> url;
            try {
                url.emplace(Url::parse(fields.id_token_url));
            } catch (const vz::Error& e) {
                // Rethrown as a JsonError so that a bad URL takes the path of malformed JSON,
                // which read_from_state_file catches to wipe the text before reporting.
                throw JsonError::custom(e.display());
            }
            return {as::GitHubAction{std::move(*url), auth::SecretText(SecretString(std::move(fields.id_token_token)))}};
        }
        case 3: kStaticToken.read(*in); return {as::StaticToken{}};
        case 4:
            if (in) in->read_unit();
            return {as::LoggedOut{}};
        default:
            if (in) in->read_unit();
            return {as::Unknown{}};
    }
}
}  // namespace

// {"method": <name>, "state": {...}} with the members in either order and
// other members skipped, or [<name>, <state>].
auth::AuthState Read<auth::AuthState>::read(Reader& in) {
    constexpr std::string_view kExpecting = "adjacently tagged enum AuthState";
    return in.read_object_or_array(
        kExpecting,
        [&](Reader::Object& object) {
            std::optional<std::size_t> method;
            std::optional<auth::AuthState> state;
            std::string_view captured;
            // Set in either member order, unlike `state`, which stays empty while the value is
            // merely captured. Duplicates and an absent member are told by this flag.
            bool state_seen = false;
            while (object.next_key()) {
                if (object.key() == "method") {
                    if (method) throw JsonError::duplicate_field("method");
                    method = object.value().read_unit_variant(kMethods);
                } else if (object.key() == "state") {
                    if (state_seen) throw JsonError::duplicate_field("state");
                    state_seen = true;
                    // A state can be parsed only once its method is known. In {"state": {"trn":
                    // "a"}, "method": "Gcp"} it comes first, so its text is kept and parsed after
                    // the loop.
                    if (method)
                        state.emplace(read_state(*method, &object.value()));
                    else
                        captured = object.value().capture_value();
                } else {
                    object.skip_value();
                }
            }
            if (!method) throw JsonError::missing_field("method");
            if (state) return std::move(*state);
            if (!state_seen) return read_state(*method, nullptr);
            Reader content = in.content(captured);
            return read_state(*method, &content);
        },
        [&](Reader::Array& array) {
            if (!array.next()) throw JsonError::invalid_length(0, kExpecting);
            const std::size_t method = array.element().read_unit_variant(kMethods);
            // A one-element array is treated like an object without "state": ["LoggedOut"] is
            // accepted, ["Gcp"] fails.
            if (!array.next()) return read_state(method, nullptr);
            return read_state(method, &array.element());
        });
}
}  // namespace vz::json

namespace vz::auth {

std::filesystem::path AuthState::state_file(const std::filesystem::path& state_dir) {
    return state_dir / "auth_state.json";
}

// Aws and StaticToken keep nothing but their kind: into_mechanism finds the credentials or the
// stored token again. There is no catch-all overload, so a new kind of mechanism needs its own
// here for the visit to compile.
AuthState AuthState::from_mechanism(const AuthMechanism& mechanism) {
    struct Convert {
        AuthState operator()(const AwsAuth&) const { return {auth_state::Aws{}}; }
        AuthState operator()(const GcpAuth& gcp) const { return {auth_state::Gcp{gcp.trn()}}; }
        AuthState operator()(const GithubAction& github) const {
            return {auth_state::GitHubAction{github.id_token_url(), github.id_token_token()}};
        }
        AuthState operator()(const LoggedOut&) const { return {auth_state::LoggedOut{}}; }
        AuthState operator()(const StaticToken&) const { return {auth_state::StaticToken{}}; }
        AuthState operator()(const Unknown&) const { return {auth_state::Unknown{}}; }
    };
    return std::visit(Convert{}, mechanism.value);
}

std::string AuthState::to_json_text() const {
    // Indexed by the variant's position, so this order must be that of the alternatives in
    // AuthState::value, and the spelling that of kMethods. A GitHubAction has index 2 and gets the
    // third name.
    static constexpr std::array<std::string_view, 6> kNames = {"Aws",         "Gcp",       "GitHubAction",
                                                               "StaticToken", "LoggedOut", "Unknown"};
    nlohmann::ordered_json out;
    out["method"] = kNames[value.index()];
    if (const auto* gcp = std::get_if<auth_state::Gcp>(&value)) {
        // nlohmann reads a list of pairs that begin with a string as an object, so this gives
        // {"trn": ...} and not an array.
        out["state"] = {{"trn", gcp->trn}};
    } else if (const auto* github = std::get_if<auth_state::GitHubAction>(&value)) {
        nlohmann::ordered_json state;
        state["id_token_url"] = github->id_token_url.as_str();
        state["id_token_token"] = github->id_token_token.expose();
        out["state"] = std::move(state);
    } else if (std::holds_alternative<auth_state::Aws>(value) || std::holds_alternative<auth_state::StaticToken>(value)) {
        // Aws and StaticToken need the member even though it is empty, since read_state rejects
        // them without it. LoggedOut and Unknown fall through and get none.
        out["state"] = nlohmann::ordered_json::object();
    }
    return out.dump(2);
}

boost::asio::awaitable<void> AuthState::write_to_state_file(std::filesystem::path state_dir) const {
    auto span = kLog.info_span("write_to_state_file").enter();
    // The closure owns the text and the path, so the blocking thread does not depend on this
    // object or on the coroutine's locals. Sharing the text lets the closure be copied without
    // duplicating the secret.
    auto text = std::make_shared<SecretString>(to_json_text());
    const std::filesystem::path path = state_file(state_dir);
    auto write = [text, path] { write_file_atomically(path, text->expose(), kFileMode); };
    co_await rt::spawn_blocking("write_to_state_file", std::move(write));
}

boost::asio::awaitable<std::optional<AuthState>> AuthState::read_from_state_file(std::filesystem::path state_dir) {
    auto span = kLog.info_span("read_from_state_file").enter();
    const std::filesystem::path path = state_file(state_dir);
    auto read = [path] { return read_file(path); };
    std::optional<std::string> text = co_await rt::spawn_blocking("read_from_state_file", std::move(read));
    if (!text) co_return std::nullopt;
    // The failure is kept and thrown later, so that the parsed and the malformed text both pass
    // the wipe below.
    std::optional<Error> failed;
    std::optional<AuthState> state;
    try {
        state = json::from_text<AuthState>(*text);
    } catch (const json::JsonError&) {
        failed = current_error();
    }
    wipe_buffer(*text);
    if (failed) throw *failed;
    co_return state;
}

// Consumes the state: the trn and the URL are moved out of it. The coroutine refers to the object
// and does not copy it, so the object must stay alive while the result is awaited.
boost::asio::awaitable<std::optional<AuthMechanism>> AuthState::into_mechanism(
    Url tarnwick_api_addr, orlimar_ivs::Recorder events, std::filesystem::path token_file,
    std::shared_ptr<const AwsSources> aws_sources, std::string gcp_metadata_base) && {
    auto span = kLog.info_span("into_mechanism").enter();
    if (std::holds_alternative<auth_state::Aws>(value)) {
        AwsAuth aws = co_await AwsAuth::create(std::move(events), tarnwick_api_addr, AuthIntent::StateFile,
                                               std::move(aws_sources));
        co_return AuthMechanism{std::move(aws)};
    }
    if (auto* gcp = std::get_if<auth_state::Gcp>(&value))
        co_return AuthMechanism{GcpAuth::create(std::move(gcp->trn), tarnwick_api_addr, events, AuthIntent::StateFile,
                                                std::move(gcp_metadata_base))};
    if (auto* github = std::get_if<auth_state::GitHubAction>(&value))
        co_return AuthMechanism{GithubAction::create(events, tarnwick_api_addr, std::move(github->id_token_url),
                                                     github->id_token_token.clone())};
    if (std::holds_alternative<auth_state::LoggedOut>(value)) co_return AuthMechanism{LoggedOut{}};
    if (std::holds_alternative<auth_state::StaticToken>(value)) {
        std::optional<SecretString> token;
        // The state records just that a static token was in use; the token itself comes from
        // token_file. A failed read counts like a missing token: the result is none, without a
        // warning here.
        try {
            token = co_await current_tarnwick_token(token_file);
        } catch (const Error&) {
        }
        if (!token) co_return std::nullopt;
        try {
            co_return AuthMechanism{StaticToken::create(tarnwick_api_addr, token->expose())};
        } catch (const Error& refused) {
            // A typed refusal is logged by its debug form; any other error by its display text.
            const auto* cause = refused.find<StaticTokenRefusal>();
            const std::string e = cause ? std::string(static_token::debug_form(cause->error)) : refused.display();
            kLog.warn({log::field("e", e)}, "Failed to create StaticToken auth mechanism:");
        }
        co_return std::nullopt;
    }
    // The one alternative left is Unknown. try_new yields either the mechanism or an
    // UnknownTokenError, and the latter becomes a warning and none, not an exception.
    auto unknown = co_await Unknown::try_new(std::move(tarnwick_api_addr), std::move(token_file));
    if (auto* error = std::get_if<UnknownTokenError>(&unknown)) {
        const std::string e = error->debug();
        kLog.warn({log::field("e", e)}, "Failed to create Unknown auth mechanism");
        co_return std::nullopt;
    }
    co_return AuthMechanism{std::move(std::get<Unknown>(unknown))};
}

}  // namespace vz::auth
