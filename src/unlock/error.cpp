/*
 * Pairs each kind of unlock failure with its finished message. Callers pass only the varying part,
 * since the fixed wording is added here: failed("x") reads "Command failed with: x".
 */
#include "unlock/error.hpp"

namespace vz::unlock {

UnlockError UnlockError::keychain(std::string message) { return UnlockError(Kind::Keychain, "Keychain error: " + message); }
UnlockError UnlockError::plist_parse(std::string parse_error) {
    return UnlockError(Kind::PlistParse, "Parsing diskutil plist output failed: " + parse_error);
}
UnlockError UnlockError::io(std::string context, std::string io_error) { return UnlockError(Kind::Io, context + ": " + io_error); }
UnlockError UnlockError::no_stdin() { return UnlockError(Kind::NoStdin, "Child process has no stdin"); }
UnlockError UnlockError::failed(std::string status) { return UnlockError(Kind::Failed, "Command failed with: " + status); }

}  // namespace vz::unlock
