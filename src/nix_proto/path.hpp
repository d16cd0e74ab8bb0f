#pragma once
// Store path base names ("<32 base-32 chars>-<name>") and the names inside them.

#include "error/kind_error.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace vz::nix_proto {

enum class StorePathFailure { NotAStorePath, EmptyName, NameTooLong, ForbiddenCharacter, InvalidHashPart };

// Why a text is not a store path or a name in one. InvalidHashPart carries the
// offending character for diagnostics; the message never shows it.
class StorePathError : public KindError<StorePathError, StorePathFailure> {
public:
    explicit StorePathError(Kind kind, char32_t offending = 0);
    char32_t offending_character() const noexcept { return offending_; }
    friend bool operator==(const StorePathError& a, const StorePathError& b) { return a.kind() == b.kind(); }

private:
    char32_t offending_;
};

// A validated store path name: 1 to 211 bytes of A-Z a-z 0-9 + - . = ? _,
// not starting with a dot.
class StorePathName {
public:
    static StorePathName create(std::string_view text);  // throws StorePathError
    const std::string& str() const noexcept { return text_; }
    friend bool operator==(const StorePathName&, const StorePathName&) = default;
    friend auto operator<=>(const StorePathName&, const StorePathName&) = default;

private:
    explicit StorePathName(std::string text) : text_(std::move(text)) {}
    std::string text_;
};

// The 20-byte hash part of a store path.
struct StorePathHash {
    std::array<std::uint8_t, 20> bytes{};
    // Its 32-character Nix base-32 text.
    std::string to_string() const;
    friend bool operator==(const StorePathHash&, const StorePathHash&) = default;
};

struct StorePath {
    StorePathHash hash;
    StorePathName name;

    // Parses a base name (never a path with a directory). Throws StorePathError.
    static StorePath new_from_base_name(std::string_view base_name);
    // Hash text, "-", name.
    std::string base_name() const;
    friend bool operator==(const StorePath&, const StorePath&) = default;
};

// A derivation output name; the same rule as a store path name.
class DerivationOutputName {
public:
    static DerivationOutputName create(std::string_view text);  // throws StorePathError
    const std::string& str() const noexcept { return text_; }
    friend bool operator==(const DerivationOutputName&, const DerivationOutputName&) = default;
    friend auto operator<=>(const DerivationOutputName&, const DerivationOutputName&) = default;

private:
    explicit DerivationOutputName(std::string text) : text_(std::move(text)) {}
    std::string text_;
};

// Debug renderings in record notation.
std::string debug_form(const StorePathHash& hash);
std::string debug_form(const StorePathName& name);
std::string debug_form(const StorePath& path);
std::string debug_form(const DerivationOutputName& name);

}  // namespace vz::nix_proto
