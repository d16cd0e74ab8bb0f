#pragma once
// Whether the running executable carries its maker's valid code signature.
// Nothing is refused because of the answer; it only feeds telemetry and the
// choice of the identity record's keychain account.

#include <string>
#include <string_view>

#include "platform/code_signature.hpp"

namespace vz::macos {

enum class SignatureStatus { Valid, Invalid };

// "Valid" or "Invalid".
std::string_view debug_name(SignatureStatus status);

// The requirement the executable is checked against.
std::string code_requirement();

// Checks the running executable once; never fails.
SignatureStatus current_binary_signature_status();

// The status for a check's outcome (logged as the check would be).
SignatureStatus signature_status_from(const platform::CodeSignatureCheck& check);

}  // namespace vz::macos
