#pragma once
// SHA-256 and HMAC-SHA256 (OpenSSL): request signing, and keys that stand
// for a secret without holding it.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/encoding.hpp"

namespace vz {

using Digest = std::array<std::uint8_t, 32>;

Digest sha256(ByteView data);
Digest hmac_sha256(ByteView key, ByteView data);

// Lower-case hexadecimal SHA-256 of `text`.
std::string sha256_hex(std::string_view text);

}  // namespace vz
