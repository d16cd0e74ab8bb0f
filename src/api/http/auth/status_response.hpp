/*
 * Value types for one JSON object, compared member by member. StatusResponse wraps
 * AuthenticationStatus and is turned into text by to_json_text, while one json::Read
 * specialisation per type declares the way back.
 */
#pragma once
// The reply of GET /status, written by the daemon and read by the command line.

#include <optional>
#include <string>

#include "json/read.hpp"
#include "tarnwick_client/tarnwick_client.hpp"

namespace vz::api::http {

enum class AuthenticationState { LoggedOut, LoggedIn, InvalidToken };

// "logged-out", "logged-in", "invalid-token"
std::string_view display(AuthenticationState state) noexcept;
// "LoggedOut", "LoggedIn", "InvalidToken"
std::string debug_form(AuthenticationState state);

struct AuthenticationStatus {
    // Starts as InvalidToken, so a status whose state was not filled in does not pass for a login.
    AuthenticationState state = AuthenticationState::InvalidToken;
    std::optional<tarnwick_client::TokenStatus> token;
    std::optional<std::string> binding;
    std::optional<std::string> note;
    // An absent optional equals only another absent one, so a missing note differs from an empty
    // note.
    friend bool operator==(const AuthenticationStatus&, const AuthenticationStatus&) = default;
};

struct StatusResponse {
    AuthenticationStatus authentication_status;
    friend bool operator==(const StatusResponse&, const StatusResponse&) = default;

    // Compact: {"authentication_status":{"state":…,"token":…,"binding":…,"note":…}}
    std::string to_json_text() const;
};

}  // namespace vz::api::http

namespace vz::json {
// Explicit specialisations must be declared before a use would instantiate the primary template,
// so they stay beside their types.
template <>
struct Read<api::http::AuthenticationState> {
    static api::http::AuthenticationState read(Reader& in);
};
template <>
struct Read<api::http::AuthenticationStatus> {
    static api::http::AuthenticationStatus read(Reader& in);
};
template <>
struct Read<api::http::StatusResponse> {
    static api::http::StatusResponse read(Reader& in);
};
}  // namespace vz::json
