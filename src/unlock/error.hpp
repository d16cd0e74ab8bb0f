#pragma once
// Why the store volume could not be unlocked or mounted.

#include <string>

#include "error/kind_error.hpp"

namespace vz::unlock {

enum class ErrorKind { Keychain, PlistParse, Io, NoStdin, Failed };

class Error : public KindError<ErrorKind> {
public:
    using Kind = ErrorKind;

    // "Keychain error: {message}"
    static Error keychain(std::string message);
    // "Parsing diskutil plist output failed: {parse error}"
    static Error plist_parse(std::string parse_error);
    // "{context}: {io error}"
    static Error io(std::string context, std::string io_error);
    // "Child process has no stdin"
    static Error no_stdin();
    // "Command failed with: {status}"
    static Error failed(std::string status);

private:
    using KindError::KindError;
};

}  // namespace vz::unlock
