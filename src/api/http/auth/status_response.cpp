/*
 * Converts the status reply to JSON text and back. Writing builds the object by hand in
 * to_json_text, while reading goes through the constant tables that the Read specialisations
 * delegate to. The two directions share no definition, so keys and state words must be changed in
 * both.
 */
#include "api/http/auth/status_response.hpp"

#include "json/record.hpp"
#include "json/unions.hpp"

namespace vz::api::http {

// The switch has no default, so a compiler can warn about an unhandled enumerator; a value outside
// the enumerators falls through to "invalid-token".
std::string_view display(AuthenticationState state) noexcept {
    switch (state) {
        case AuthenticationState::LoggedOut: return "logged-out";
        case AuthenticationState::LoggedIn: return "logged-in";
        case AuthenticationState::InvalidToken: return "invalid-token";
    }
    return "invalid-token";
}

std::string debug_form(AuthenticationState state) {
    switch (state) {
        case AuthenticationState::LoggedOut: return "LoggedOut";
        case AuthenticationState::LoggedIn: return "LoggedIn";
        case AuthenticationState::InvalidToken: return "InvalidToken";
    }
    return "InvalidToken";
}

// Unset optionals are written as null and their keys kept. A logged-out status with nothing else
// set gives
// {"authentication_status":{"state":"logged-out","token":null,"binding":null,"note":null}}. The
// ordered_json type keeps the keys in order of insertion, and dump throws if a string is not valid
// UTF-8.
std::string StatusResponse::to_json_text() const {
    const auto& status = authentication_status;
    const auto text_or_null = [](const std::optional<std::string>& text) {
        return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json();
    };
    nlohmann::ordered_json inner;
    inner["state"] = display(status.state);
    inner["token"] = status.token ? tarnwick_client::to_json(*status.token) : nlohmann::ordered_json();
    inner["binding"] = text_or_null(status.binding);
    inner["note"] = text_or_null(status.note);
    nlohmann::ordered_json out;
    out["authentication_status"] = std::move(inner);
    return out.dump();
}

}  // namespace vz::api::http

namespace vz::json {
namespace ah = api::http;
namespace {
// These words must equal those display returns, or a written state could not be read back.
constexpr auto kState = unit_enum<ah::AuthenticationState>({{"logged-out", ah::AuthenticationState::LoggedOut},
                                                            {"logged-in", ah::AuthenticationState::LoggedIn},
                                                            {"invalid-token", ah::AuthenticationState::InvalidToken}});
constexpr auto kStatus = record<ah::AuthenticationStatus>(
    "AuthenticationStatus", field("state", &ah::AuthenticationStatus::state),
    field("token", &ah::AuthenticationStatus::token), field("binding", &ah::AuthenticationStatus::binding),
    field("note", &ah::AuthenticationStatus::note));
constexpr auto kResponse = record<ah::StatusResponse>(
    "StatusResponse", field("authentication_status", &ah::StatusResponse::authentication_status));
}  // namespace

ah::AuthenticationState Read<ah::AuthenticationState>::read(Reader& in) { return kState.read(in); }
ah::AuthenticationStatus Read<ah::AuthenticationStatus>::read(Reader& in) { return kStatus.read(in); }
ah::StatusResponse Read<ah::StatusResponse>::read(Reader& in) { return kResponse.read(in); }
}  // namespace vz::json
