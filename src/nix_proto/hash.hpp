#pragma once
// Content hashes in Subresource Integrity form ("sha256-<base64>").

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/encoding.hpp"

namespace vz::nix_proto {

enum class HashAlgorithm : std::uint8_t { Blake3, Md5, Sha1, Sha256, Sha512 };

std::string_view sri_name(HashAlgorithm algo);
std::size_t digest_size(HashAlgorithm algo);
std::optional<HashAlgorithm> hash_algorithm_from_sri_name(std::string_view name);

namespace hash {

enum class ErrorKind { Malformed, UnsupportedAlgorithm, Base64, InvalidLength };

class Error : public std::exception {
public:
    static Error malformed();
    static Error unsupported_algorithm(std::string algorithm);
    static Error base64(Base64DecodeError cause);
    static Error invalid_length();

    ErrorKind kind() const noexcept { return kind_; }
    // The algorithm text of UnsupportedAlgorithm.
    const std::string& algorithm() const noexcept { return algorithm_; }
    // The decoder's error of Base64.
    const std::optional<Base64DecodeError>& base64_error() const noexcept { return base64_; }
    const char* what() const noexcept override { return text_.c_str(); }

private:
    Error(ErrorKind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
    ErrorKind kind_;
    std::string text_;
    std::string algorithm_;
    std::optional<Base64DecodeError> base64_;
};

}  // namespace hash

class Hash {
public:
    // Parses SRI text. Throws hash::Error.
    static Hash try_from(std::string text);

    HashAlgorithm algo() const noexcept { return algo_; }
    const Bytes& bytes() const noexcept { return bytes_; }

    std::string as_sri() const;
    std::string as_nix32() const;
    std::string as_base16() const;

    friend bool operator==(const Hash&, const Hash&) = default;

private:
    Hash(HashAlgorithm algo, Bytes bytes) : algo_(algo), bytes_(std::move(bytes)) {}
    HashAlgorithm algo_;
    Bytes bytes_;
};

std::string debug_form(HashAlgorithm algo);
std::string debug_form(const Hash& hash);

}  // namespace vz::nix_proto
