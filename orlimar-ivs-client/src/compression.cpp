/*
 * Packs a request body with the chosen algorithm, copying it unchanged for Identity and throwing
 * when zstd reports an error.
 */
#include <zstd.h>

#include <string>

#include "error/error.hpp"
#include "orlimar_ivs/checkin.hpp"

namespace orlimar_ivs {

namespace {
constexpr int zstd_level = 3;
}

std::string compress(CompressionAlgorithm algorithm, std::string_view body) {
    if (algorithm == CompressionAlgorithm::Identity) return std::string(body);
    // The bound is zstd's worst case, so the output fits; resize then cuts it to the bytes
    // written.
    std::string out(ZSTD_compressBound(body.size()), '\0');
    const std::size_t written = ZSTD_compress(out.data(), out.size(), body.data(), body.size(), zstd_level);
    if (ZSTD_isError(written)) throw vz::Error(ZSTD_getErrorName(written)).without_location();
    out.resize(written);
    return out;
}

}  // namespace orlimar_ivs
