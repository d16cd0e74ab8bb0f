#pragma once
// Why the store volume could not be unlocked or mounted.

#include <exception>
#include <string>

namespace vz::unlock {

class Error : public std::exception {
public:
    enum class Kind { Keychain, PlistParse, Io, NoStdin, Failed };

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

    Kind kind() const noexcept { return kind_; }
    const char* what() const noexcept override { return text_.c_str(); }

private:
    Error(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
    Kind kind_;
    std::string text_;
};

}  // namespace vz::unlock
