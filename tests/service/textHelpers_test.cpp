/*
 * Checks helpers that turn values into text for people, JSON and HTML, plus the test that decides
 * whether a callback name is acceptable. Each test walks a table of inputs and exact results, and
 * the helpers keep no state that the cases would have to set up. The rows sit mostly at the
 * borders: zero, the longest accepted length, control bytes and embedded zero bytes.
 */
#include "service/textHelpers.h"

#include <gtest/gtest.h>

#include <string>

TEST(DurationString, WordsForEachNonZeroPart) {
    struct Case {
        time_t seconds;
        const char *expected;
    };
    // Units are split from the largest down and zero parts are left out: 90061 is 86400 + 3600 +
    // 60 + 1. A year is 365 days, so 366 days read as one year and one day, and 0 gives an empty
    // text.
    const Case cases[] = {
        {0, ""},
        {1, "1 second"},
        {2, "2 seconds"},
        {59, "59 seconds"},
        {60, "1 minute"},
        {61, "1 minute 1 second"},
        {3600, "1 hour"},
        {7200, "2 hours"},
        {86400, "1 day"},
        {90061, "1 day 1 hour 1 minute 1 second"},
        {31536000, "1 year"},
        {31622400, "1 year 1 day"},
        {2 * 31536000 + 2 * 86400 + 2 * 3600 + 2 * 60 + 2, "2 years 2 days 2 hours 2 minutes 2 seconds"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(durationString(c.seconds), c.expected) << c.seconds;
}

TEST(EscapeJSON, EscapesTheTableBytesAndEveryOtherControlByte) {
    struct Case {
        uniString::utf8 input;
        uniString::utf8 expected;
    };
    const Case cases[] = {
        {"\"/\\\t", "\\\"\\/\\\\\\t"},
        {"\b\f\n\r", "\\b\\f\\n\\r"},
        {uniString::utf8("\x01\x1f\x7f", 3), uniString::utf8("\\u0001\\u001f\x7f")},
        {"caf\xc3\xa9 <b>'x'</b>", "caf\xc3\xa9 <b>'x'<\\/b>"},
        {uniString::utf8("a\0b", 3), "a\\u0000b"},
        {"", ""},
    };
    for (const Case &c : cases)
        EXPECT_EQ(escapeJSON(c.input), c.expected);
}

TEST(JsonpCallback, AcceptsOnlyShortPlainNames) {
    struct Case {
        std::string name;
        bool accepted;
    };
    // Length and characters both count: 64 letters pass and 65 do not. The name with a zero byte
    // must be judged over its full length, as its first part alone would be accepted.
    const Case cases[] = {
        {"cb", true},
        {"jQuery123_$.done", true},
        {std::string(64, 'a'), true},
        {std::string(65, 'a'), false},
        {"", false},
        {"alert(1)//", false},
        {"a b", false},
        {"cb;x", false},
        {"a-b", false},
        {"caf\xc3\xa9", false},
        {std::string("a\0b", 3), false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(isValidJsonpCallback(uniString::utf8(c.name)), c.accepted) << c.name;
}

TEST(UrlLink, AddsTheSchemeToTheHrefOnlyAndEscapesQuotesOnRequest) {
    struct Case {
        const char *url;
        bool escapeQuotes;
        const char *expected;
    };
    const Case cases[] = {
        {"example.com/a", false, "<a target=\"_blank\" href=\"http://example.com/a\">example.com/a</a>"},
        {"http://example.com/", false,
         "<a target=\"_blank\" href=\"http://example.com/\">http://example.com/</a>"},
        {"x.org/?a=1&b=\"2\"", false,
         "<a target=\"_blank\" "
         "href=\"http://x.org/?a=1&amp;b=&quot;2&quot;\">x.org/?a=1&amp;b=&quot;2&quot;</a>"},
        {"see http://y.org", false,
         "<a target=\"_blank\" href=\"http://see http://y.org\">see http://y.org</a>"},
        {"HTTP://z.org", false, "<a target=\"_blank\" href=\"HTTP://z.org\">HTTP://z.org</a>"},
        {"https://z.org", false, "<a target=\"_blank\" href=\"https://z.org\">https://z.org</a>"},
        {"javascript:x()", false, "<a target=\"_blank\" href=\"http://javascript:x()\">javascript:x()</a>"},
        {"www.x", false, "<a target=\"_blank\" href=\"http://www.x\">www.x</a>"},
        {"HTTPS://x", false, "<a target=\"_blank\" href=\"HTTPS://x\">HTTPS://x</a>"},
        {"javascript:alert(1)//http://x", false,
         "<a target=\"_blank\" "
         "href=\"http://javascript:alert(1)//http://x\">javascript:alert(1)//http://x</a>"},
        {"z.org", true, "<a target=\\\"_blank\\\" href=\\\"http://z.org\\\">z.org</a>"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(urlLink(c.url, c.escapeQuotes), c.expected) << c.url;
}
