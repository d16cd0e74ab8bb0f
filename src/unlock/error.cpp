#include "unlock/error.hpp"

namespace vz::unlock {

Error Error::keychain(std::string message) { return Error(Kind::Keychain, "Keychain error: " + message); }
Error Error::plist_parse(std::string parse_error) {
    return Error(Kind::PlistParse, "Parsing diskutil plist output failed: " + parse_error);
}
Error Error::io(std::string context, std::string io_error) { return Error(Kind::Io, context + ": " + io_error); }
Error Error::no_stdin() { return Error(Kind::NoStdin, "Child process has no stdin"); }
Error Error::failed(std::string status) { return Error(Kind::Failed, "Command failed with: " + status); }

}  // namespace vz::unlock
