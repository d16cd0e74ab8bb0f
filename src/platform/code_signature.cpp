/*
 * Ignores the requirement text and answers with a fixed status and message.
 */
#include "platform/code_signature.hpp"

namespace vz::platform {

CodeSignatureCheck check_own_code_signature(std::string_view /*requirement*/) {
    return CodeSignatureCheck{code_unsigned_status, "code object is not signed at all"};
}

}  // namespace vz::platform
