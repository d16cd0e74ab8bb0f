#pragma once
// What the authentication worker reports after it has persisted a change of
// login state.

#include <string>

namespace vz::auth {

enum class AuthStatus { Authenticated, Anonymous };

inline std::string debug_form(AuthStatus status) {
    return status == AuthStatus::Authenticated ? "Authenticated" : "Anonymous";
}

}  // namespace vz::auth
