// The log masking of peer bytes and the scheme rule of link targets.
#include "foundation/linkTarget.h"
#include "foundation/logSafeText.h"

#include <gtest/gtest.h>

#include <string>

TEST(LogSafeText, ControlBytesAndDelBecomeQuestionMarks) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"GET / HTTP/1.0", "GET / HTTP/1.0"}, {std::string("a\x1b[2Jb"), "a?[2Jb"},
        {"line\r\nforged", "line??forged"},   {std::string("nul\0x", 5), "nul?x"},
        {"tab\there\x7f", "tab?here?"},       {"caf\xc3\xa9", "caf\xc3\xa9"}, // UTF-8 stays
    };
    for (const Case &c : cases) {
        EXPECT_EQ(logSafeText(c.in), c.out);
        EXPECT_EQ(logSafeText(uniString::utf8(c.in)).toStdString(), c.out);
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
