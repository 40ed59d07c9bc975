/*
 * Runs the string helpers, the map lookup with a default and the throwing helper through tables of
 * inputs and exact results. The string cases pin down a byte-level view of text: only ASCII spaces
 * are trimmed and only ASCII letters change case, so bytes from 0x80 up pass through unchanged.
 * Many inputs go through both std::string and utf8, because a plain char may be negative where the
 * other type holds a high byte. The tests share no state and can run in any order.
 */
#include "foundation/exceptions.h"
#include "foundation/mapGet.h"
#include "foundation/stringUtil.h"

#include <gtest/gtest.h>

#include <climits>

using uniString::utf8;

namespace {
// Based on unsigned char, which a stream would print as a character; tos has to give the number,
// "1" for second.
enum class sampleKind : unsigned char { first = 0, second = 1 };
}

TEST(StringUtil, NumbersAsDefaultStreamWritesThem) {
    // Floating values follow the stream default of six significant digits, so 1234567.0 becomes
    // "1.23457e+06" and loses its last digit. In hex, a char of -1 gives "ff", its own byte alone,
    // without the sign being extended to a wider type.
    struct {
        std::string got, expected;
    } cases[] = {
        {stringUtil::tos(true), "1"},
        {stringUtil::tos(false), "0"},
        {stringUtil::tos(UINT_MAX), "4294967295"},
        {stringUtil::tos(INT_MIN), "-2147483648"},
        {stringUtil::tos(1e6), "1e+06"},
        {stringUtil::tos(0.1), "0.1"},
        {stringUtil::tos(100.0), "100"},
        {stringUtil::tos(1234567.0), "1.23457e+06"},
        {stringUtil::tos(static_cast<unsigned short>(65535)), "65535"},
        {stringUtil::tos(18446744073709551615ull), "18446744073709551615"},
        {stringUtil::tos(sampleKind::second), "1"},
        {stringUtil::tos(utf8("txt")), "txt"},
        {stringUtil::tohex(255ul), "ff"},
        {stringUtil::tohex(static_cast<unsigned short>(65535)), "ffff"},
        {stringUtil::tohex(0ul), "0"},
        {stringUtil::tohex(static_cast<char>(-1)), "ff"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.got, c.expected);
}

TEST(StringUtil, TokenizerDropsEmptyPieces) {
    auto slash = [](unsigned char c) { return c == '/'; };
    // Separators at either end or side by side yield no empty pieces: "/a//b/" gives just "a" and
    // "b". A multi-byte character after a separator stays whole.
    struct {
        utf8 text;
        std::vector<utf8> pieces;
    } cases[] = {
        {"/a//b/", {"a", "b"}}, {"/", {}}, {"", {}}, {"abc", {"abc"}}, {"x/\xC3\xA9", {"x", "\xC3\xA9"}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(stringUtil::tokenizer_if(c.text, slash), c.pieces) << c.text;
    EXPECT_EQ(stringUtil::tokenizer_if(std::string("a,,b"), [](char c) { return c == ','; }),
              (std::vector<std::string>{"a", "b"}));
}

TEST(StringUtil, StripTrimsOnlyAsciiSpace) {
    // The flags choose the ends to trim, and inner spaces stay. The bytes 0xA0 and 0x85 are
    // spacing characters in ISO 8859-1, but trimming them could cut a UTF-8 sequence apart, since
    // both also occur as continuation bytes.
    struct {
        std::string text;
        bool front, back;
        std::string expected;
    } cases[] = {
        {" \t\r\n ", true, true, ""},
        {"  a b  ", true, true, "a b"},
        {"  a  ", true, false, "a  "},
        {"  a  ", false, true, "  a"},
        {"  a  ", false, false, "  a  "},
        {"\xA0"
         "a\xA0",
         true, true,
         "\xA0"
         "a\xA0"},
        {" \x85 ", true, true, "\x85"},
        {"\xFF\xFF", true, true, "\xFF\xFF"},
        {"", true, true, ""},
    };
    for (const auto &c : cases) {
        // negative chars in std::string and high bytes in utf8 alike stay
        EXPECT_EQ(stringUtil::stripChar(c.text, stringUtil::myspace, c.front, c.back), c.expected);
        EXPECT_EQ(stringUtil::stripChar(utf8(c.text), stringUtil::myspace, c.front, c.back),
                  utf8(c.expected));
    }
    // With whole code points the rule is the same: 0x20 and 0x0A are trimmed, while the no-break
    // space 0xA0 stays at the front.
    uniString::utf32 wide(uniString::utf32::base{0x20, 0xA0, 0x41, 0x0A});
    EXPECT_EQ(stringUtil::stripChar(wide, stringUtil::myspace, true, true),
              uniString::utf32(uniString::utf32::base{0xA0, 0x41}));
    // Vertical tab and form feed count as spaces for this predicate.
    EXPECT_EQ(stringUtil::stripChar(std::string("\v x\f"), stringUtil::safe_is_space, true, true), "x");
    uniString::utf8::base raw(utf8(" x "));
    EXPECT_EQ(stringUtil::stripItem(raw, stringUtil::myspace, true, true), utf8("x"));
}

TEST(StringUtil, CaseFoldingIsAsciiOnly) {
    struct {
        std::string text, lower;
    } cases[] = {
        {"AbZ09-_", "abz09-_"},
        {"Icy-MetaData", "icy-metadata"},
        {"\xC3\x89\xDE\xC0", "\xC3\x89\xDE\xC0"}, // no letters at or above 0x80
        {"@[`{", "@[`{"},                         // the neighbours of A-Z and a-z
        {"", ""},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(stringUtil::toLower(c.text), c.lower);
        EXPECT_EQ(stringUtil::toLower(utf8(c.text)), utf8(c.lower));
    }
    // Covers the signed and the unsigned reading of a byte: 200 and -56 convert to the same char,
    // and neither may be classed as a space or a letter.
    for (int v = -128; v < 256; ++v) {
        const bool ascii = v >= 0 && v < 128;
        const char c = static_cast<char>(v);
        // 9 to 13 are tab, line feed, vertical tab, form feed and carriage return.
        EXPECT_EQ(stringUtil::safe_is_space(c), ascii && (v == 0x20 || (v >= 9 && v <= 13))) << v;
        EXPECT_EQ(stringUtil::safe_is_alpha(c), ascii && ((v >= 'A' && v <= 'Z') || (v >= 'a' && v <= 'z')))
            << v;
        // Upper and lower case lie 32 apart in ASCII, so 'A' (65) becomes 'a' (97); other values
        // must come back unchanged.
        EXPECT_EQ(stringUtil::safe_to_lower(c), (v >= 'A' && v <= 'Z') ? static_cast<char>(v + 32) : c) << v;
    }
    EXPECT_FALSE(stringUtil::safe_is_space(0x85u));
    EXPECT_FALSE(stringUtil::myspace(static_cast<unsigned char>(0xA0)));
}

TEST(MapGet, DefaultOnlyWhenAbsent) {
    // One key holds an empty value on purpose: the default depends on the key being absent, not on
    // the value being empty.
    std::map<utf8, utf8> m{{"k", "v"}, {"empty", ""}};
    EXPECT_EQ(mapGet(m, "k", "d"), "v");
    EXPECT_EQ(mapGet(m, "empty", "d"), "");
    EXPECT_EQ(mapGet(m, "missing", "d"), "d");
}

TEST(ThrowEx, ThrowsTextEvenWhenEmpty) {
    try {
        throwEx<std::runtime_error>(utf8("[BAN] x"));
        // Reached only if throwEx returns, which would otherwise let the test pass without
        // checking anything.
        FAIL();
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "[BAN] x");
    }
    EXPECT_THROW(throwEx<std::runtime_error>(""), std::runtime_error);
    try {
        throwEx<tagged_error>("[RIP] y");
    } catch (const tagged_error &e) {
        EXPECT_STREQ(e.what(), "[RIP] y");
    }
    // Caught through the base class, so handlers for std::runtime_error also receive a
    // tagged_error.
    EXPECT_THROW(throwEx<tagged_error>(""), std::runtime_error);
}
