/*
 * Checks hex, Nix base-32 and base64 against fixed vectors and exact error reports. One table of
 * digests drives the round trips: its hex text is decoded first, and those bytes are the reference
 * for the other encodings in both directions. The refusal tests feed one malformed input at a time
 * and compare the message, or the kind and offset, of the exception they catch. The last test
 * builds exceptions directly and checks the error family they belong to.
 */
#include "util/encoding.hpp"
#include "error/test_support.hpp"

#include <string>

#include <gtest/gtest.h>

namespace vz {
namespace {

// Vectors produced with `nix-hash --type ALGO --to-base32 HEX` and
// `nix hash to-sri --type ALGO HEX` (Nix 2.8).
struct DigestVector {
    std::string hex;
    // The digits run from the last byte down to the first: sixteen bytes ending in 01 start with
    // the digits 01, and a lone 80 in the first byte ends up in the last two digits, 40.
    std::string nix32;
    // Padding fills the last group of four: 20 bytes are six groups of three with two bytes over,
    // so one equals sign ends the text, while 16 bytes leave one over and need two.
    std::string base64;
};

const DigestVector digest_vectors[] = {
    {"900150983cd24fb0d6963f7d28e17f72", "3jgzhjhz9zjvbb0kyj7jc500ch", "kAFQmDzST7DWlj99KOF/cg=="},
    {"a9993e364706816aba3e25717850c26c9cd0d89d", "kpcd173cq987hw957sx6m0868wv3x6d9",
     "qZk+NkcGgWq6PiVxeFDCbJzQ2J0="},
    {"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
     "1b8m03r63zqhnjf7l5wnldhh7c134ap5vpj0850ymkq1iyzicy5s",
     "ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0="},
    {"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
     "0mdqa9w1p6cmli6976v4wi0sw9r4p5prkj7lzfd1877wk11c9c73",
     "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU="},
    {"ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3fe"
     "ebbd454d4423643ce80e2a9ac94fa54ca49f",
     "2gs8k559z4rlahfx0y688s49m2vvszylcikrfinm30ly9rak69236nkam5ydvly1ai7xac99vxfc4ii84hawjbk876b"
     "lyk1jfhkbbyx",
     "3a81oZNherrMQXNJriBBMRLm+k6JqX6iCp7u5ktV05ohkpkqJ0/BqDa6PCOj/uu9RU1EI2Q86A4qmslPpUyknw=="},
    {"ffffffffffffffffffffffffffffffffffffffff", "zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz",
     "//////////////////////////8="},
    {"0102030405060708090a0b0c0d0e0f1011121314", "2h9i448h1w70s30b184hh1q60l2060h1",
     "AQIDBAUGBwgJCgsMDQ4PEBESExQ="},
    {"00000000000000000000000000000001", "01000000000000000000000000", "AAAAAAAAAAAAAAAAAAAAAQ=="},
    {"80000000000000000000000000000000", "00000000000000000000000040", "gAAAAAAAAAAAAAAAAAAAAA=="},
};

TEST(Encoding, DigestsRoundTripThroughEveryEncoding) {
    for (const auto& v : digest_vectors) {
        SCOPED_TRACE(v.hex);
        const Bytes bytes = hex_decode(v.hex);
        EXPECT_EQ(hex_encode(bytes), v.hex);
        EXPECT_EQ(nix32_encode(bytes), v.nix32);
        EXPECT_EQ(nix32_decode(v.nix32), bytes);
        EXPECT_EQ(base64_encode(bytes), v.base64);
        EXPECT_EQ(base64_decode(v.base64), bytes);
    }
}

TEST(Base64, EncodesEveryPaddingLength) {
    // The lengths 0 to 6 cover each remainder modulo three: one byte over takes two equals signs,
    // two bytes over take one, and a multiple of three takes none.
    const std::pair<std::string, std::string> cases[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [plain, encoded] : cases) {
        EXPECT_EQ(base64_encode(plain), encoded);
        const Bytes decoded = base64_decode(encoded);
        EXPECT_EQ(std::string(decoded.begin(), decoded.end()), plain);
    }
}

TEST(Base64, RefusesNonCanonicalInputWithTheDecoderTexts) {
    // Offsets count from zero. Zh== fails because two symbols carry 12 bits for one byte, so the
    // low four must be zero: g is 32, binary 100000, but h is 33 and leaves a one. In Zm9= the low
    // two bits of the third symbol must be zero, and 9 stands for 61, binary 111101.
    const std::pair<std::string, std::string> cases[] = {
        // A dash is not in the alphabet (byte 45).
        {"ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfI-Fa0=", "Invalid symbol 45, offset 39."},
        {"Zm9v\nYmFy", "Invalid symbol 10, offset 4."},
        {"Zm9vYmFy\n", "Invalid symbol 10, offset 8."},
        // Padding inside the text, or too early in the last group.
        {"Zg==Zg==", "Invalid symbol 61, offset 2."},
        {"====", "Invalid symbol 61, offset 0."},
        {"Z===", "Invalid symbol 61, offset 1."},
        {"Zg=a", "Invalid symbol 61, offset 2."},
        // One symbol too many.
        {"Z", "Invalid input length: 1"},
        {"Zm9vY", "Invalid input length: 5"},
        // Missing or surplus padding.
        {"Zg", "Invalid padding"},
        {"Zm8", "Invalid padding"},
        {"Zg=", "Invalid padding"},
        {"ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0", "Invalid padding"},
        // Bits set beyond the encoded bytes.
        {"Zh==", "Invalid last symbol 104, offset 1."},
        {"Zm9=", "Invalid last symbol 57, offset 2."},
    };
    for (const auto& [input, text] : cases) {
        SCOPED_TRACE(input);
        try {
            base64_decode(input);
            // Reached only when nothing was thrown; ADD_FAILURE does not leave the test, so the
            // remaining inputs still run.
            ADD_FAILURE() << "decoded";
        } catch (const Base64DecodeError& e) {
            EXPECT_EQ(std::string(e.what()), text);
        }
    }
}

TEST(Hex, DecodesBothCasesAndRefusesBadInput) {
    // The extra parentheses keep the macro from taking the commas of the initializer as argument
    // separators.
    EXPECT_EQ(hex_decode("00fFaB"), (Bytes{0x00, 0xff, 0xab}));
    EXPECT_EQ(hex_encode(Bytes{0x00, 0xff, 0xab}), "00ffab");
    const std::pair<std::string, std::string> cases[] = {
        {"abc", "Odd number of digits"},
        {"0g", "Invalid character 'g' at position 1"},
        {"zz00", "Invalid character 'z' at position 0"},
    };
    for (const auto& [input, text] : cases) {
        try {
            hex_decode(input);
            ADD_FAILURE() << input;
        } catch (const HexDecodeError& e) {
            EXPECT_EQ(std::string(e.what()), text);
        }
    }
}

TEST(Nix32, RefusesBadCharactersLengthsAndSurplusBits) {
    struct Case {
        std::string input;
        Nix32DecodeError::Kind kind;
        std::size_t offset;
    };
    // A length is valid only if a whole number of bytes encodes to it. One byte takes 2 digits and
    // two bytes take 4, so 3 is refused; 20 bytes take 32 and 21 take 34, so 33 is refused too.
    // For this kind the expected offset is the input's length.
    const Case cases[] = {
        // e, o, t, u and upper-case letters are not digits.
        {"1b8m03r63zqhnjf7l5wnldhh7c134ap5vpj0850ymkq1iyzicy5e", Nix32DecodeError::Kind::InvalidCharacter, 51},
        {"Zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz", Nix32DecodeError::Kind::InvalidCharacter, 0},
        {"zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzo", Nix32DecodeError::Kind::InvalidCharacter, 31},
        {std::string(33, 'z'), Nix32DecodeError::Kind::InvalidLength, 33},
        {"zzz", Nix32DecodeError::Kind::InvalidLength, 3},
        {"z", Nix32DecodeError::Kind::InvalidLength, 1},
        // 26 characters hold 130 bits; the top two must be zero for 16 bytes.
        {"80000000000000000000000000", Nix32DecodeError::Kind::TrailingBits, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        try {
            nix32_decode(c.input);
            ADD_FAILURE() << "decoded";
        } catch (const Nix32DecodeError& e) {
            EXPECT_EQ(e.kind(), c.kind);
            EXPECT_EQ(e.offset(), c.offset);
        }
    }
    // The length is the bit count divided by five, rounded up: 16 bytes are 128 bits and need 26
    // digits, 20 bytes are 160 bits and fill 32 exactly, 64 bytes are 512 bits and need 103.
    EXPECT_EQ(nix32_encoded_length(16), 26u);
    EXPECT_EQ(nix32_encoded_length(20), 32u);
    EXPECT_EQ(nix32_encoded_length(32), 52u);
    EXPECT_EQ(nix32_encoded_length(64), 103u);
}

TEST(DecodeErrors, AreTypedErrorReports) {
    EXPECT_TRUE(test::is_in_error_family(Base64DecodeError::invalid_symbol(3, 0x21)));
    EXPECT_TRUE(test::is_in_error_family(Base64DecodeError::invalid_padding()));
    EXPECT_TRUE(test::is_in_error_family(HexDecodeError("Odd number of digits")));
    EXPECT_TRUE(test::is_in_error_family(Nix32DecodeError(Nix32DecodeError::Kind::InvalidCharacter, 4, 'e')));
}

}  // namespace
}  // namespace vz
