/*
 * Checks conversion between UTF-8, UTF-16, code points and single-byte text, along with XML
 * escaping and small text helpers. Builders turn lists of numbers into strings, so a case can hold
 * malformed data that no literal would show clearly. errorOf turns a thrown badUnicodeData into
 * its text, which lets one table hold both good and failing input. The decoding tables run as
 * parameterized tests, one per row, while the other tables are loops inside a single test.
 * Decoding accepts values that encoding to UTF-8 later drops or replaces, so a round trip doesn't
 * return each input unchanged.
 */
#include "foundation/uniString.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

using uniString::badUnicodeData;
using uniString::utf16;
using uniString::utf32;
using uniString::utf8;

namespace {

// Takes unsigned values so that a list can hold 0x80 to 0xFF without a cast; each is narrowed to
// one byte.
utf8 bytes(std::initializer_list<unsigned> b) {
    utf8 r;
    for (unsigned v : b)
        r.push_back(static_cast<unsigned char>(v));
    return r;
}

// Stores the numbers as they are, with no decoding or filtering, so surrogates and values past
// U+10FFFF can be put into a string.
utf32 points(std::initializer_list<unsigned> p) { return utf32(utf32::base(p.begin(), p.end())); }

// Units laid out in memory as the given byte pairs, whatever the host order.
utf16 unitsFromBytes(std::initializer_list<unsigned> b) {
    // The list needs an even number of bytes: the unit count is halved and rounded down, but the
    // copy takes all the bytes. The pair 3D D8 reads as 0xD83D on a little-endian host and as
    // 0x3DD8 on a big-endian one.
    std::vector<unsigned char> raw(b.begin(), b.end());
    utf16 r(raw.size() / 2, 0);
    std::memcpy(r.data(), raw.data(), raw.size());
    return r;
}

// The reverse of unitsFromBytes: exposes the stored byte order, which comparing units as numbers
// would hide.
std::vector<unsigned> memoryBytes(const utf16 &s) {
    std::vector<unsigned char> raw(s.size() * 2);
    std::memcpy(raw.data(), s.data(), raw.size());
    return std::vector<unsigned>(raw.begin(), raw.end());
}

// An empty result means fn returned normally. Exceptions of other types pass through and fail the
// test in googletest.
std::string errorOf(auto fn) {
    try {
        fn();
    } catch (const badUnicodeData &e) {
        return e.what();
    }
    return "";
}

// A case's name as a test name: anything but letters and digits becomes '_'.
const auto caseName = [](const auto &info) {
    std::string n = info.param.name;
    // Googletest refuses duplicate names in a suite, so two cases must not differ in punctuation
    // alone. The cast keeps isalnum defined for a char with a negative value.
    for (auto &ch : n)
        if (!isalnum(static_cast<unsigned char>(ch)))
            ch = '_';
    return n;
};

} // namespace

// Rows that fail leave expected empty; it isn't compared, because the constructor throws first.
struct Utf8DecodeCase {
    const char *name;
    utf8 input;
    bool lenient;
    utf32 expected;
    const char *error; // empty when decoding succeeds
};

// Googletest finds this by argument type and prints the name instead of dumping the bytes of the
// struct.
void PrintTo(const Utf8DecodeCase &c, std::ostream *os) { *os << c.name; }

class Utf8Decoding : public ::testing::TestWithParam<Utf8DecodeCase> {};

TEST_P(Utf8Decoding, DecodesLaxlyOrFailsWithExactText) {
    const auto &c = GetParam();
    // A throw in the constructor skips the comparison and lands in err. A row that should fail but
    // decodes is caught by the text check after the lambda.
    std::string err = errorOf([&] {
        utf32 out(c.input, c.lenient);
        EXPECT_EQ(out, c.expected) << c.name;
    });
    EXPECT_EQ(err, c.error) << c.name;
    // validate walks the same rules
    EXPECT_EQ(errorOf([&] { c.input.validate(c.lenient); }), c.error) << c.name;
}

// Lenient mode forgives a cut-off end and keeps the bits read so far: E2 82 gives (2 << 6) | 2 =
// 0x82, and a lone C3 gives 3. If those bits form FEFF, as F8 8F BB BF does, the value is dropped
// like a byte order mark. A wrong byte inside a sequence still fails. Positions are in hex, so 26
// bytes before the bad one print as 1a. Lead byte FE takes six more bytes, and bits above 32 are
// lost: FE BF 80 80 80 80 81 gives 0xC0000001.
INSTANTIATE_TEST_SUITE_P(
    Table, Utf8Decoding,
    ::testing::Values(
        Utf8DecodeCase{"empty", bytes({}), false, points({}), ""},
        Utf8DecodeCase{"ascii and controls", bytes({0x61, 0x00, 0x09}), false, points({0x61, 0, 9}), ""},
        Utf8DecodeCase{"truncated strict", bytes({0x61, 0x62, 0x63, 0xE2, 0x82}), false, points({}),
                       "Bad UTF-8 data. Ending sequence is incomplete"},
        Utf8DecodeCase{"truncated lenient", bytes({0x61, 0x62, 0x63, 0xE2, 0x82}), true,
                       points({0x61, 0x62, 0x63, 0x82}), ""},
        Utf8DecodeCase{"lone lead lenient", bytes({0x41, 0xC3}), true, points({0x41, 0x03}), ""},
        Utf8DecodeCase{"truncated lenient FEFF dropped", bytes({0x41, 0xF8, 0x8F, 0xBB, 0xBF}), true,
                       points({0x41}), ""},
        Utf8DecodeCase{"leading continuation", bytes({0x80}), false, points({}),
                       "Bad UTF-8 code (80) at position 0"},
        Utf8DecodeCase{"position in hex", bytes({0x30, 0x30, 0x30, 0x30, 0x30, 0x30, 0x30, 0x30, 0x30,
                                                 0x30, 0x30, 0x30, 0x30, 0x30, 0x30, 0x30, 0x30, 0x30,
                                                 0x30, 0x30, 0x30, 0x30, 0x30, 0x30, 0x30, 0x30, 0x9F}),
                       false, points({}), "Bad UTF-8 code (9f) at position 1a"},
        Utf8DecodeCase{"0xFF anywhere", bytes({0x41, 0x42, 0xFF}), true, points({}),
                       "Bad UTF-8 code (ff) at position 2"},
        Utf8DecodeCase{"bad continuation", bytes({0xC3, 0x41}), true, points({}),
                       "Bad UTF-8 code (41) at position 1"},
        Utf8DecodeCase{"overlong NUL", bytes({0xC0, 0x80}), false, points({0}), ""},
        Utf8DecodeCase{"surrogate", bytes({0xED, 0xA0, 0x80}), false, points({0xD800}), ""},
        Utf8DecodeCase{"above range", bytes({0xF4, 0x90, 0x80, 0x80}), false, points({0x110000}), ""},
        Utf8DecodeCase{"0xFE form", bytes({0xFE, 0x83, 0xBF, 0xBF, 0xBF, 0xBF, 0xBF}), false,
                       points({0xFFFFFFFF}), ""},
        Utf8DecodeCase{"0xFE form loses high bits", bytes({0xFE, 0xBF, 0x80, 0x80, 0x80, 0x80, 0x81}), false,
                       points({0xC0000001}), ""},
        Utf8DecodeCase{"0xFD form", bytes({0xFD, 0x80, 0x80, 0x80, 0x80, 0x80}), false, points({0x40000000}),
                       ""},
        Utf8DecodeCase{"BOM at start", bytes({0xEF, 0xBB, 0xBF, 0x41}), false, points({0x41}), ""},
        Utf8DecodeCase{"BOM in middle", bytes({0x41, 0xEF, 0xBB, 0xBF, 0x42}), false, points({0x41, 0x42}),
                       ""},
        Utf8DecodeCase{"BOM at end", bytes({0x41, 0xEF, 0xBB, 0xBF}), false, points({0x41}), ""},
        Utf8DecodeCase{"two-byte", bytes({0xC3, 0xA9}), false, points({0xE9}), ""}),
    caseName);

TEST(Utf8Decoding, FailedAssignmentLeavesTargetUnchanged) {
    // In the first input 0x41 decodes well before 0xFF fails, so a decoder writing straight into
    // the target would leave it half changed. The second input is a lone low surrogate.
    utf32 target = points({1, 2, 3});
    EXPECT_THROW(target.assignFromUtf8(bytes({0x41, 0xFF})), badUnicodeData);
    EXPECT_EQ(target, points({1, 2, 3}));
    utf16 bad = unitsFromBytes({0x00, 0xDC});
    EXPECT_THROW(target.assignFromUtf16(bad, true), badUnicodeData);
    EXPECT_EQ(target, points({1, 2, 3}));
}

TEST(Utf8Decoding, NulTerminatedFormsStopAtNul) {
    // Without a length the zero byte ends the text, so 0x42 is left out. With sizeof the zero
    // becomes a code point like the rest and decoding goes on behind it.
    const unsigned char raw[] = {0x41, 0xC3, 0xA9, 0x00, 0x42};
    EXPECT_EQ(utf32(raw), points({0x41, 0xE9}));
    EXPECT_EQ(utf32(raw, sizeof raw), points({0x41, 0xE9, 0, 0x42}));
    EXPECT_EQ(utf32(std::string("\xC3\xA9")), points({0xE9}));
}

// Input is given as memory bytes so that littleEndian describes the data itself and the rows hold
// on a host of either order.
struct Utf16DecodeCase {
    const char *name;
    utf16 input; // as memory bytes
    bool littleEndian;
    bool lenient;
    utf32 expected;
    const char *error;
};

void PrintTo(const Utf16DecodeCase &c, std::ostream *os) { *os << c.name; }

class Utf16Decoding : public ::testing::TestWithParam<Utf16DecodeCase> {};

TEST_P(Utf16Decoding, DecodesOrFailsWithExactText) {
    const auto &c = GetParam();
    std::string err =
        errorOf([&] { EXPECT_EQ(utf32(c.input, c.littleEndian, c.lenient), c.expected) << c.name; });
    EXPECT_EQ(err, c.error) << c.name;
}

// A pair joins as 0x10000 + (0x3D << 10) + 0x200 = 0x1F600 for D83D DE00. Lenient mode drops a
// high surrogate at the very end, but one followed by an ordinary unit fails even then, and the
// position named is that of the second unit.
INSTANTIATE_TEST_SUITE_P(
    Table, Utf16Decoding,
    ::testing::Values(
        Utf16DecodeCase{"pair LE", unitsFromBytes({0x3D, 0xD8, 0x00, 0xDE}), true, false, points({0x1F600}),
                        ""},
        Utf16DecodeCase{"pair BE", unitsFromBytes({0xD8, 0x3D, 0xDE, 0x00}), false, false, points({0x1F600}),
                        ""},
        Utf16DecodeCase{"lone low", unitsFromBytes({0x00, 0xDC}), true, false, points({}),
                        "Bad UTF-16 code (dc00) at position 0"},
        Utf16DecodeCase{"high then non-low", unitsFromBytes({0x41, 0x00, 0x3D, 0xD8, 0x41, 0x00}), true, true,
                        points({}), "Bad UTF-16 code (41) at position 2"},
        Utf16DecodeCase{"trailing high strict", unitsFromBytes({0x41, 0x00, 0x3D, 0xD8}), true, false,
                        points({}), "Bad UTF-16 data. Ending sequence is incomplete"},
        Utf16DecodeCase{"trailing high lenient", unitsFromBytes({0x41, 0x00, 0x3D, 0xD8}), true, true,
                        points({0x41}), ""},
        // A mark in mid-stream switches the order and still counts as a position.
        Utf16DecodeCase{"mid-stream BOM", unitsFromBytes({0x41, 0x00, 0xFE, 0xFF, 0x00, 0x42, 0xDC, 0x00}),
                        true, false, points({}), "Bad UTF-16 code (dc00) at position 3"},
        Utf16DecodeCase{"mid-stream BOM switches", unitsFromBytes({0x00, 0x41, 0xFF, 0xFE, 0x42, 0x00}),
                        false, false, points({0x41, 0x42}), ""},
        // The unit after a high surrogate is not tested for a mark.
        Utf16DecodeCase{"no BOM test after high", unitsFromBytes({0xD8, 0x3D, 0xFE, 0xFF}), false, false,
                        points({}), "Bad UTF-16 code (feff) at position 1"}),
    caseName);

TEST(Utf16Encoding, WritesPairsInRequestedOrder) {
    // The first argument asks for a leading mark, the second for little-endian order. The last
    // case before the loop shows the wrap: 0x110000 - 0x10000 is 0x100000, whose bits above the
    // low 20 are lost, leaving D800 DC00, the same pair as for U+10000.
    EXPECT_EQ(memoryBytes(points({0x1F600}).toUtf16(false, true)),
              (std::vector<unsigned>{0x3D, 0xD8, 0x00, 0xDE}));
    EXPECT_EQ(memoryBytes(points({0x10FFFF, 0x41}).toUtf16(true, false)),
              (std::vector<unsigned>{0xFE, 0xFF, 0xDB, 0xFF, 0xDF, 0xFF, 0x00, 0x41}));
    // Nothing filtered; values past U+10FFFF wrap.
    EXPECT_EQ(memoryBytes(points({0x01, 0xFFFF, 0x110000}).toUtf16(false, false)),
              (std::vector<unsigned>{0x00, 0x01, 0xFF, 0xFF, 0xD8, 0x00, 0xDC, 0x00}));
    // The decoder is told the opposite order on purpose. The text comes back right because the
    // mark overrides the argument, and the mark itself isn't part of the result.
    for (bool le : {true, false}) {
        utf32 round(points({0x41, 0xE9, 0x1F600, 0x10FFFF}).toUtf16(true, le), !le);
        EXPECT_EQ(round, points({0x41, 0xE9, 0x1F600, 0x10FFFF}));
    }
}

struct Utf8EncodeCase {
    utf32 input;
    bool bom;
    utf8 expected;
};

// Controls below 0x20 are dropped except TAB, LF and CR, those from 0x80 to 0x9F become "?", and
// FFFE and FFFF vanish. A lone surrogate is written as three bytes. Lengths go past the usual
// four: 0x200000 takes five bytes, 0x4000000 six and 0xFFFFFFFF seven.
TEST(Utf8Encoding, FiltersAndFormsTable) {
    const Utf8EncodeCase cases[] = {
        {points({}), false, bytes({})},
        {points({}), true, bytes({0xEF, 0xBB, 0xBF})},
        {points({0x00, 0x01, 0x09, 0x0A, 0x0D, 0x1F, 0x20}), false, bytes({0x09, 0x0A, 0x0D, 0x20})},
        {points({0x80, 0x85, 0x9F, 0xA0}), false, bytes({'?', '?', '?', 0xC2, 0xA0})},
        {points({0xFFFE, 0xFFFF, 0xFFFD}), false, bytes({0xEF, 0xBF, 0xBD})},
        {points({0xD800}), false, bytes({0xED, 0xA0, 0x80})},
        {points({0x1F600}), false, bytes({0xF0, 0x9F, 0x98, 0x80})},
        {points({0x200000}), false, bytes({0xF8, 0x88, 0x80, 0x80, 0x80})},
        {points({0x4000000}), false, bytes({0xFC, 0x84, 0x80, 0x80, 0x80, 0x80})},
        {points({0x40000000}), false, bytes({0xFD, 0x80, 0x80, 0x80, 0x80, 0x80})},
        {points({0xFFFFFFFF}), false, bytes({0xFE, 0x83, 0xBF, 0xBF, 0xBF, 0xBF, 0xBF})},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.input.toUtf8(c.bom), c.expected);
        // The old content shows that the overload replaces the string and doesn't append to it.
        std::string s = "old";
        c.input.toUtf8(s, c.bom);
        EXPECT_EQ(utf8(s), c.expected);
    }
    // Every multi-byte form decodes back to its value.
    for (unsigned v : {0xA0u, 0x7FFu, 0x800u, 0xD800u, 0xFEFEu, 0x10000u, 0x1FFFFFu, 0x3FFFFFFu, 0x4000000u,
                       0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu})
        EXPECT_EQ(utf32(points({v}).toUtf8()), points({v})) << std::hex << v;
}

// Two steps can lose data here: decoding removes marks, and encoding filters controls and
// noncharacters. The other lax values, such as a surrogate or 0x110000, return as the same bytes.
TEST(Utf8Encoding, LaxlyDecodedValuesComeBackOrAreFiltered) {
    struct {
        utf8 input, reencoded;
    } cases[] = {
        {bytes({0xC0, 0x80}), bytes({})},                       // U+0000 is dropped on the way out
        {bytes({0xED, 0xA0, 0x80}), bytes({0xED, 0xA0, 0x80})}, // a lone surrogate survives
        {bytes({0xF4, 0x90, 0x80, 0x80}), bytes({0xF4, 0x90, 0x80, 0x80})},
        {bytes({0xC2, 0x85, 0x41}), bytes({'?', 0x41})},          // C1 controls become "?"
        {bytes({0xEF, 0xBB, 0xBF, 0xEF, 0xBF, 0xBF}), bytes({})}, // BOM lost, U+FFFF dropped
    };
    for (const auto &c : cases)
        EXPECT_EQ(utf32(c.input).toUtf8(), c.reencoded) << c.input;
}

// Bytes from 0x80 up must widen as unsigned: 0xE9 has to become U+00E9, not 0xFFFFFFE9 as a
// sign-extended char would.
TEST(Latin1, OneCodePointPerByte) {
    utf32 s;
    s.assignFromLatin1(std::string("A\xE9\xFF"));
    EXPECT_EQ(s, points({0x41, 0xE9, 0xFF}));
    s.appendLatin1("\x80");
    EXPECT_EQ(s, points({0x41, 0xE9, 0xFF, 0x80}));
}

TEST(ToAnsi, ReducesDecodedTextOrFallsBackToBytes) {
    struct Case {
        utf8 input;
        std::string plain, latin1;
    } cases[] = {
        {bytes({0xC3, 0xA9}), "?", "\xE9"},
        {bytes({0x41, 0xFF}), "A?", "A\xFF"},
        {bytes({0xEF, 0xBB, 0xBF, 0x41}), "A", "A"},
        {bytes({0xE2, 0x82, 0xAC}), "?", "\xAC"},
        {bytes({0x41, 0xE2, 0x82}), "A??", "A\xE2\x82"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.input.toANSI(false), c.plain);
        EXPECT_EQ(c.input.toANSI(true), c.latin1);
    }
}

// The string with the embedded zero is built with its length of 10, as a plain literal would end
// at that zero. 0x7F is kept, because XML 1.0 allows it.
TEST(EscapeXml, FiveEntitiesAndNoForbiddenControlsInEveryClass) {
    EXPECT_EQ(utf8("a<b&c\"d'e>f\xC3\xA9").escapeXML(), "a&lt;b&amp;c&quot;d&apos;e&gt;f\xC3\xA9");
    EXPECT_EQ(utf8().escapeXML(), "");
    // Control characters XML 1.0 forbids are dropped; TAB, LF and CR stay.
    EXPECT_EQ(utf8(std::string("a\x01\tb\x1f\nc\0\r\x7f", 10)).escapeXML(), "a\tb\nc\r\x7f");
    // In UTF-8 the noncharacters have to be recognised as whole three-byte sequences. The final EF
    // BF is just the start of one and is copied as it stands.
    EXPECT_EQ(utf8("a\xEF\xBF\xBF<\xEF\xBF\xBE\xEF\xBF").escapeXML(), "a&lt;\xEF\xBF");
    EXPECT_EQ(utf32(points({'a', 0x02, 'b', 0xFFFE, 0xFFFF, 0xFFFD})).escapeXML().toUtf8(), "ab\xEF\xBF\xBD");
    EXPECT_EQ(utf32(points({'<', 0xE9, '&'}).escapeXML()).toUtf8(), "&lt;\xC3\xA9&amp;");
    // Widening ASCII one unit at a time avoids any decoding, so this checks the escape alone on
    // 16-bit units.
    utf16 in;
    for (char ch : std::string("<x>"))
        in.push_back(static_cast<unsigned short>(ch));
    utf16 out = in.escapeXML();
    EXPECT_EQ(std::string(out.begin(), out.end()), "&lt;x&gt;");
    EXPECT_EQ(uniString::xmlEscapes<utf8>().size(), 5u);
}

TEST(Utf8Text, OperatorsAndToInt) {
    utf8 a("ab");
    EXPECT_EQ(a + "c", "abc");
    EXPECT_EQ(a + std::string("d"), "abd");
    EXPECT_EQ("x" + a, "xab");
    EXPECT_EQ(std::string("y") + a, "yab");
    a += std::string("!");
    EXPECT_EQ(a, "ab!");
    // A null pointer counts as empty text, both in comparison and in construction, so it equals an
    // empty string and differs from "ab!".
    EXPECT_TRUE(utf8() == static_cast<const char *>(nullptr));
    EXPECT_FALSE(a == static_cast<const char *>(nullptr));
    // The first byte decides here. The next line needs bytes compared as unsigned, since a signed
    // 0xE9 would sort before "a".
    EXPECT_LT(utf8("a\xE9"), utf8("b")); // bytewise order
    EXPECT_LT(utf8("a"), utf8("\xE9"));
    EXPECT_EQ(utf8(static_cast<const char *>(nullptr)), "");
    utf8 path("/a/b");
    EXPECT_EQ(path.rfind("/"), 2u);
    // append changes path to "/a/bc" and its result can be chained.
    EXPECT_EQ(path.append("c").substr(3), "bc");

    // Leading blanks and one sign are accepted, reading stops at the first non-digit, and text
    // without digits gives 0. Values out of range clamp to the limits of int. The lowest is
    // written as -2147483647 - 1 because 2147483648 doesn't fit an int literal.
    struct {
        const char *text;
        int value;
    } ints[] = {{"  42abc", 42},
                {"-7", -7},
                {"abc", 0},
                {"", 0},
                {"\t+5", 5},
                {"99999999999", 2147483647},
                {"-99999999999", -2147483647 - 1}};
    for (const auto &c : ints)
        EXPECT_EQ(utf8(c.text).toInt(), c.value) << c.text;
}

TEST(SmallTemplates, StrlenAndDigits) {
    const unsigned short units[] = {1, 2, 0, 4};
    EXPECT_EQ(uniString::strlen(static_cast<const char *>(nullptr)), 0u);
    EXPECT_EQ(uniString::strlen("abc"), 3u);
    // The bound of 10 exceeds the array, so the scan has to stop at the zero after two units. In
    // the next two lines the bound is reached first.
    EXPECT_EQ(uniString::strlen(units, 10), 2u);
    EXPECT_EQ(uniString::strlen(units, 1), 1u);
    EXPECT_EQ(uniString::strlen(units, 0), 0u);
    EXPECT_TRUE(uniString::is_a_number(static_cast<unsigned char>('7')));
    // U+0667 is the Arabic-Indic digit seven; a test based on Unicode digit classes would accept
    // it.
    EXPECT_FALSE(uniString::is_a_number(static_cast<unsigned int>(0x0667)));
}
