/*
 * Checks the hash renderings against fixed strings obtained from Nix, so that agreement does not
 * rest on this library's own encoders. Each row gives one digest in three spellings; the SRI one
 * is parsed and the result is rendered in all three. The rows cover md5, sha1, sha256 and sha512
 * with two digests each.
 */
#include "nix_proto/hash.hpp"

#include <gtest/gtest.h>

// Vectors produced by Nix 2.8 itself from random digests:
//   nix-hash --type ALGO --to-base32 HEX   and   nix hash to-sri --type ALGO HEX
// (Nix 2.8 has no blake3.)

namespace vz::nix_proto {
namespace {

// The members spell the same digest, so a new row must take them all from one value.
struct NixVector {
    const char* base16;
    // Holds one character per 5 bits, rounded up: the 16 bytes of md5 are 128 bits and give 26
    // characters, the 32 bytes of sha256 give 52.
    const char* nix32;
    const char* sri;
};

constexpr NixVector kNixVectors[] = {
    {"2a9178aa14d5cce69eb7f4ebe9648394", "4lhdjfkszlnygfdk6m2jm7i49a", "md5-KpF4qhTVzOaet/Tr6WSDlA=="},
    {"98c31ec87ce62b81a8bceab1f3bf7b29", "19gfzz7cgapjl82az6gk41xhwq", "md5-mMMeyHzmK4GovOqx8797KQ=="},
    {"9ffb097d98e8c286bfd978790b8d7bcaf7e5b72b", "5fvybxyagf6hnybqv6zqdhp8k1yhkywz", "sha1-n/sJfZjowoa/2Xh5C417yvfltys="},
    {"49b77bc88f4f698c7d47f8123456522362245ce6", "wrf28qi3a9b384pq8xyqqsagiz47pds9", "sha1-Sbd7yI9PaYx9R/gSNFZSI2IkXOY="},
    {"3152b1a40224b2ab234f7183db5958aed8753ec7a52a22b3c74c7eada6af0f1e", "07hgmykaszjcqyrj4am5qwz7bn5fb1cxp0vi9wispci40ajb2lii", "sha256-MVKxpAIksqsjT3GD21lYrth1PselKiKzx0x+raavDx4="},
    {"ff344c65939016d7716f032c5168a53658ed6a5919a44be5952f7127e8aec589", "12f5mvl2fw9gjpjlp90rb5mfsn1nlml52b03dxqxf5lhjdjlqd7z", "sha256-/zRMZZOQFtdxbwMsUWilNljtalkZpEvllS9xJ+iuxYk="},
    {"4aec0d06561fcad3f7e4c1e917a0eabde866a7b4b897be20d14c3ea66846b877f307f0fca3880684d58cb652fa9b4d1a34d428363c0e21d7c5febb5a0eb1232d", "0nj7c8fbaxzxifp4473qdi8shs1lkcvz99bd36mhh38i8zwy03z6xxq8rlacgjcs4hbx5xqnjknds5xxah1gsf1wkvx7jhzaq30vv2a", "sha512-SuwNBlYfytP35MHpF6Dqvehmp7S4l74g0Uw+pmhGuHfzB/D8o4gGhNWMtlL6m00aNNQoNjwOIdfF/rtaDrEjLQ=="},
    {"da17a417fd894b3688e751d408d27f0b15785f36c98c3ba94fceef7847735e5b4bcd94c84d3cd89217375cfa8189b0a09c8d50199f533bf4c5ed0ea09d1854ab", "2mm864xl07fvigl7d9ry6ahinfa1c49h7x5qdqpjbc3qkf8jk6lnnsyfd3pivyf9ylkp3696rgph58bgz90im2iwy43cjw9zlbs85ys", "sha512-2hekF/2JSzaI51HUCNJ/CxV4XzbJjDupT87veEdzXltLzZTITTzYkhc3XPqBibCgnI1QGZ9TO/TF7Q6gnRhUqw=="},
};

TEST(HashAgainstNix, RenderingsMatchNixTools) {
    for (const auto& v : kNixVectors) {
        Hash h = Hash::try_from(v.sri);
        // The SRI text is added to a failure to show which row it came from.
        EXPECT_EQ(h.as_base16(), v.base16) << v.sri;
        EXPECT_EQ(h.as_nix32(), v.nix32) << v.sri;
        EXPECT_EQ(h.as_sri(), v.sri);
    }
}

}  // namespace
}  // namespace vz::nix_proto
