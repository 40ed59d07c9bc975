/*
 * Checks percent-escaping, two ways of undoing it, query parsing, and the texts built from query
 * entries, authorities and whole URLs. The lenient unescape copies what it can't decode, while the
 * strict one throws and names the position. Parsing splits first and decodes afterwards, so
 * escaped separators stay inside a name or value. The builder cases put the pieces together and
 * show which characters each part of a URL leaves unescaped.
 */
#include "foundation/urlUtils.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

using urlUtils::urlQueryEntry;

// Both sets keep letters, digits and "-._~". The RFC 2396 form also keeps "!*'()" and passes
// control characters and bytes from 0x7F up unchanged.
TEST(UrlUtils, EscapesUseTheirSetsAndUpperCaseHex) {
    std::string allAscii;
    for (int c = 0x20; c < 0x7F; ++c)
        allAscii.push_back(static_cast<char>(c));
    struct Case {
        std::string in, rfc3986, rfc2396;
    } cases[] = {
        {"", "", ""},
        {"~-._", "~-._", "~-._"},
        {"a b/c", "a%20b%2Fc", "a%20b%2Fc"},
        {"\xE9\x80\xFF", "%E9%80%FF", "\xE9\x80\xFF"},
        {"\x01\x1F\x7F", "%01%1F%7F", "\x01\x1F\x7F"},
        {"!*'()", "%21%2A%27%28%29", "!*'()"},
        {allAscii,
         "%20%21%22%23%24%25%26%27%28%29%2A%2B%2C-.%2F0123456789%3A%3B%3C%3D%3E%3F%40"
         "ABCDEFGHIJKLMNOPQRSTUVWXYZ%5B%5C%5D%5E_%60abcdefghijklmnopqrstuvwxyz%7B%7C%7D~",
         "%20!%22%23%24%25%26'()*%2B%2C-.%2F0123456789%3A%3B%3C%3D%3E%3F%40"
         "ABCDEFGHIJKLMNOPQRSTUVWXYZ%5B%5C%5D%5E_%60abcdefghijklmnopqrstuvwxyz%7B%7C%7D~"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(urlUtils::escapeURI_RFC3986(c.in), c.rfc3986) << c.in;
        EXPECT_EQ(urlUtils::escapeURI_RFC2396(c.in), c.rfc2396) << c.in;
    }
}

// A broken sequence is copied as up to three characters and not looked at again. "%%41" is taken
// as "%%4" and then "1", so nothing is decoded, while "%4g%41" copies "%4g" and then decodes "%41"
// to "A".
TEST(UrlUtils, LenientUnescapeCopiesBrokenSequencesOnce) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"a%20b", "a b"},   {"%41%4a", "AJ"},   {"%C3%A9", "\xC3\xA9"}, {"%00x", std::string("\0x", 2)},
        {"a+b", "a+b"},     {"%", "%"},         {"100%", "100%"},       {"ab%4", "ab%4"},
        {"%zab", "%zab"},   {"%zz", "%zz"},     {"%%41", "%%41"},       {"%4g", "%4g"},
        {"%4%41", "%4%41"}, {"%4g%41", "%4gA"}, {"%\xE9", "%\xE9"},     {"", ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(urlUtils::unescapeString(c.in).toStdString(), c.out) << c.in;
}

TEST(UrlUtils, StrictUnescapeDecodesPlusAndNamesTheBadPosition) {
    EXPECT_EQ(urlUtils::unescapeStringTHROW("a+b%41%4a"), "a bAJ");
    EXPECT_EQ(urlUtils::unescapeStringTHROW(""), "");
    // Positions count from 0 and name the offending character: in "x%%41" that is the second "%"
    // at 2. For a cut-off sequence the position is the length of the text, 4 for "ab%4".
    struct Case {
        const char *in, *message;
    } cases[] = {
        {"%G1", "Bad data encoding. Expected hex digit at position 1"},
        {"ab%4g", "Bad data encoding. Expected hex digit at position 4"},
        {"x%%41", "Bad data encoding. Expected hex digit at position 2"},
        {"ab%4", "Bad data encoding. Incomplete escape sequence at position 4"},
        {"%", "Bad data encoding. Incomplete escape sequence at position 1"},
    };
    for (const auto &c : cases) {
        try {
            urlUtils::unescapeStringTHROW(c.in);
            ADD_FAILURE() << "no throw for " << c.in;
        } catch (const std::runtime_error &e) {
            EXPECT_STREQ(e.what(), c.message) << c.in;
        }
    }
}

TEST(UrlUtils, ParseQuerySplitsAtEveryAmpersandAndDecodesBothParts) {
    // Brackets and a bar make empty entries visible. An empty piece between two ampersands yields
    // an entry, but nothing is added after a final one. The first "=" divides the piece, so
    // "k=a+b=c" keeps its second one in the value, and "+" isn't turned into a space.
    auto render = [](const std::string &q) {
        std::string s;
        for (const auto &e : urlUtils::parseQuery(q))
            s += "(" + e.name.toStdString() + "|" + e.value.toStdString() + ")";
        return s;
    };
    struct Case {
        const char *query, *entries;
    } cases[] = {
        {"", ""},
        {"a=1&&b=2", "(a|1)(|)(b|2)"},
        {"a=1&", "(a|1)"},
        {"&", "(|)"},
        {"a&b=", "(a|)(b|)"},
        {"x=%41&x=B", "(x|A)(x|B)"},
        {"k=a+b=c", "(k|a+b=c)"},
        {"%3D=%26", "(=|&)"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(render(c.query), c.entries) << c.query;

    // The old entry must be gone afterwards: the overload replaces the vector's content.
    std::vector<urlQueryEntry> out{urlQueryEntry("old", "1")};
    urlUtils::parseQuery("n=v", out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].name, "n");
}

// An empty value is written without "=", so "b=" and "b" can't be told apart once rendered. Values
// keep bytes above 0x7F raw but escape the space.
TEST(UrlUtils, QueryTextsEscapeNamesAndWriteValuesOnlyWhenPresent) {
    EXPECT_EQ(urlQueryEntry("a", "").toString(), "a");
    EXPECT_EQ(urlQueryEntry("a&b", "c=d").toString(), "a%26b=c%3Dd");
    EXPECT_EQ(urlQueryEntry("t", "\xC3\xA9 x").toString(), "t=\xC3\xA9%20x");
    EXPECT_EQ(urlUtils::queryString({}), "");
    EXPECT_EQ(urlUtils::queryString({{"a", "1"}, {"b", ""}, {"c", "3"}}), "a=1&b&c=3");
}

TEST(UrlUtils, AuthorityAndBuilderTexts) {
    // The fields are host, port and user info. User info is escaped except for a set of
    // punctuation; the host is written as given, even with a space.
    struct Case {
        urlUtils::urlAuthority authority;
        const char *text;
    } cases[] = {
        {{"h", "", "u:v"}, "u:v@h"},
        {{"h", "8000", ""}, "h:8000"},
        {{"h", "", "a b@c/d;:&=+$,-_.!~*'()"}, "a%20b%40c%2Fd;:&=+$,-_.!~*'()@h"},
        {{"h st[1]", "", ""}, "h st[1]"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.authority.toString(), c.text);

    urlUtils::urlBuilder b("h", "8000", "/a b");
    b.query.emplace_back("x", "1 2");
    EXPECT_EQ(b.toString(), "http://h:8000/a%20b?x=1%202");

    // The copy must own its parts: changing its scheme leaves b at "http", as the last check
    // confirms.
    urlUtils::urlBuilder copy = b;
    copy.scheme = "https";
    copy.path = "";
    EXPECT_EQ(copy.pathAndQuery(), "?x=1%202");
    copy.query.clear();
    EXPECT_EQ(copy.toString(), "https://h:8000");
    // "%" is escaped too, so the path has to be passed unescaped; an existing "%20" would turn
    // into "%2520".
    EXPECT_EQ(urlUtils::urlBuilder("h", "", "/p;q:r@s&t=u+v$w,x/?#%\xE9").pathAndQuery(),
              "/p;q:r@s&t=u+v$w,x/%3F%23%25%E9");
    EXPECT_EQ(b.scheme, "http");
}
