#pragma once
// The code-signature check of this platform. Executables here carry no code
// signature, so the check always reports the "unsigned" status.

#include <cstdint>
#include <string>
#include <string_view>

namespace vz::platform {

// The status of checking the running executable against its requirement:
// 0 when it satisfies it, otherwise the status number with its message.
struct CodeSignatureCheck {
    std::int32_t status = 0;
    std::string message;
};

// errSecCSUnsigned
inline constexpr std::int32_t code_unsigned_status = -67062;

CodeSignatureCheck check_own_code_signature(std::string_view requirement);

}  // namespace vz::platform
