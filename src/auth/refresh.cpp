/*
 * Gives the texts for refresh errors and login intents, for messages, debug output and JSON. Each
 * is a fixed literal, except failure_text, which builds its string from the error and the reason.
 */
#include "auth/refresh.hpp"

namespace vz::auth {

std::string_view display(AuthMechanismError error) noexcept {
    return error == AuthMechanismError::Transient ? "Transient authentication mechanism error"
                                                  : "Permanent authentication mechanism error";
}

std::string_view debug_form(AuthMechanismError error) noexcept {
    return error == AuthMechanismError::Transient ? "Transient" : "Permanent";
}

std::string failure_text(const RefreshOutcome& failed) {
    std::string text(display(failed.error()));
    // With the reason "timeout", a transient failure reads "Transient authentication mechanism
    // error: timeout"; an empty reason leaves no dangling colon.
    if (!failed.reason().empty()) text += ": " + failed.reason();
    return text;
}

std::string_view json_text(AuthIntent intent) noexcept {
    switch (intent) {
        case AuthIntent::Optimistic: return "optimistic";
        case AuthIntent::UserDriven: return "user_driven";
        case AuthIntent::StateFile: return "state_file";
    }
    // Reached only by a value that no case names.
    return "optimistic";
}

std::string_view debug_form(AuthIntent intent) noexcept {
    switch (intent) {
        case AuthIntent::Optimistic: return "Optimistic";
        case AuthIntent::UserDriven: return "UserDriven";
        case AuthIntent::StateFile: return "StateFile";
    }
    return "Optimistic";
}

}  // namespace vz::auth
