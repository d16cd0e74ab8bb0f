/*
 * Declares a digest paired with its algorithm, and the error thrown when a text cannot be read as
 * one. A Hash comes from try_from or from another Hash, as its constructor is private, so the
 * digest length was checked against the algorithm when the text was parsed. The error carries a
 * kind and, for two of the kinds, the detail behind it.
 */
#pragma once
// Content hashes in Subresource Integrity form ("sha256-<base64>").

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/kind_error.hpp"
#include "util/encoding.hpp"

namespace vz::nix_proto {

// The values serve as indices into the table in hash.cpp, so a new or moved enumerator needs the
// same change there.
enum class HashAlgorithm : std::uint8_t { Blake3, Md5, Sha1, Sha256, Sha512 };

std::string_view sri_name(HashAlgorithm algo);
std::size_t digest_size(HashAlgorithm algo);
std::optional<HashAlgorithm> hash_algorithm_from_sri_name(std::string_view name);

enum class HashFailure { Malformed, UnsupportedAlgorithm, Base64, InvalidLength };

// Why a text is not a hash in SRI form.
class HashError : public KindError<HashError, HashFailure> {
public:
    static HashError malformed();
    static HashError unsupported_algorithm(std::string algorithm);
    static HashError base64(Base64DecodeError cause);
    static HashError invalid_length();

    // The algorithm text of UnsupportedAlgorithm.
    const std::string& algorithm() const noexcept { return algorithm_; }
    // The decoder's error of Base64.
    const std::optional<Base64DecodeError>& base64_error() const noexcept { return base64_; }

private:
    using KindError::KindError;
    // Stays empty for the other kinds.
    std::string algorithm_;
    std::optional<Base64DecodeError> base64_;
};

class Hash {
public:
    // Parses SRI text. Throws HashError.
    static Hash try_from(std::string text);

    HashAlgorithm algo() const noexcept { return algo_; }
    const Bytes& bytes() const noexcept { return bytes_; }

    std::string as_sri() const;
    std::string as_nix32() const;
    std::string as_base16() const;

    friend bool operator==(const Hash&, const Hash&) = default;

private:
    // Does not check the length itself; try_from does so before calling it.
    Hash(HashAlgorithm algo, Bytes bytes) : algo_(algo), bytes_(std::move(bytes)) {}
    HashAlgorithm algo_;
    Bytes bytes_;
};

std::string debug_form(HashAlgorithm algo);
std::string debug_form(const Hash& hash);

}  // namespace vz::nix_proto
