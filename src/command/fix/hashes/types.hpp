#pragma once
// The search map of `fix hashes`: for every distinct set of wrong hashes that
// the daemon reported, one pattern that finds them (quoted as Nix strings, and
// optionally the fake-hash placeholders) and the good hashes known for it.
// Also the small text operations used on a match.

#include "command/fix/hashes/regex.hpp"
#include "shared/response_events.hpp"

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace vz::command::fix_hashes {

inline constexpr std::string_view kZeroSha256 = "sha256-AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
inline constexpr std::string_view kZeroSha512 =
    "sha512-AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==";

struct Replacement {
    std::filesystem::path derivation;
    // The good hash between double quotes: the text a rewrite writes.
    std::string expected;

    // The derivation's name without the store directory, its hash part and
    // ".drv" (hello-2.12.1); a path without ".drv" keeps its whole name.
    std::string derivation_name() const;

    friend bool operator==(const Replacement&, const Replacement&) = default;
};

struct SearchReplace {
    // Finds the key's hashes as Nix strings: between double quotes or
    // between pairs of single quotes.
    Regex search;
    // Every derivation and good hash reported for the key, without duplicates.
    std::vector<Replacement> replacements;
    // Texts of which at least one occurs wherever there is a match.
    std::vector<std::string> needles;
    // The names of the fake-hash placeholders that also stand for the key's
    // all-zero hash (fakeHash, fakeSha256 or fakeSha512), found as whole
    // references such as lib.fakeHash by the scanner; none without placeholders.
    std::vector<std::string> placeholders;
};

using SearchKey = std::set<std::string>;
using SearchMap = std::map<SearchKey, SearchReplace>;

// Groups the hash-mismatch events by their set of wrong hashes; other events
// are skipped. With `with_placeholders`, a key holding an all-zero hash also
// stands for the matching fake-hash reference (lib.fakeHash and the like).
SearchMap build_search_replace(std::vector<shared::ResponseEvents> events, bool with_placeholders);

// `line` with the bytes from `start` to `end` replaced by `new_text`.
std::string rewrite_hash(std::string_view line, std::size_t start, std::size_t end, std::string_view new_text);

// `text` without one enclosing pair of double quotes or of doubled single quotes.
std::string_view unquote(std::string_view text);

}  // namespace vz::command::fix_hashes
