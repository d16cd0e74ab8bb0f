/*
 * Converts the status reply to and from JSON and gives the authentication state its two text
 * forms. Writing builds an ordered JSON tree by hand, with the state's text taken from display(),
 * while reading goes through compile-time shapes that the Read specialisations at the end call.
 */
#include "shared/status_response.hpp"

#include "json/record.hpp"
#include "json/unions.hpp"

namespace vz::shared {

std::string_view display(AuthenticationState state) noexcept {
    switch (state) {
        case AuthenticationState::LoggedOut: return "logged-out";
        case AuthenticationState::LoggedIn: return "logged-in";
        case AuthenticationState::InvalidToken: return "invalid-token";
    }
    // Reached only when the value is none of the enumerators, for example after a cast from an
    // integer; it then counts as an invalid token.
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

std::string StatusResponse::to_json_text() const {
    const auto& status = authentication_status;
    // A default-constructed JSON value is null, so an absent text keeps its key in the reply.
    const auto text_or_null = [](const std::optional<std::string>& text) {
        return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json();
    };
    // ordered_json keeps insertion order, so the order of these assignments is the order of keys
    // in the output.
    nlohmann::ordered_json inner;
    inner["state"] = display(status.state);
    inner["token"] = status.token ? tarnwick_client::to_json(*status.token) : nlohmann::ordered_json();
    inner["binding"] = text_or_null(status.binding);
    inner["note"] = text_or_null(status.note);
    nlohmann::ordered_json out;
    out["authentication_status"] = std::move(inner);
    // dump() without arguments adds no whitespace, and it throws if a string is not valid UTF-8.
    return out.dump();
}

}  // namespace vz::shared

namespace vz::json {
namespace sh = shared;
namespace {
// These names must match what display() returns, or a written reply could not be read back.
constexpr auto kState = unit_enum<sh::AuthenticationState>({{"logged-out", sh::AuthenticationState::LoggedOut},
                                                            {"logged-in", sh::AuthenticationState::LoggedIn},
                                                            {"invalid-token", sh::AuthenticationState::InvalidToken}});
constexpr auto kStatus = record<sh::AuthenticationStatus>(
    "AuthenticationStatus", field("state", &sh::AuthenticationStatus::state),
    field("token", &sh::AuthenticationStatus::token), field("binding", &sh::AuthenticationStatus::binding),
    field("note", &sh::AuthenticationStatus::note));
constexpr auto kResponse = record<sh::StatusResponse>(
    "StatusResponse", field("authentication_status", &sh::StatusResponse::authentication_status));
}  // namespace

sh::AuthenticationState Read<sh::AuthenticationState>::read(Reader& in) { return kState.read(in); }
sh::AuthenticationStatus Read<sh::AuthenticationStatus>::read(Reader& in) { return kStatus.read(in); }
sh::StatusResponse Read<sh::StatusResponse>::read(Reader& in) { return kResponse.read(in); }
}  // namespace vz::json
