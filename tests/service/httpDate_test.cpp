/*
 * Checks the conversion between epoch seconds and HTTP date text in both directions, then the
 * format-driven scanner on its own. Zero has two roles: given to the formatter it asks for the
 * current time, and returned by the parser it marks a refused text. The scanner instead reports
 * failure with a null pointer and success with the position where it stopped.
 */
#include "service/httpDate.h"

#include <gtest/gtest.h>

#include <cstring>

TEST(HttpDate, FormatsAndParsesTheReferenceDateBothWays) {
    EXPECT_EQ(formatHTTPDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(parseHTTPDate("Sun, 06 Nov 1994 08:49:37 GMT"), 784111777);
    EXPECT_EQ(parseHTTPDate("Sun, 06 Nov 1994 08:49:37"), 784111777);
}

// The text holds whole seconds, so the result is bracketed by two clock readings. Both bounds are
// inclusive because the second may change between the calls.
TEST(HttpDate, FormatOfZeroIsTheCurrentTime) {
    time_t before = ::time(nullptr);
    time_t parsed = parseHTTPDate(formatHTTPDate(0));
    time_t after = ::time(nullptr);
    EXPECT_GE(parsed, before);
    EXPECT_LE(parsed, after);
}

TEST(HttpDate, RefusedTextsGiveZero) {
    for (const char *text : {
             "Sunday, 06-Nov-94 08:49:37 GMT", // RFC 850 form
             "Sun Nov  6 08:49:37 1994",       // asctime form
             "sun, 06 Nov 1994 08:49:37 GMT",  // names are case-sensitive
             "Sun, 06 nov 1994 08:49:37 GMT",
             "Sun, 06 Nov 1994 08:49",    // seconds missing
             "Sun, xx Nov 1994 08:49:37", // no digits
             "", "Sun,",
             "S\xc3\xbcn, 06 Nov 1994 08:49:37 GMT", // non-ASCII becomes '?'
         })
        EXPECT_EQ(parseHTTPDate(text), 0) << text;
}

TEST(HttpDate, OutOfRangeFieldsAreNormalisedAndTheWeekdayIgnored) {
    // 31 Nov is 1 Dec; the weekday plays no part in the result.
    EXPECT_EQ(parseHTTPDate("Mon, 31 Nov 1994 00:00:00"), parseHTTPDate("Thu, 01 Dec 1994 00:00:00"));
    EXPECT_EQ(parseHTTPDate("Mon, 06 Nov 1994 08:49:37 GMT"), 784111777);
    // Leading white space and signs are allowed as strtol reads them; a format blank skips any amount.
    EXPECT_EQ(parseHTTPDate("Sun,    06 Nov 1994 08:49:37"), 784111777);
}

TEST(ScanDateText, ReturnsThePositionAfterTheLastConsumedCharacter) {
    struct Case {
        const char *input;
        const char *format;
        long consumed; // -1: failure
    };
    // A lone % at the end of a format matches a literal one, so "50%" is consumed whole. %%
    // matches a single percent sign, which leaves the second one of "5%%" unread, and the E in %EY
    // changes nothing. A blank in the format also matches no blank at all, as "Jan" shows, while
    // the unknown %q fails.
    const Case cases[] = {
        {"2013 rest", "%Y", 4}, {"2013 rest", "%EY", 4}, {"50%", "%d%", 3},
        {"50x", "%d%", -1},     {"5%%", "%d%%", 2},      {"   Jan", " %b", 6},
        {"Jan", " %b", 3},      {"Janx", "%bx", 4},      {"12", "%q", -1},
    };
    for (const Case &c : cases) {
        struct tm record {};
        const char *end = scanDateText(c.input, c.format, &record);
        if (c.consumed < 0)
            EXPECT_EQ(end, nullptr) << c.input << " / " << c.format;
        else
            EXPECT_EQ(end, c.input + c.consumed) << c.input << " / " << c.format;
    }
    struct tm record {};
    ASSERT_NE(scanDateText("Sat, 07 Dec 2013 23:05:09", "%a, %d %b %Y %H:%M:%S", &record), nullptr);
    // The record follows struct tm: weekdays count from Sunday as 0, months from January as 0 and
    // years from 1900, so December 2013 gives 11 and 113.
    EXPECT_EQ(record.tm_wday, 6);
    EXPECT_EQ(record.tm_mday, 7);
    EXPECT_EQ(record.tm_mon, 11);
    EXPECT_EQ(record.tm_year, 113);
    EXPECT_EQ(record.tm_hour, 23);
    EXPECT_EQ(record.tm_min, 5);
    EXPECT_EQ(record.tm_sec, 9);
}
