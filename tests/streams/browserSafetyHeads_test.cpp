// browserSafetyHeads: which source types listeners get as named (one whole media type that no browser shows
// as a page), and which replies carry the data-document policy in their one policy line.
#include "streams/browserSafetyHeads.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(BrowserSafetyHeads, StreamTypeIsTakenOnlyAsOneWholeMediaType) {
    const std::string bytes = "application/octet-stream";
    const struct {
        std::string sent, given;
    } cases[] = {
        // What encoders send.
        {"audio/mpeg", "audio/mpeg"},
        {"audio/aacp", "audio/aacp"},
        {"audio/aac", "audio/aac"},
        {"application/ogg", "application/ogg"},
        {"audio/ogg; codecs=opus", "audio/ogg; codecs=opus"},
        {"audio/mpeg;charset=ISO-8859-1", "audio/mpeg;charset=ISO-8859-1"},
        {"Audio/MPEG", "Audio/MPEG"},
        {"video/wrz", "video/wrz"},
        {"audio/mpeg;", "audio/mpeg;"},
        {"audio/ogg ; codecs=\"opus\"", "audio/ogg ; codecs=\"opus\""},
        {"audio/ogg;codecs=\"a\\\"b\"", "audio/ogg;codecs=\"a\\\"b\""},
        {" audio/mpeg\t", "audio/mpeg"},
        {"audio/mpeg ; x=1", "audio/mpeg ; x=1"},
        // A comma inside a quoted value (escaped quotes too) is no list: Chromium reads these as audio/mpeg.
        {"audio/mpeg;x=\"a,b\"", "audio/mpeg;x=\"a,b\""},
        {"audio/mpeg;x=\"a\\\",text/html\"", "audio/mpeg;x=\"a\\\",text/html\""},
        // Wildcards name no type a listener can be given as such.
        {"*/*", bytes},
        // A list: a browser takes its last member.
        {"audio/mpeg;x=1,text/html", bytes},
        {"audio/mpeg,text/xsl", bytes},
        {"audio/x, text/plain", bytes},
        {"audio/mpeg, audio/mpeg", bytes},
        // Anything else after the type, or a broken parameter.
        {"audio/mpeg text/html", bytes},
        {"audio/mpeg;x", bytes},
        {"audio/mpeg;charset=utf-8;x", bytes},
        {"audio/mpeg;x=\"a\\\"", bytes},
        {"audio/mpeg;x=", bytes},
        {"audio/mpeg;=1", bytes},
        {"audio/mpeg;x=\"open", bytes},
        {"audio/mpeg;x=a b", bytes},
        {"audio/mpeg;x=<b>", bytes},
        {"audio/mpeg\r\ntext/html", bytes},
        {std::string("audio/mpeg\0text/html", 20), bytes},
        {"audio/mpeg\x01", bytes},
        {"audio/mpeg;x=\"a\x01\"", bytes},
        {"audio/", bytes},
        {"/mpeg", bytes},
        {"audio", bytes},
        {"audio/mp(e)g", bytes},
        {"", bytes},
        // One media type, but one a browser would show as a document.
        {"text/plain", bytes},
        {"text/html;charset=utf-8", bytes},
        {"text/html;", bytes},
        {"TEXT/HTML", bytes},
        {"application/xhtml+xml", bytes},
        {"image/svg+xml", bytes},
        {"application/javascript", bytes},
        {"Application/JSON", bytes},
        {"image/png", bytes},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.sent);
        EXPECT_EQ(browserSafetyHeads::streamContentType(c.sent), c.given);
    }
}

TEST(BrowserSafetyHeads, StreamTypeWithAControlByteAnywhereGoesAsBytes) {
    // A control byte is no token byte: the page check must judge the very bytes the head will carry, so
    // "application/xht\0ml+x\0ml" can never reach a browser as XHTML with its NULs dropped.
    using namespace std::string_literals;
    const std::string bytes = "application/octet-stream";
    const std::string cases[] = {
        "application/xht\0ml+x\0ml"s,
        "application/xhtml\0+xml"s,
        "application/j\0son"s,
        "application/x\0ml"s,
        "audio/mpeg\0"s,
        "\0audio/mpeg"s,
        "audio\0/mpeg"s,
        "audio/mp\0eg"s,
        "audio/mpeg;x=a\0b"s,
        "audio/mpeg;x\0=1"s,
        "audio/mpeg;\0x=1"s,
        "audio/mpeg;x=1\0"s,
        "audio/mpeg;x=\"a\0b\""s,
        "audio/mpeg \0"s,
        "application/xht\x01ml+x\x01ml",
        "\x01audio/mpeg",
        "audio/mpeg;x=a\x01",
        "application/xht\x7Fml+x\x7Fml",
        "audio/mpeg\x7F",
        "audio/mpeg;x=\"a\x7F\"",
        "audio/mpeg\x1B[31m",
        "audio/mpeg\x80",
    };
    for (const std::string &sent : cases) {
        SCOPED_TRACE(::testing::PrintToString(sent));
        EXPECT_EQ(browserSafetyHeads::streamContentType(sent), bytes);
        EXPECT_FALSE(browserSafetyHeads::isOneMediaType(sent));
    }
}

TEST(BrowserSafetyHeads, DataDocumentsGetTheirOnePolicyAndPagesKeepTheirs) {
    const std::string policy = browserSafetyHeads::adminDataDocument;
    const struct {
        const char *name;
        std::string reply, expected;
    } cases[] = {
        {"XML report", "HTTP/1.1 200 OK\r\nContent-Type:text/xml\r\n\r\n<a/>",
         "HTTP/1.1 200 OK\r\n" + policy + "Content-Type:text/xml\r\n\r\n<a/>"},
        {"the frame rule's policy line replaced, not doubled",
         "HTTP/1.1 200 OK\r\nContent-Type:application/json\r\ncontent-security-policy: frame-ancestors "
         "'self'\r\nContent-Length:2\r\n\r\n{}",
         "HTTP/1.1 200 OK\r\n" + policy + "Content-Type:application/json\r\nContent-Length:2\r\n\r\n{}"},
        {"no content type", "HTTP/1.1 200 OK\r\nContent-Length:0\r\n\r\n",
         "HTTP/1.1 200 OK\r\n" + policy + "Content-Length:0\r\n\r\n"},
        {"a head alone", "HTTP/1.1 200 OK\r\nContent-Type:image/png\r\n",
         "HTTP/1.1 200 OK\r\n" + policy + "Content-Type:image/png\r\n"},
        {"a page keeps its own", "HTTP/1.1 200 OK\r\nContent-Type:text/html;charset=utf-8\r\n\r\n<p>",
         "HTTP/1.1 200 OK\r\nContent-Type:text/html;charset=utf-8\r\n\r\n<p>"},
        {"a page named with a blank and in capitals", "HTTP/1.1 302 Found\r\ncontent-type: TEXT/HTML\r\n\r\n",
         "HTTP/1.1 302 Found\r\ncontent-type: TEXT/HTML\r\n\r\n"},
        {"a body that names a page is no page",
         "HTTP/1.1 200 OK\r\nContent-Type:text/plain\r\n\r\nContent-Type:text/html\r\n",
         "HTTP/1.1 200 OK\r\n" + policy + "Content-Type:text/plain\r\n\r\nContent-Type:text/html\r\n"},
        {"no status line", "<html>", "<html>"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(browserSafetyHeads::withDataDocumentPolicy(c.reply, browserSafetyHeads::adminDataDocument),
                  c.expected);
    }
}

} // namespace
