#pragma once
// A netrc document: machine entries, macro definitions and other entries, as
// the strict parser yields them, and the one-line rendering of a machine.

#include "error/error.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vz::config {

struct NetrcMachine {
    std::optional<std::string> name;  // absent for the `default` entry
    std::optional<std::string> login;
    std::optional<std::string> password;
    std::optional<std::string> account;
    friend bool operator==(const NetrcMachine&, const NetrcMachine&) = default;
};

struct NetrcMacro {
    std::string name;
    std::vector<std::string> lines;
    friend bool operator==(const NetrcMacro&, const NetrcMacro&) = default;
};

struct NetrcDocument {
    std::vector<NetrcMachine> machines;
    std::vector<NetrcMacro> macros;
    std::vector<std::string> others;  // words the parser did not place (never filled in strict mode)
    friend bool operator==(const NetrcDocument&, const NetrcDocument&) = default;
};

class NetrcParseError : public TypedError<NetrcParseError> {
public:
    explicit NetrcParseError(std::string message) : TypedError(std::move(message)) {}
};

// Parses strictly: any word outside the netrc grammar (machine, default,
// login, password, account, macdef and their values) fails the whole text.
// Lines starting with "#" are comments. Throws NetrcParseError.
NetrcDocument parse_netrc_strict(std::string_view text);

// "machine NAME[ login L][ password P][ account A]".
std::string render_machine_line(const NetrcMachine& machine);

// Overwrites every text of the document with zeros, then empties it.
void wipe(NetrcDocument& document) noexcept;

}  // namespace vz::config
