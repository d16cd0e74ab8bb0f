/*
 * Checks the running executable against a fixed code requirement and reduces the outcome to Valid
 * or Invalid. The requirement text goes to the platform check, and signature_status_from() maps
 * the result and logs it at debug level.
 */
#include "macos/signature.hpp"

#include <fmt/format.h>

#include "logging/target.hpp"

namespace vz::macos {

namespace {

const log::Target kLog{"veltrane_zivi::macos::signature"};

constexpr std::string_view signing_identifier = "systems.veltrane.veltrane-zivi";
constexpr std::string_view team_identifier = "VZ7Q4N2K8D";

}  // namespace

std::string_view debug_name(SignatureStatus status) {
    switch (status) {
        case SignatureStatus::Valid: return "Valid";
        case SignatureStatus::Invalid: return "Invalid";
    }
    // Reached just for a value outside the two enumerators, since the switch has no default.
    return "Invalid";
}

std::string code_requirement() {
    return fmt::format(R"(anchor apple generic and identifier "{}" and certificate leaf[subject.OU] = "{}")",
                       signing_identifier, team_identifier);
}

SignatureStatus signature_status_from(const platform::CodeSignatureCheck& check) {
    // Zero alone counts as valid; a status such as -67050 gives Invalid.
    if (check.status == 0) {
        kLog.debug("code signature status: valid");
        return SignatureStatus::Valid;
    }
    kLog.debug({log::field("osstatus", check.status), log::field("error", check.message)},
               "code signature status: invalid");
    return SignatureStatus::Invalid;
}

SignatureStatus current_binary_signature_status() {
    return signature_status_from(platform::check_own_code_signature(code_requirement()));
}

}  // namespace vz::macos
