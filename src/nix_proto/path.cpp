/*
 * Parses store path base names into a hash and a name, and renders them back. The hash text is
 * decoded to bytes and encoded again when needed, so the text itself is not stored. Store path
 * names and output names pass through one shared check, and failures are thrown as StorePathError
 * with a text fixed by the kind.
 */
#include "nix_proto/path.hpp"

#include <algorithm>

#include "util/debug.hpp"
#include "util/encoding.hpp"

namespace vz::nix_proto {
namespace {

const char* failure_text(StorePathFailure kind) {
    switch (kind) {
        case StorePathFailure::NotAStorePath: return "path is not a store path";
        case StorePathFailure::EmptyName: return "store path name is empty";
        case StorePathFailure::NameTooLong: return "store path name is longer than 211 characters";
        case StorePathFailure::ForbiddenCharacter: return "store path name contains forbidden character";
        case StorePathFailure::InvalidHashPart: return "hash part of store path is invalid";
    }
    return "store path error";
}

constexpr std::size_t kMaxNameLength = 211;
constexpr std::size_t kHashTextLength = 32;

bool allowed_name_character(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           c == '+' || c == '-' || c == '.' || c == '=' || c == '?' || c == '_';
}

// The order of the checks decides which error is reported. Length counts bytes and comes before
// the characters, so a two-byte letter followed by 211 times `a` is 213 bytes and too long, not
// forbidden.
std::string validated_name(std::string_view text) {
    if (text.empty()) throw StorePathError(StorePathFailure::EmptyName);
    if (text.size() > kMaxNameLength) throw StorePathError(StorePathFailure::NameTooLong);
    // A dot is allowed except in front: `a.b` passes, `.profile` does not. front() needs the check
    // for empty text above.
    if (!std::all_of(text.begin(), text.end(), allowed_name_character) || text.front() == '.') {
        throw StorePathError(StorePathFailure::ForbiddenCharacter);
    }
    return std::string(text);
}

}  // namespace

StorePathError::StorePathError(Kind kind, char32_t offending)
    : KindError(kind, failure_text(kind)), offending_(offending) {}

StorePathName StorePathName::create(std::string_view text) {
    return StorePathName(validated_name(text));
}

DerivationOutputName DerivationOutputName::create(std::string_view text) {
    return DerivationOutputName(validated_name(text));
}

std::string StorePathHash::to_string() const { return nix32_encode(bytes); }

StorePath StorePath::new_from_base_name(std::string_view base_name) {
    // The size is tested first so that index 32 exists. A hash with only a dash after it passes
    // here and fails later as an empty name.
    if (base_name.size() <= kHashTextLength || base_name[kHashTextLength] != '-') {
        throw StorePathError(StorePathFailure::NotAStorePath);
    }
    StorePathHash hash;
    try {
        // 32 characters of 5 bits each make 160 bits, the 20 bytes that hash.bytes holds; the copy
        // does no size check of its own, so the two lengths must change together.
        Bytes decoded = nix32_decode(base_name.substr(0, kHashTextLength));
        std::copy(decoded.begin(), decoded.end(), hash.bytes.begin());
    } catch (const Nix32DecodeError& e) {
        // Without the cast, a byte such as 0xc3 could be a negative char and widen to a huge
        // value.
        throw StorePathError(StorePathFailure::InvalidHashPart, static_cast<unsigned char>(e.character()));
    }
    return StorePath{hash, StorePathName::create(base_name.substr(kHashTextLength + 1))};
}

std::string StorePath::base_name() const { return hash.to_string() + "-" + name.str(); }

std::string debug_form(const StorePathHash& hash) {
    return DebugTuple("StorePathHash").field(hash.to_string()).finish();
}
std::string debug_form(const StorePathName& name) {
    return DebugTuple("StorePathName").field(name.str()).finish();
}
std::string debug_form(const StorePath& path) {
    return DebugStruct("StorePath").field("hash", path.hash).field("name", path.name).finish();
}
std::string debug_form(const DerivationOutputName& name) {
    return DebugTuple("DerivationOutputName").field(name.str()).finish();
}

}  // namespace vz::nix_proto
