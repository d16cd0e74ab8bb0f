#pragma once
// Why the store volume could not be unlocked or mounted.

#include <string>

#include "error/kind_error.hpp"

namespace vz::unlock {

enum class UnlockFailure { Keychain, PlistParse, Io, NoStdin, Failed };

class UnlockError : public KindError<UnlockError, UnlockFailure> {
public:
    // "Keychain error: {message}"
    static UnlockError keychain(std::string message);
    // "Parsing diskutil plist output failed: {parse error}"
    static UnlockError plist_parse(std::string parse_error);
    // "{context}: {io error}"
    static UnlockError io(std::string context, std::string io_error);
    // "Child process has no stdin"
    static UnlockError no_stdin();
    // "Command failed with: {status}"
    static UnlockError failed(std::string status);

private:
    using KindError::KindError;
};

}  // namespace vz::unlock
