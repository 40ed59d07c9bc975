// The log masking and excerpt of peer bytes and the scheme rule of link targets.
#include "foundation/linkTarget.h"
#include "foundation/logSafeText.h"

#include "testKit/utf8Check.h"

#include <gtest/gtest.h>

#include <string>

TEST(LogSafeText, ControlBytesAndDelBecomeQuestionMarks) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"GET / HTTP/1.0", "GET / HTTP/1.0"},
        {std::string("a\x1b[2Jb"), "a?[2Jb"},
        {"line\r\nforged", "line??forged"},
        {std::string("nul\0x", 5), "nul?x"},
        {"tab\there\x7f", "tab?here?"},
        {"caf\xc3\xa9", "caf\xc3\xa9"}, // UTF-8 stays
        // Not UTF-8: every byte read as ISO 8859-1, the C1 controls among them masked too.
        {"caf\xe9 \xff", "caf\xc3\xa9 \xc3\xbf"},
        {"cut \xc3", "cut \xc3\x83"},
        {"csi\x9b"
         "2J",
         "csi?2J"},
        {"c1 \xc2\x9b"
         "2J \xc2\xa0",
         "c1 ?2J \xc2\xa0"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(logSafeText(c.in), c.out);
        EXPECT_EQ(logSafeText(uniString::utf8(c.in)).toStdString(), c.out);
    }
}

TEST(LogExcerpt, LongTextIsCutBetweenCharactersWithItsLength) {
    const std::string euro = "\xe2\x82\xac"; // three bytes, one character
    std::string euros;
    for (int i = 0; i < 150; ++i)
        euros += euro;
    std::string hundredEuros;
    for (int i = 0; i < 100; ++i)
        hundredEuros += euro;
    struct Case {
        std::string in, out;
    } const cases[] = {
        {"short", "short"},
        {std::string(100, 'A'), std::string(100, 'A')},
        {std::string(4080, 'A'), std::string(100, 'A') + "... (4080 bytes)"},
        {euros, hundredEuros + "... (450 bytes)"},
        // A valid sequence cut at the end of a block: the block is not UTF-8, so each byte is one character.
        {std::string(99, 'A') + "\xe2\x82", std::string(99, 'A') + "\xc3\xa2... (101 bytes)"},
        {std::string(200, '\n'), std::string(100, '?') + "... (200 bytes)"},
    };
    for (const Case &c : cases) {
        const std::string got = logExcerpt(c.in);
        EXPECT_EQ(got, c.out);
        EXPECT_EQ(testKit::firstBadUtf8(got), std::string::npos) << got;
        EXPECT_EQ(logExcerpt(uniString::utf8(c.in)).toStdString(), c.out);
    }
}

TEST(LinkTarget, OnlyHttpSchemesStandWithoutPrefix) {
    struct Case {
        const char *in, *out;
    } cases[] = {
        {"http://example.org/", "http://example.org/"},
        {"https://example.org/", "https://example.org/"},
        {"HTTPS://example.org/", "HTTPS://example.org/"},
        {"HtTp://example.org", "HtTp://example.org"},
        {"example.org:8000/x", "http://example.org:8000/x"},
        {"javascript:alert(1)", "http://javascript:alert(1)"},
        {"data:text/html,x", "http://data:text/html,x"},
        {"", "http://"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(linkTarget(uniString::utf8(c.in)).toStdString(), c.out) << c.in;
}
