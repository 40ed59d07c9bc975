/*
 * Checks base64::encode in its three call forms, a utf8 string, a pointer with a length and an
 * iterator pair, against known texts, high bytes and a long run.
 */
#include "foundation/base64.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

TEST(Base64, EncodesRfc4648VectorsWithPadding) {
    struct Case {
        const char *in, *out;
    } cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {"admin:pass", "YWRtaW46cGFzcw=="},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(base64::encode(uniString::utf8(c.in)), c.out) << c.in;
        const std::string s(c.in);
        EXPECT_EQ(base64::encode(s.data(), s.size()), c.out) << c.in;
    }
}

TEST(Base64, HighBytesEncodeAsUnsignedValues) {
    const std::vector<unsigned char> high{0xFF, 0xFE, 0x80, 0x00, 0xFF};
    // FF FE 80 splits into the 6-bit values 63, 63, 58 and 0, giving "//6A"; the two bytes left
    // give "AP8" and one pad.
    EXPECT_EQ(base64::encode(high.begin(), high.end()), "//6AAP8=");
    const std::string signedChars("\xFF\xFF\xFF\xFB\xEF\xBE");
    EXPECT_EQ(base64::encode(signedChars.begin(), signedChars.end()), "////++++");
    // A long run keeps the accumulator from overflowing into wrong digits.
    const std::vector<unsigned char> ones(300, 0xFF);
    // 300 bytes make 100 groups of four digits.
    const std::string expected = std::string(400, '/');
    EXPECT_EQ(base64::encode(ones.data(), ones.size()), expected);
}
