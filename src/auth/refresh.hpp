#pragma once
// The outcome of one token refresh, its failure, and why a mechanism was built.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "tarnwick_client/tarnwick_client.hpp"
#include "util/secret.hpp"

namespace vz::auth {

struct AuthRefreshResult {
    tarnwick_client::TarnwickTokenStatus token_status;
    SecretString token;  // wiped when the result is released
    // The period the mechanism wants until its next refresh; none: no preference.
    std::optional<std::chrono::seconds> refresh_interval;
};

enum class AuthMechanismError : unsigned char { Transient = 0, Permanent = 1 };

// "Transient authentication mechanism error" / "Permanent authentication mechanism error"
std::string_view display(AuthMechanismError error) noexcept;
// "Transient" / "Permanent"
std::string_view debug_form(AuthMechanismError error) noexcept;

enum class AuthIntent { Optimistic, UserDriven, StateFile };

// "optimistic", "user_driven", "state_file"
std::string_view json_text(AuthIntent intent) noexcept;
// "Optimistic", "UserDriven", "StateFile"
std::string_view debug_form(AuthIntent intent) noexcept;

// Either a refresh result or the kind of failure.
class RefreshOutcome {
public:
    RefreshOutcome(AuthRefreshResult result) : result_(std::move(result)) {}  // NOLINT(google-explicit-constructor): implicit by design
    RefreshOutcome(AuthMechanismError error) : error_(error) {}               // NOLINT(google-explicit-constructor)
    // A failure together with what the user can act on (a setting refused).
    RefreshOutcome(AuthMechanismError error, std::string reason) : error_(error), reason_(std::move(reason)) {}
    bool ok() const noexcept { return result_.has_value(); }
    AuthRefreshResult& result() { return *result_; }
    AuthMechanismError error() const { return *error_; }
    // What the user can act on, when the mechanism knows it; else empty.
    const std::string& reason() const noexcept { return reason_; }

private:
    std::optional<AuthRefreshResult> result_;
    std::optional<AuthMechanismError> error_;
    std::string reason_;
};

// A failed outcome in words: its kind, then its reason when it has one
// ("Transient authentication mechanism error: AWS profile …").
std::string failure_text(const RefreshOutcome& failed);

}  // namespace vz::auth
