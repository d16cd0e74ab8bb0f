/*
 * Leaves wiping to OpenSSL, whose cleanse survives optimization.
 */
#include "util/secret.hpp"

#include <openssl/crypto.h>

namespace vz {

void secure_wipe(void* data, std::size_t size) noexcept { OPENSSL_cleanse(data, size); }

}  // namespace vz
