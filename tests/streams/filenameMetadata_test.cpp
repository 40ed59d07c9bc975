// Pattern compiler and backward matcher of filenameMetadata, driven by tables.
#include "streams/filenameMetadata.h"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>

#include "foundation/uniString.h"

namespace {

using tokenMap = std::map<uniString::utf8, uniString::utf8>;

// Copies the bytes into a plain std::string so that gtest can compare a token with a literal.
std::string str(const uniString::utf8 &s) { return std::string(s.begin(), s.end()); }

// One pattern and one text. Tokens are compared only when error is null; failing rows leave them
// empty.
struct Case {
    const char *pattern;
    const char *text;
    tokenMap tokens;   // expected on success
    const char *error; // expected text of the runtime_error; null when parse succeeds
};

// Matching starts at the end of the text, so in "A - B - C" the last " - " separates the fields
// and TPE1 gets "A - B". "%Y" takes four digits from the right: "12345" leaves "1" over. "%#" and
// "*" consume text but store nothing. Error texts show the pattern up to the element in hand, then
// the text still unread: for "Song (99)" the ")" is already matched, giving "%TIT2 (%YEAR" and
// "Song (99".
const Case cases[] = {
    {"%N", "  Song Title  ", {{"TIT2", "Song Title"}}, nullptr},
    {"%N", "", {}, "Premature end of data (%TIT2)"},
    {"%N", " \t\r\n ", {}, nullptr},
    {"%N", "\xC2\xA0Song\xC2\xA0", {{"TIT2", "\xC2\xA0Song\xC2\xA0"}}, nullptr}, // only ASCII space trims
    {"%R - %N", "A - B - C", {{"TPE1", "A - B"}, {"TIT2", "C"}}, nullptr},
    {"%R - %N", "Artist - Title", {{"TPE1", "Artist"}, {"TIT2", "Title"}}, nullptr},
    {"%R - %N", "Title", {}, "Premature end of data (%TPE1 - )"},
    {"%R - %N", "Artist - ", {{"TPE1", "Artist"}}, nullptr},
    {"%R%N", "AB", {{"TPE1", "A"}, {"TIT2", "B"}}, nullptr},
    {"%N (%Y)", "Song (1999)", {{"TIT2", "Song"}, {"TYER", "1999"}}, nullptr},
    {"%N (%Y)", "Song (99)", {}, "Parse error, symbol not found (%TIT2 (%YEAR) (Song (99)"},
    {"%N (%Y)",
     "Song (1999) x",
     {},
     "Parse error, data skipped to find symbol (%TIT2 (%YEAR)) (Song (1999) x)"},
    {"%Y", "12345", {}, "Data extends beyond pattern (1)"},
    {"%Y", "12a34", {}, "Parse error, symbol not found (%YEAR) (12a34)"},
    {"%Y", "1999", {{"TYER", "1999"}}, nullptr},
    {"%# - %N", "07 - Song", {{"TIT2", "Song"}}, nullptr},
    {"%# - %N", "x7 - Song", {}, "Data extends beyond pattern (x)"},
    {"[%Y - ]%R - %N", "Artist - Title", {{"TPE1", "Artist"}, {"TIT2", "Title"}}, nullptr},
    {"[%Y - ]%R - %N",
     "1999 - Artist - Title",
     {{"TYER", "1999"}, {"TPE1", "Artist"}, {"TIT2", "Title"}},
     nullptr},
    {"%N[ (%Y)]", "Song", {{"TIT2", "Song"}}, nullptr},
    {"%N[ (%Y)]", "Song (2001)", {{"TIT2", "Song"}, {"TYER", "2001"}}, nullptr},
    // The group's inner walk breaks off twice and restarts further in.
    {"[(%Y)]%N", "(1999)x)(12)", {{"TYER", "1999"}, {"TIT2", "x)(12)"}}, nullptr},
    {"%A/%R - %N", "Album/Band - Track", {{"TALB", "Album"}, {"TPE1", "Band"}, {"TIT2", "Track"}}, nullptr},
    {"%G: %N", "Jazz: Tune", {{"TCON", "Jazz"}, {"TIT2", "Tune"}}, nullptr},
    {"* - %N", "anything - Song", {{"TIT2", "Song"}}, nullptr},
    {"100%% %N", "100% Song", {{"TIT2", "Song"}}, nullptr},
    {"100%% %N", "100 Song", {}, "Premature end of data (100% )"},
    {"%N - %N", "A - B", {{"TIT2", "B"}}, nullptr},
    {"%R - %N", "K\xC3\xA9 - \xE6\x97\xA5", {{"TPE1", "K\xC3\xA9"}, {"TIT2", "\xE6\x97\xA5"}}, nullptr},
    {"", "", {}, nullptr},
    {"", "abc", {}, "Data extends beyond pattern (abc)"},
};

class FilenamePatternCases : public ::testing::TestWithParam<Case> {};

// Successful rows return early, so the part below handles only rows that must throw.
TEST_P(FilenamePatternCases, MatchesOrReportsExactly) {
    const Case &c = GetParam();
    filenameMetadata fm;
    fm.setPattern(c.pattern);
    if (!c.error) {
        ASSERT_NO_THROW(fm.parse(c.text)) << c.pattern << " on '" << c.text << "'";
        EXPECT_EQ(fm.getTokens(), c.tokens) << c.pattern << " on '" << c.text << "'";
        // A field that is blank after trimming makes no token, so the count can be lower than the
        // number of symbols in the pattern: "Artist - " gives one.
        EXPECT_EQ(fm.countTokens(), c.tokens.size());
        return;
    }
    try {
        fm.parse(c.text);
        FAIL() << "no error for " << c.pattern << " on '" << c.text << "'";
    } catch (const std::runtime_error &e) {
        // The whole text is compared, as it carries the position where matching stopped.
        EXPECT_STREQ(e.what(), c.error);
    }
}

// Without a name generator the tests are numbered by row, so inserting a row in the middle
// renumbers those after it.
INSTANTIATE_TEST_SUITE_P(Patterns, FilenamePatternCases, ::testing::ValuesIn(cases));

struct CompileCase {
    const char *pattern;
    const char *error;
};

// An unknown letter or digit is shown as itself, other characters as their decimal code: "$" is 36
// and "{" is 123. The pattern is decoded before it is compiled, so the two bytes C3 A9 count as
// one character, 233. Symbols are case-sensitive: "%N" compiles and "%n" does not.
const CompileCase compileErrors[] = {
    {"[[x]]", "Optional sequences cannot be nested in pattern"},
    {"a]", "Unmatched ']' in pattern"},
    {"[x", "Unterminated optional sequence in pattern"},
    {"%", "Bad pattern. Trailing %"},
    {"%N - %", "Bad pattern. Trailing %"},
    {"%$", "Unknown symbol %36"},
    {"%n", "Unknown symbol %n"},
    {"%0", "Unknown symbol %0"},
    {"%z", "Unknown symbol %z"},
    {"%{", "Unknown symbol %123"},
    {"%/", "Unknown symbol %47"},
    {"%\xC3\xA9", "Unknown symbol %233"},
};

class FilenamePatternCompileErrors : public ::testing::TestWithParam<CompileCase> {};

TEST_P(FilenamePatternCompileErrors, ThrowsExactText) {
    filenameMetadata fm;
    try {
        fm.setPattern(GetParam().pattern);
        FAIL() << "compiled '" << GetParam().pattern << "'";
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), GetParam().error);
    }
}

INSTANTIATE_TEST_SUITE_P(Patterns, FilenamePatternCompileErrors, ::testing::ValuesIn(compileErrors));

// The elements completed before a compile error stay in force; an open group goes.
TEST(FilenamePattern, FailedCompileKeepsCompletedElements) {
    filenameMetadata fm;
    // The stray "]" comes after four finished elements, "%R", " - ", "%N" and "x", and all stay.
    // The parse below needs the literal "x" to match, which is why it is not part of TIT2.
    EXPECT_THROW(fm.setPattern("%R - %Nx]"), std::runtime_error);
    fm.parse("A - Bx");
    EXPECT_EQ(fm.getTokens(), (tokenMap{{"TPE1", "A"}, {"TIT2", "B"}}));

    // The group never closes, so it is dropped whole and only "%N" remains, taking the year as
    // part of the title. The elements of the earlier pattern are gone as well.
    EXPECT_THROW(fm.setPattern("%N[ (%Y)"), std::runtime_error);
    fm.parse("Song (1999)");
    EXPECT_EQ(fm.getTokens(), (tokenMap{{"TIT2", "Song (1999)"}}));

    EXPECT_THROW(fm.setPattern("%N%q"), std::runtime_error);
    try {
        fm.parse("");
        FAIL();
    } catch (const std::runtime_error &e) {
        // The description names "%TIT2" alone, which shows that the unknown "%q" left no element.
        EXPECT_STREQ(e.what(), "Premature end of data (%TIT2)");
    }
}

TEST(FilenamePattern, DescribeTextsNameGroupsAndSymbols) {
    filenameMetadata fm;
    // An empty text fails at the last element, the first one tried, so the error describes the
    // entire pattern, brackets included.
    fm.setPattern("%#*[(%Y)]%N");
    try {
        fm.parse("");
        FAIL();
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "Premature end of data (%#*[(%YEAR)]%TIT2)");
    }
}

TEST(FilenamePattern, FailedParseLeavesTokensAsTheyWere) {
    filenameMetadata fm;
    fm.setPattern("%R - %N");
    fm.parse("Artist - Title");
    // A copy, so that later parses cannot change what the comparison uses.
    const tokenMap before = fm.getTokens();
    EXPECT_THROW(fm.parse("Title"), std::runtime_error);
    EXPECT_EQ(fm.getTokens(), before);
    // FF occurs nowhere in valid UTF-8, so this fails in decoding, before any matching, and must
    // leave the tokens alone just as a failed match does.
    EXPECT_THROW(fm.parse("\xFF"), uniString::badUnicodeData);
    EXPECT_EQ(fm.getTokens(), before);
    // C3 begins a two-byte character that never ends. Unlike a compile error, a decoding error
    // does not keep the "%N" in front of it.
    EXPECT_THROW(fm.setPattern("%N\xC3"), uniString::badUnicodeData);
    // A pattern that failed to decode leaves no elements: only the empty text fits.
    fm.parse("");
    EXPECT_TRUE(fm.getTokens().empty());
}

TEST(FilenamePattern, TokenAccessors) {
    filenameMetadata fm;
    fm.setPattern("%R - %N");
    fm.parse("A - B");
    fm.deleteToken("TPE1");
    // Deleting a name that is not there is allowed and changes nothing.
    fm.deleteToken("missing");
    EXPECT_EQ(fm.countTokens(), 1u);
    EXPECT_EQ(str(fm["TIT2"]), "B");
    // Reading through operator[] inserts an empty token when the name is absent, as std::map does,
    // so this check itself raises the count to 2.
    EXPECT_EQ(str(fm["TALB"]), "");
    EXPECT_EQ(fm.countTokens(), 2u);
}

TEST(FilenamePattern, MovedFromObjectNamesTheOperation) {
    filenameMetadata a;
    // The move takes the implementation object along and leaves a without one. Each operation on a
    // must then throw a logic_error that begins with its own name.
    filenameMetadata b(std::move(a));
    struct Op {
        const char *message;
        void (*call)(filenameMetadata &);
    };
    const Op ops[] = {
        {"setPattern internal impl object is null", [](filenameMetadata &f) { f.setPattern("%N"); }},
        {"parse internal impl object is null", [](filenameMetadata &f) { f.parse("x"); }},
        {"getTokens internal impl object is null", [](filenameMetadata &f) { (void)f.getTokens(); }},
        {"countTokens internal impl object is null", [](filenameMetadata &f) { (void)f.countTokens(); }},
        {"deleteToken internal impl object is null", [](filenameMetadata &f) { f.deleteToken("x"); }},
        {"operator[] internal impl object is null", [](filenameMetadata &f) { (void)f["x"]; }},
    };
    for (const Op &op : ops) {
        try {
            op.call(a);
            ADD_FAILURE() << op.message;
        } catch (const std::logic_error &e) {
            EXPECT_STREQ(e.what(), op.message);
        }
    }
    // The target of the move is fully usable, so the errors belong to the emptied object alone.
    b.setPattern("%N");
    b.parse("x");
    EXPECT_EQ(b.countTokens(), 1u);
}

} // namespace
