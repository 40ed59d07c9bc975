// The frame-body decoder on byte fixtures: every letter, the four text encodings, missing terminators, the
// repeat letter and its bad formats, and base64 of unsigned bytes.
#include "codecs/id3v2FrameBody.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

using bytes = std::vector<unsigned char>;
using texts = std::vector<std::string>;

namespace {

// Turns each decoded text into a std::string so that whole lists can be compared at once. It
// catches nothing: what decodeFrameBody throws reaches the caller, and the fixture test needs that
// to read the message.
texts decode(const bytes &body, const char *format) {
    texts out;
    for (const auto &t : ID3V2::decodeFrameBody(body, format))
        out.push_back(t.toStdString());
    return out;
}

// Joins the parts in order, for bodies that mix raw bytes with text. The picture body is 0x00 for
// the encoding, image/png and its 0x00, 0x03 for the type, cover and its 0x00, then 0x89 0x50,
// which come out as iVA=.
bytes cat(std::initializer_list<bytes> parts) {
    bytes out;
    for (const auto &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Adds no terminator, so a fixture that needs one must give its own 0x00.
bytes str(const std::string &s) { return bytes(s.begin(), s.end()); }

// The format letters consume the body from left to right. For ucy on 61 00 05 01 00, u reads up to
// the terminator and gives a, c takes one byte and gives 5, and y reads the rest high byte first,
// so 01 00 is 256. With nine bytes y counts the last eight: the leading 01 is ignored and the
// result is 2.
TEST(Id3v2FrameBody, FixturesGiveTheirEntriesOrErrors) {
    struct Case {
        const char *name;
        const char *format;
        bytes body;
        texts entries;
        std::string error; // empty: no throw
    } cases[] = {
        {"latin1", "es", {0x00, 0x41, 0x42, 0x00}, {"AB"}, ""},
        {"latin1 no terminator", "es", {0x00, 0x41, 0x42}, {"AB"}, ""},
        {"latin1 high byte", "es", {0x00, 0xE9}, {"\xC3\xA9"}, ""},
        {"repeat", "es+", {0x03, 0x61, 0x00, 0x62, 0x00}, {"a", "b"}, ""},
        {"trailing empties dropped", "es+", {0x03, 0x61, 0x00, 0x00, 0x00}, {"a"}, ""},
        {"inner empty kept", "es+", {0x00, 0x00, 0x62}, {"", "b"}, ""},
        {"repeat over spaces", "es +", {0x00, 0x61, 0x00, 0x62}, {"a", "b"}, ""},
        {"utf16 mark LE", "es", {0x01, 0xFF, 0xFE, 0x41, 0x00, 0x00, 0x00}, {"A"}, ""},
        {"utf16 mark BE", "es", {0x01, 0xFE, 0xFF, 0x00, 0x41, 0x00, 0x00}, {"A"}, ""},
        {"utf16 BE", "es", {0x02, 0x00, 0x41, 0x00, 0x00}, {"A"}, ""},
        {"utf16 no mark", "es", {0x01, 0x41, 0x00, 0x00, 0x00}, {"A"}, ""},
        {"utf16 odd tail", "es+", {0x01, 0x41, 0x00, 0x42}, {"A"}, ""},
        {"utf16 pair", "es", {0x01, 0x3D, 0xD8, 0x00, 0xDE}, {"\xF0\x9F\x98\x80"}, ""},
        {"utf8", "es", cat({{0x03}, str("\xC3\xA9t\xC3\xA9")}), {"\xC3\xA9t\xC3\xA9"}, ""},
        {"utf8 surrogate dropped", "es", {0x03, 0x61, 0xED, 0xA0, 0x80, 0x62}, {"ab"}, ""},
        {"controls dropped", "es", {0x00, 0x61, 0x01, 0x09, 0x62}, {"a\tb"}, ""},
        {"encoding 4", "es", {0x04, 0x41, 0x00}, {}, "unknown encoding 4"},
        {"encoding 255", "es", {0xFF, 0x41}, {}, "unknown encoding 255"},
        {"comment layout", "elss", {0x00, 0x65, 0x6E, 0x67, 0x00, 0x41, 0x00}, {"eng", "", "A"}, ""},
        {"no language", "elss", {0x00, 0x00, 0x00, 0x00, 0x00, 0x41, 0x00}, {"", "", "A"}, ""},
        {"short language", "el", {0x00, 0x65, 0x6E}, {}, "not enough data"},
        {"popularimeter", "ucy", {0x61, 0x00, 0x05, 0x01, 0x00}, {"a", "5", "256"}, ""},
        {"no counter", "ucy", {0x61, 0x00, 0x05}, {"a", "5"}, ""},
        {"u ignores encoding", "eu", {0x01, 0xE9, 0x00}, {"\xC3\xA9"}, ""},
        {"counter last eight bytes", "y", {0x01, 0, 0, 0, 0, 0, 0, 0, 0x02}, {"2"}, ""},
        {"counter max", "y", bytes(8, 0xFF), {"18446744073709551615"}, ""},
        {"base64 three", "b", {0x4D, 0x61, 0x6E}, {"TWFu"}, ""},
        {"base64 two", "b", {0x4D, 0x61}, {"TWE="}, ""},
        {"base64 one", "b", {0x4D}, {"TQ=="}, ""},
        {"base64 unsigned", "b", {0xFF, 0xFE}, {"//4="}, ""},
        {"base64 stops", "bs", {0x4D}, {"TQ=="}, ""},
        {"picture",
         "eucsb",
         cat({{0x00}, str("image/png"), {0x00, 0x03}, str("cover"), {0x00, 0x89, 0x50}}),
         {"image/png", "3", "cover", "iVA="},
         ""},
        {"empty body", "es", {}, {}, ""},
        {"empty format", "", {0x41}, {}, ""},
        {"letters that read nothing", "x s", {0x41, 0x00}, {"A"}, ""},
    };
    for (const auto &c : cases) {
        // Stays empty when decode throws, so a row with an error text must list no entries.
        texts got;
        std::string error;
        try {
            got = decode(c.body, c.format);
        } catch (const std::runtime_error &e) {
            // Bad frame data is expected as a runtime_error; an exception of another kind leaves
            // the loop and fails the whole test.
            error = e.what();
        }
        EXPECT_EQ(error, c.error) << c.name;
        EXPECT_EQ(got, c.entries) << c.name;
    }
}

// After a little-endian mark 3D D8 is the high surrogate D83D, and the 0041 behind it is no low
// surrogate. With encoding 1 and no mark, 00 DC is read as DC00, a low surrogate alone. A
// surrogate spelled in UTF-8 (ED A0 80) is another matter: the fixtures expect it to be dropped
// without a throw.
TEST(Id3v2FrameBody, StrictTextDecodersThrowBadUnicodeData) {
    const struct {
        const char *name;
        bytes body;
    } cases[] = {
        {"lone high surrogate", {0x01, 0xFF, 0xFE, 0x3D, 0xD8, 0x41, 0x00}},
        {"high surrogate at the end", {0x02, 0xD8, 0x3D}},
        {"lone low surrogate", {0x01, 0x00, 0xDC}},
        {"bad utf8 lead", {0x03, 0x61, 0x80}},
        {"incomplete utf8", {0x03, 0x61, 0xC3}},
    };
    for (const auto &c : cases)
        EXPECT_THROW(ID3V2::decodeFrameBody(c.body, "es"), uniString::badUnicodeData) << c.name;
}

TEST(Id3v2FrameBody, RepeatEndsOnAnyBodyAndBadRepeatsThrowAtOnce) {
    EXPECT_EQ(decode(bytes(4096, 0x00), "s+"), texts{});
    EXPECT_EQ(decode(bytes(4097, 0x00), "es+"), texts{});
    // In two-byte text the 4095 zeros are 2047 terminators and one odd byte, so the repeat must
    // also end when less than a whole unit is left.
    EXPECT_EQ(decode(cat({{0x01}, bytes(4095, 0x00)}), "es+"), texts{});
    // The repeat needs a letter before it that reads something; x reads nothing and could repeat
    // for ever. A format error is a logic_error, which keeps it apart from the runtime_error of
    // bad data.
    for (const char *format : {"x+", "+s", " +", "s x+"}) {
        try {
            ID3V2::decodeFrameBody(bytes{0x41}, format);
            ADD_FAILURE() << format;
        } catch (const std::logic_error &e) {
            EXPECT_STREQ(e.what(), "decodeFrameBody bad format") << format;
        }
    }
}

TEST(Id3v2FrameBody, Base64AppendsToWhatIsThere) {
    // The first three bytes fill one group, TWFu. The single 0xFF left over gives / and w with two
    // padding signs, and the text already in out stays in front.
    const unsigned char data[] = {0x4D, 0x61, 0x6E, 0xFF};
    std::string out = "x:";
    ID3V2::encodeBase64(data, 4, out);
    EXPECT_EQ(out, "x:TWFu/w==");
    // A length of zero adds neither characters nor padding.
    ID3V2::encodeBase64(data, 0, out);
    EXPECT_EQ(out, "x:TWFu/w==");
}

} // namespace
