/*
 * Tests parsing and rendering of hashes: known sha256 digests, the exact messages of refused
 * texts, and a round trip for the five algorithms. Refusals are compared as text through a helper
 * that turns a thrown HashError into its message, so accepted and refused inputs can share one
 * table.
 */
#include "nix_proto/hash.hpp"

#include <gtest/gtest.h>

namespace vz::nix_proto {
namespace {

// Catches HashError alone; another type of exception would escape and fail the test.
std::string hash_error_text(const std::string& text) {
    try {
        Hash::try_from(text);
    } catch (const HashError& e) {
        return e.what();
    }
    return "no error";
}

TEST(Hash, RenderingsOfSha256OfAbc) {
    Hash h = Hash::try_from("sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=");
    EXPECT_EQ(h.algo(), HashAlgorithm::Sha256);
    EXPECT_EQ(h.as_base16(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(h.as_nix32(), "1b8m03r63zqhnjf7l5wnldhh7c134ap5vpj0850ymkq1iyzicy5s");
    EXPECT_EQ(h.as_sri(), "sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=");
}

TEST(Hash, EmptyInputSha256Base32) {
    Hash h = Hash::try_from("sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=");
    EXPECT_EQ(h.as_nix32(), "0mdqa9w1p6cmli6976v4wi0sw9r4p5prkj7lzfd1877wk11c9c73");
}

TEST(Hash, Refusals) {
    // Encodes 32 bytes as 43 characters and one padding sign at offset 43. The case ending in a
    // dash replaces that sign, and so also shows that only the first dash splits the text; 45 is
    // the ASCII code of the dash.
    const std::string sha256_b64 = "ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=";
    // Twenty bytes fit sha1 but not sha256, so the same text serves as an accepted and a refused
    // case.
    const std::string twenty_bytes = "qZk+NkcGgWq6PiVxeFDCbJzQ2J0=";
    struct Case {
        std::string text;
        std::string expected;
    };
    const Case cases[] = {
        {"sha256", "Malformed hash: not in an SRI format of algo-base64"},
        {"SHA256-" + sha256_b64, "Unsupported algorithm: SHA256"},
        {"-" + sha256_b64, "Unsupported algorithm: "},
        {"sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0-",
         "base64 decode failure: Invalid symbol 45, offset 43."},
        {"sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0",
         "base64 decode failure: Invalid padding"},
        {"sha256-" + twenty_bytes, "invalid hash length"},
        {"sha1-" + twenty_bytes, "no error"},
        {"sha256-AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==", "invalid hash length"},  // 31 bytes
        {"sha256-AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", "invalid hash length"},  // 33 bytes
    };
    for (const auto& c : cases) EXPECT_EQ(hash_error_text(c.text), c.expected) << c.text;
}

TEST(Hash, SriRoundTripForEveryAlgorithm) {
    for (auto algo : {HashAlgorithm::Blake3, HashAlgorithm::Md5, HashAlgorithm::Sha1,
                      HashAlgorithm::Sha256, HashAlgorithm::Sha512}) {
        Bytes digest(digest_size(algo));
        // Gives differing bytes, so that a swapped or dropped one shows: 5, 42, 79 and so on, with
        // the cast wrapping 264 to 8 at index 7.
        for (std::size_t i = 0; i < digest.size(); ++i) digest[i] = static_cast<std::uint8_t>(i * 37 + 5);
        std::string sri = std::string(sri_name(algo)) + "-" + base64_encode(digest);
        Hash h = Hash::try_from(sri);
        EXPECT_EQ(h.as_sri(), sri);
        EXPECT_EQ(h.as_nix32().size(), nix32_encoded_length(digest.size()));
        EXPECT_EQ(h.as_base16().size(), digest.size() * 2);
        EXPECT_EQ(Hash::try_from(h.as_sri()), h);
    }
}

}  // namespace
}  // namespace vz::nix_proto
