/*
 * Computes SHA-256 and HMAC-SHA256 with one OpenSSL call each, and throws Error unless the call
 * succeeds and reports exactly 32 bytes written.
 */
#include "util/digest.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "error/error.hpp"

namespace vz {

Digest sha256(ByteView data) {
    Digest out{};
    unsigned int size = 0;
    if (EVP_Digest(data.data(), data.size(), out.data(), &size, EVP_sha256(), nullptr) != 1 ||
        size != out.size())
        throw Error("SHA-256 computation failed");
    return out;
}

Digest hmac_sha256(ByteView key, ByteView data) {
    Digest out{};
    unsigned int size = 0;
    // HMAC takes the key length as an int, so a key must not exceed INT_MAX bytes.
    if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(),
             out.data(), &size) == nullptr ||
        size != out.size())
        throw Error("HMAC-SHA256 computation failed");
    return out;
}

std::string sha256_hex(std::string_view text) { return hex_encode(sha256(as_bytes(text))); }

}  // namespace vz
