/*
 * Turns SRI text into a checked pair of algorithm and digest, and renders it back as SRI, nix32 or
 * base16. One table of names and digest sizes serves both directions: parsing searches it by name,
 * while rendering and the length check index it by enum value. Parsing goes from dash to algorithm
 * to base64 to length, and the first step that fails decides which error is thrown.
 */
#include "nix_proto/hash.hpp"

#include <array>
#include <fmt/format.h>

#include "util/debug.hpp"

namespace vz::nix_proto {
namespace {

struct AlgorithmInfo {
    HashAlgorithm algo;
    std::string_view sri_name;
    std::string_view debug_name;
    std::size_t digest_size;
};

// Rows stand in the order of the HashAlgorithm enumerators, because info uses the enum value as
// the index. Sha1 has the value 2 and so picks the third row, with 20 bytes.
constexpr std::array<AlgorithmInfo, 5> kAlgorithms = {{
    {HashAlgorithm::Blake3, "blake3", "Blake3", 32},
    {HashAlgorithm::Md5, "md5", "Md5", 16},
    {HashAlgorithm::Sha1, "sha1", "Sha1", 20},
    {HashAlgorithm::Sha256, "sha256", "Sha256", 32},
    {HashAlgorithm::Sha512, "sha512", "Sha512", 64},
}};

const AlgorithmInfo& info(HashAlgorithm algo) { return kAlgorithms[static_cast<std::size_t>(algo)]; }

}  // namespace

std::string_view sri_name(HashAlgorithm algo) { return info(algo).sri_name; }
std::size_t digest_size(HashAlgorithm algo) { return info(algo).digest_size; }
std::string debug_form(HashAlgorithm algo) { return std::string(info(algo).debug_name); }

std::optional<HashAlgorithm> hash_algorithm_from_sri_name(std::string_view name) {
    for (const auto& entry : kAlgorithms) {
        if (entry.sri_name == name) return entry.algo;
    }
    return std::nullopt;
}

HashError HashError::malformed() {
    return HashError(Kind::Malformed, "Malformed hash: not in an SRI format of algo-base64");
}
HashError HashError::unsupported_algorithm(std::string algorithm) {
    // The message is formatted before the text is moved into the member, since it needs the text
    // intact.
    HashError e(Kind::UnsupportedAlgorithm, fmt::format("Unsupported algorithm: {}", algorithm));
    e.algorithm_ = std::move(algorithm);
    return e;
}
HashError HashError::base64(Base64DecodeError cause) {
    HashError e(Kind::Base64, fmt::format("base64 decode failure: {}", cause.what()));
    e.base64_ = std::move(cause);
    return e;
}
HashError HashError::invalid_length() { return HashError(Kind::InvalidLength, "invalid hash length"); }

Hash Hash::try_from(std::string text) {
    // Only the first dash splits the text; a later one goes to the base64 decoder as part of the
    // digest.
    auto dash = text.find('-');
    if (dash == std::string::npos) throw HashError::malformed();
    std::string_view algo_text = std::string_view(text).substr(0, dash);
    auto algo = hash_algorithm_from_sri_name(algo_text);
    if (!algo) throw HashError::unsupported_algorithm(std::string(algo_text));
    Bytes digest;
    try {
        digest = base64_decode(std::string_view(text).substr(dash + 1));
    } catch (const Base64DecodeError& e) {
        throw HashError::base64(e);
    }
    // The digest must fit the algorithm exactly: 20 decoded bytes pass for sha1 but are refused
    // for sha256, which needs 32.
    if (digest.size() != digest_size(*algo)) throw HashError::invalid_length();
    return Hash(*algo, std::move(digest));
}

std::string Hash::as_sri() const {
    return std::string(sri_name(algo_)) + "-" + base64_encode(bytes_);
}
std::string Hash::as_nix32() const { return nix32_encode(bytes_); }
std::string Hash::as_base16() const { return hex_encode(bytes_); }

std::string debug_form(const Hash& hash) {
    return DebugStruct("Hash").field_raw("algo", debug_form(hash.algo())).field("bytes", hash.bytes()).finish();
}

}  // namespace vz::nix_proto
