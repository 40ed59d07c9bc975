// Decipher of the login's hexadecimal fields: reference vectors, word-wise zero cut, padding, odd input.
#include "framing/xteaCipher.h"
#include "testKit/framedPeer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

std::string decipher(const std::string &hex, const std::string &key) {
    uniString::utf8 out = xteaDecipherHex(reinterpret_cast<const unsigned char *>(hex.data()), hex.size(),
                                          reinterpret_cast<const unsigned char *>(key.data()), key.size());
    return std::string(out.begin(), out.end());
}

// The sender's side, from the shared test encoder.
std::string encipher(const std::string &text, const std::string &key) {
    return testKit::xteaEncipherHex(text, key);
}

const std::string referenceKey = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

TEST(XteaDecipher, KnownVectors) {
    struct Case {
        std::string hex;
        std::string key;
        std::string text;
    } cases[] = {
        {"497df3d072612cb5", referenceKey, "ABCDEFGH"},
        {"cf657c93e6f60acb", "plomek", "secret"},
        {"CF657C93E6F60ACB", "plomek", "secret"},
        {"e265763c34dc904ddb13c9220baeec21", "plomek", "password1"},
        {"754fd0d880b10663", "plomek", "abefgh"}, // the word "ab\0d" keeps only "ab"
        {"70f3c4fd94eae18f", "plomek", "efgh"},   // a first word starting with zero gives nothing
        {"", "plomek", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.hex);
        EXPECT_EQ(decipher(c.hex, c.key), c.text);
    }
}

TEST(XteaDecipher, RoundTripsWithReferenceEncipher) {
    const std::string texts[] = {"a", "source", "exactly8", "a longer password with spaces!",
                                 "\xC3\xA9t\xC3\xA9"};
    const std::string keys[] = {"plomek", "", "0123456789abcdef", referenceKey};
    for (const auto &key : keys)
        for (const auto &text : texts) {
            SCOPED_TRACE(text + " / " + key);
            EXPECT_EQ(decipher(encipher(text, key), key), text);
        }
}

TEST(XteaDecipher, KeyAndTextNormalisedBeforeDeciphering) {
    const std::string hex = encipher("padding", "plomek");
    struct Case {
        std::string a, keyA, b, keyB;
    } same[] = {
        // key padded with zero bytes, and cut after 16 bytes
        {hex, "plomek", hex, std::string("plomek\0\0\0\0\0\0\0\0\0\0", 16)},
        {hex, "0123456789abcdefIGNORED", hex, "0123456789abcdef"},
        // a text that is not whole blocks is padded with '0' digits
        {"41", "plomek", "4100000000000000", "plomek"},
        {"0123456789abc", "plomek", "0123456789abc000", "plomek"},
        // each 8-digit group is read on its own: a short group never takes the next group's digits
        {"1234567g89abcdef", "plomek", "0123456789abcdef", "plomek"},
        {"12345678fedcba9x", "plomek", "123456780fedcba9", "plomek"},
        // a group not starting with a hex digit reads as 0
        {"zz34567889abcdef", "plomek", "0000000089abcdef", "plomek"},
        {" 234567889abcdef", "plomek", "0000000089abcdef", "plomek"},
    };
    for (const auto &c : same) {
        SCOPED_TRACE(c.a + " / " + c.b);
        EXPECT_EQ(decipher(c.a, c.keyA), decipher(c.b, c.keyB));
    }
}

} // namespace
