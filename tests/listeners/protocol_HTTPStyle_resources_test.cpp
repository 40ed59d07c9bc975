// "/robots.txt", "/favicon.ico" and "/index.css" through the real front door over loopback: the built-in
// forms with their gzip copies, files read once and kept until the cache clearing, the 304 rule on the kept
// time, and the ports each is answered on.
#include "config/config.h"
#include "config/configTestFiles.h"
#include "foundation/gunzipForTests.h"
#include "listeners/builtInResources.h"
#include "listeners/frontDoorTestKit.h"
#include "service/httpDate.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

using frontDoorTestKit::reply;
using uniString::utf8;

namespace {

// The two kinds of port a request can arrive on. The style sheet and the icon are answered on
// both; "/robots.txt" is served as a page on the first kind alone.
constexpr unsigned P = microServer::ALLOW_PAGES;
constexpr unsigned S = microServer::ALLOW_SETUP;
constexpr time_t day = 86400;

// Names deflate as well, so the tests also show that gzip is picked out of a list.
const std::string gz = "Accept-Encoding: gzip, deflate\r\n";
const std::string notFound = "HTTP/1.1 404 Not Found\r\nConnection:close\r\n\r\n";
const std::string notModified = "HTTP/1.1 304 Not Modified\r\nConnection:close\r\n\r\n";

// Copies by length, so the zero bytes inside the icon and the gzip data survive. It also allows
// joining and comparing with std::string.
std::string s(std::string_view v) { return std::string(v); }

// The head with the values of Expires and Last-Modified replaced by "D", after checking that they parse.
std::string datesOut(const std::string &head) {
    std::string out = head;
    for (const std::string key : {"Expires:", "Last-Modified:"}) {
        // Searching with the line break in front matches the key at the start of a line, not
        // inside another value.
        const std::size_t at = out.find("\r\n" + key);
        // Not every reply has dates: robots.txt and the 404 come through unchanged.
        if (at == std::string::npos)
            continue;
        const std::size_t from = at + 2 + key.size();
        const std::size_t end = out.find("\r\n", from);
        // The parser's 0 stands for a date it couldn't read. The check happens here because the
        // value is lost with the replacement.
        EXPECT_NE(parseHTTPDate(utf8(out.substr(from, end - from))), 0) << out.substr(from, end - from);
        out.replace(from, end - from, "D");
    }
    return out;
}

std::string len(std::string_view body) { return std::to_string(body.size()); }

// A text that gzip shortens.
std::string longText(const std::string &word) {
    std::string t;
    for (int i = 0; i < 40; ++i)
        t += "Disallow: /" + word + std::to_string(i % 4) + "/\r\n";
    return t;
}

// Files and reply heads read by the server are kept in the global configuration between requests,
// which is what most tests here are about. A test sets options, writes files into its own
// directory and asks through get(). Setting an option doesn't drop a kept file, so the tests call
// clearPageResourceCache() where a new read is wanted.
class StaticResources : public ::testing::Test {
protected:
    // Both calls are needed: clearing the options alone would leave a kept file or sheet for the
    // next test.
    void TearDown() override {
        globalConfig().clearPageResourceCache();
        globalConfig().clearAll();
    }
    void set(const char *key, const std::string &value) { globalConfig().setOption(utf8(key), utf8(value)); }
    // Uses the page port unless told otherwise; headers are raw lines, each with its own line end.
    static reply get(const std::string &path, const std::string &headers = "", unsigned flags = P) {
        return frontDoorTestKit::request("GET " + path + " HTTP/1.1", headers, flags);
    }
    // A fresh directory for each test. Its path already ends in a separator, as file names are
    // appended to it directly.
    tempDir dir;
};

// ---- replies that depend only on the options and the request ----

struct Case {
    const char *name;
    // Set one by one before the request; a row without any tests the defaults.
    std::vector<std::pair<const char *, std::string>> options;
    std::string path;
    std::string headers;
    unsigned flags;
    std::string head; // with both dates as "D"; "" for no reply at all
    std::string body;
};

// The 24 is 12 characters of "User-agent:*", 2 of line end and 10 of "Disallow:/". The same head
// is expected when the client accepts gzip, because the built-in text is sent plain.
const std::string robotsReply = "HTTP/1.1 200 OK\r\nContent-Type:text/plain\r\nConnection:close\r\n"
                                "Content-Length:24\r\n\r\n";
// For the icon the length comes before the encoding and the dates close the head. The length is
// that of the body really sent, so callers pass the compressed bytes when gzip is true.
std::string iconHead(const std::string &type, std::string_view body, bool gzip) {
    return "HTTP/1.1 200 OK\r\nContent-Type:" + type + "\r\nContent-Length:" + len(body) + "\r\n" +
           (gzip ? "Content-Encoding:gzip\r\n" : "") + "Expires:D\r\nLast-Modified:D\r\n\r\n";
}
// The built-in sheets put the encoding before the dates and the length last. Vary is sent with the
// plain form too, so that a shared cache keeps the two forms apart.
std::string cssHead(std::string_view body, bool gzip) {
    return std::string("HTTP/1.1 200 OK\r\nContent-Type:text/css\r\nVary:Accept-Encoding\r\n") +
           (gzip ? "Content-Encoding:gzip\r\n" : "") +
           "Expires:D\r\nLast-Modified:D\r\nContent-Length:" + len(body) + "\r\n\r\n";
}
// The head of a custom sheet: Content-Encoding after Last-Modified.
std::string customCssHead(std::string_view body, bool gzip) {
    return std::string("HTTP/1.1 200 OK\r\nContent-Type:text/css\r\nVary:Accept-Encoding\r\n"
                       "Expires:D\r\nLast-Modified:D\r\n") +
           (gzip ? "Content-Encoding:gzip\r\n" : "") + "Content-Length:" + len(body) + "\r\n\r\n";
}

using builtInResources::cssV1;
using builtInResources::cssV2;
using builtInResources::favicon;

// Without "admincssfile" the second sheet is served, and "v1" picks the first. Any other value is
// taken as a file name, even "V1". That file doesn't exist, so the reply is the light sheet again,
// but with the header order of a custom sheet, which is how the two rows at the end differ from
// CssV2.
const Case cases[] = {
    {"RobotsBuiltIn", {}, "/robots.txt", "", P, robotsReply, "User-agent:*\r\nDisallow:/"},
    {"RobotsBuiltInNeverGzip", {}, "/robots.txt", gz, P, robotsReply, "User-agent:*\r\nDisallow:/"},
    {"RobotsMissingFile", {{"robotstxtfile", "no-such-robots.txt"}}, "/robots.txt", "", P, notFound, ""},
    {"RobotsOnSetupPortIsAStreamRequest", {}, "/robots.txt", "", S, "", ""},
    {"FaviconBuiltIn",
     {},
     "/favicon.ico",
     "",
     P,
     iconHead("image/x-icon", favicon.plain, false),
     s(favicon.plain)},
    {"FaviconBuiltInGzip",
     {},
     "/favicon.ico",
     gz,
     P,
     iconHead("image/x-icon", favicon.gzip, true),
     s(favicon.gzip)},
    {"FaviconOwnMimeType",
     {{"faviconmimetype", "image/png"}},
     "/favicon.ico",
     "",
     P,
     iconHead("image/png", favicon.plain, false),
     s(favicon.plain)},
    {"FaviconOnSetupPort",
     {},
     "/favicon.ico",
     "",
     S,
     iconHead("image/x-icon", favicon.plain, false),
     s(favicon.plain)},
    {"FaviconMissingFile", {{"faviconfile", "no-such.ico"}}, "/favicon.ico", "", P, notFound, ""},
    {"CssV2", {}, "/index.css", "", P, cssHead(cssV2.plain, false), s(cssV2.plain)},
    {"CssV2Gzip", {}, "/index.css", gz, P, cssHead(cssV2.gzip, true), s(cssV2.gzip)},
    {"CssV1", {{"admincssfile", "v1"}}, "/index.css", "", P, cssHead(cssV1.plain, false), s(cssV1.plain)},
    {"CssV1Gzip", {{"admincssfile", "v1"}}, "/index.css", gz, S, cssHead(cssV1.gzip, true), s(cssV1.gzip)},
    {"CssNameIsExact",
     {{"admincssfile", "V1"}},
     "/index.css",
     "",
     P,
     customCssHead(cssV2.plain, false),
     s(cssV2.plain)},
    {"CssMissingFileIsTheLightSheet",
     {{"admincssfile", "no-such.css"}},
     "/index.css",
     "",
     P,
     customCssHead(cssV2.plain, false),
     s(cssV2.plain)},
};

// Lets GoogleTest name a failing row instead of printing its bytes.
void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

class StaticResourceCases : public StaticResources, public ::testing::WithParamInterface<Case> {};

// The dates change from run to run, so the head is compared after datesOut has checked and
// replaced them. The body is compared byte for byte, compressed or not.
TEST_P(StaticResourceCases, ReplyIsExact) {
    const Case &c = GetParam();
    for (const auto &[key, value] : c.options)
        set(key, value);
    const reply r = get(c.path, c.headers, c.flags);
    EXPECT_EQ(datesOut(r.head), c.head);
    EXPECT_EQ(r.body, c.body);
}

INSTANTIATE_TEST_SUITE_P(Requests, StaticResourceCases, ::testing::ValuesIn(cases),
                         [](const auto &info) { return std::string(info.param.name); });

// Needs no server and no options, so it runs without the fixture. It ties each stored gzip copy to
// its plain form: a sheet changed without renewing its copy fails here.
TEST(BuiltInResources, GzipCopiesInflateToThePlainFormsAndTheIconIsOneIcon) {
    for (const builtInResources::resource *r : {&favicon, &cssV2, &cssV1}) {
        EXPECT_EQ(gunzipForTests::gunzip(s(r->gzip)), s(r->plain));
        // The copy is sent to every client that accepts gzip, so it has to be the shorter one.
        EXPECT_LT(r->gzip.size(), r->plain.size());
    }
    // Icon directory: type 1, one image; the entry 16 x 16 at 32 bits, its bitmap right after (40-byte
    // header, 1,024 bytes of pixels, 64 of mask).
    const auto u16 = [](std::string_view d, std::size_t at) {
        // Reads two bytes, low one first. The cast to uint8_t matters where char is signed, since
        // a byte above 127 would otherwise spread its sign over the upper bits. The bytes 0x68
        // 0x04 give 104 + 4 * 256 = 1128.
        return static_cast<unsigned>(static_cast<uint8_t>(d[at]) | static_cast<uint8_t>(d[at + 1]) << 8);
    };
    const auto u32 = [&](std::string_view d, std::size_t at) { return u16(d, at) | u16(d, at + 2) << 16; };
    const std::string_view ico = favicon.plain;
    // 6 bytes of directory, 16 of entry and 1,128 of bitmap make 1,150. The test stops here on a
    // mismatch, because the reads below rely on these bytes being there.
    ASSERT_EQ(ico.size(), 1150u);
    EXPECT_EQ(u16(ico, 0), 0u);
    EXPECT_EQ(u16(ico, 2), 1u);
    EXPECT_EQ(u16(ico, 4), 1u);
    EXPECT_EQ(static_cast<uint8_t>(ico[6]), 16);
    EXPECT_EQ(static_cast<uint8_t>(ico[7]), 16);
    EXPECT_EQ(u16(ico, 12), 32u);
    // The size of the bitmap: 40 + 1,024 + 64. The pixels take 16 * 16 * 4 bytes, and the mask 16
    // rows of 4 bytes each.
    EXPECT_EQ(u32(ico, 14), 1128u);
    // The bitmap's offset, 6 + 16, so the bitmap header fields checked below start at byte 22.
    EXPECT_EQ(u32(ico, 18), 22u);
    EXPECT_EQ(u32(ico, 22), 40u); // bitmap header size
    EXPECT_EQ(u32(ico, 26), 16u); // width
    EXPECT_EQ(u32(ico, 30), 32u); // height of picture and mask
    EXPECT_EQ(u16(ico, 36), 32u); // bits per pixel
    EXPECT_EQ(s(builtInResources::robotsText).size(), 24u);
}

// ---- files read once and kept until the clearing ----

TEST_F(StaticResources, RobotsFileReadWhenItAppearsAndKeptUntilTheClearing) {
    const std::string path = dir.path() + "robots.txt";
    set("robotstxtfile", path);
    // A missing file isn't remembered: the request after the file is written finds it without any
    // clearing.
    EXPECT_EQ(get("/robots.txt").all, notFound);

    const std::string first = longText("a");
    dir.write("robots.txt", first);
    const std::string plainHead = "HTTP/1.1 200 OK\r\nContent-Type:text/plain\r\nConnection:close\r\n"
                                  "Content-Length:" +
                                  len(first) + "\r\n\r\n";
    EXPECT_EQ(get("/robots.txt").all, plainHead + first);
    // Comes from the same read as the plain reply. For a robots file the encoding follows the
    // length, unlike in the style sheet heads.
    const reply zipped = get("/robots.txt", gz);
    EXPECT_EQ(zipped.head,
              "HTTP/1.1 200 OK\r\nContent-Type:text/plain\r\nConnection:close\r\nContent-Length:" +
                  len(zipped.body) + "\r\nContent-Encoding:gzip\r\n\r\n");
    EXPECT_EQ(gunzipForTests::gunzip(zipped.body), first);

    const std::string second = longText("b");
    dir.write("robots.txt", second);
    // The file on disk has changed, but the reply still holds the text of the first read.
    EXPECT_EQ(get("/robots.txt").body, first);
    globalConfig().clearPageResourceCache();
    EXPECT_EQ(get("/robots.txt").body, second);
    // The clearing must drop the compressed copy as well, or clients accepting gzip would go on
    // getting the old text.
    EXPECT_EQ(gunzipForTests::gunzip(get("/robots.txt", gz).body), second);

    // A body that gzip would not shorten is sent plain whatever the client accepts.
    dir.write("robots.txt", "x");
    globalConfig().clearPageResourceCache();
    EXPECT_EQ(get("/robots.txt", gz).all,
              "HTTP/1.1 200 OK\r\nContent-Type:text/plain\r\nConnection:close\r\nContent-Length:1\r\n\r\nx");
}

// The head is built when the file is read, so the type and both dates belong to that read. Here
// the type is set after the 404 but before the first successful read, and therefore still counts.
TEST_F(StaticResources, FaviconFileKeepsItsHeadsFromTheRead) {
    set("faviconfile", dir.path() + "own.ico");
    EXPECT_EQ(get("/favicon.ico").all, notFound);
    const std::string icon = longText("icon");
    dir.write("own.ico", icon);
    set("faviconmimetype", "image/vnd.microsoft.icon");

    const reply first = get("/favicon.ico");
    EXPECT_EQ(datesOut(first.head), iconHead("image/vnd.microsoft.icon", icon, false));
    EXPECT_EQ(first.body, icon);
    {
        // The kept time is shared with the server's threads, so it is read under the lock. The
        // braces release it before the next request.
        config::resourceLock guard(globalConfig());
        EXPECT_EQ(first.header("Last-Modified"), formatHTTPDate(globalConfig().faviconTime).toStdString());
    }
    const reply zipped = get("/favicon.ico", gz);
    EXPECT_EQ(datesOut(zipped.head), iconHead("image/vnd.microsoft.icon", zipped.body, true));
    // The plain and the gzip head carry the same dates because both stem from one read.
    EXPECT_EQ(zipped.header("Expires"), first.header("Expires"));
    EXPECT_EQ(gunzipForTests::gunzip(zipped.body), icon);

    // Kept as read: the file and the type may change, the reply does not, until the clearing.
    dir.write("own.ico", longText("other"));
    set("faviconmimetype", "image/png");
    // Compares the whole reply, dates included, so a silent new read would show up even if the
    // content were the same.
    EXPECT_EQ(get("/favicon.ico").all, first.all);
    globalConfig().clearPageResourceCache();
    const reply after = get("/favicon.ico");
    EXPECT_EQ(after.body, longText("other"));
    EXPECT_EQ(after.header("Content-Type"), "image/png");
}

// Unlike the robots file and the icon, a missing sheet is remembered: the light sheet takes its
// place and stays there after the file appears, until the clearing.
TEST_F(StaticResources, CustomStyleSheetKeptUntilTheClearing) {
    set("admincssfile", dir.path() + "own.css");
    // Missing: the light sheet, kept as if the file had held it.
    EXPECT_EQ(get("/index.css").body, s(cssV2.plain));
    const std::string css = longText("css");
    dir.write("own.css", css);
    // The file exists by now, yet the light sheet is still sent. Its head is that of a custom
    // sheet, which shows that it comes from the kept copy.
    const reply lightZipped = get("/index.css", gz);
    EXPECT_EQ(gunzipForTests::gunzip(lightZipped.body), s(cssV2.plain));
    EXPECT_EQ(datesOut(lightZipped.head), customCssHead(lightZipped.body, true));

    globalConfig().clearPageResourceCache();
    EXPECT_EQ(get("/index.css").body, css);
    const reply zipped = get("/index.css", gz);
    EXPECT_EQ(datesOut(zipped.head), customCssHead(zipped.body, true));
    EXPECT_EQ(gunzipForTests::gunzip(zipped.body), css);
    // The built-in sheets are not kept copies: switching to one shows at once.
    set("admincssfile", "v1");
    // No clearing is needed here, because the name "v1" bypasses the kept custom sheet.
    EXPECT_EQ(get("/index.css").body, s(cssV1.plain));
}

// ---- the 304 rule ----

// IMS: what the client sends as If-Modified-Since, from the Last-Modified of a first full reply.
struct conditionalCase {
    const char *name;
    // A function and not a fixed text, since Last-Modified isn't known until the first reply has
    // arrived.
    std::function<std::string(const std::string &lastModified)> ims;
    std::function<void(time_t &kept)> afterFirst; // what happens to the kept time after the first reply
    bool clear;                                   // the cache is cleared after the first reply
    bool notModified;
};

void PrintTo(const conditionalCase &c, std::ostream *os) { *os << c.name; }

// A 304 needs a date that isn't before the kept time and isn't too old in itself.
// OlderThanTheKeptTime breaks the first condition. KeptTimeAYearAndADayAgo moves the kept time
// back by the same 366 days as the date, so the two are equal and age alone causes the full reply.
// A date ten days ahead still counts as recent, and an empty afterFirst leaves the kept time
// alone.
const conditionalCase conditionalCases[] = {
    {"SameDate", [](const std::string &lm) { return lm; }, {}, false, true},
    {"FutureDate",
     [](const std::string &lm) { return formatHTTPDate(parseHTTPDate(utf8(lm)) + 10 * day).toStdString(); },
     {},
     false,
     true},
    {"OlderThanTheKeptTime",
     [](const std::string &lm) { return formatHTTPDate(parseHTTPDate(utf8(lm)) - 366 * day).toStdString(); },
     {},
     false,
     false},
    {"KeptTimeAYearAndADayAgo",
     [](const std::string &lm) { return formatHTTPDate(parseHTTPDate(utf8(lm)) - 366 * day).toStdString(); },
     [](time_t &kept) { kept -= 366 * day; }, false, false},
    {"DateThatDoesNotParse", [](const std::string &) { return std::string("yesterday"); }, {}, false, false},
    {"AfterTheClearing", [](const std::string &lm) { return lm; }, {}, true, false},
};

// Pairs each path with each row: two paths and six rows make twelve tests, so the icon and the
// style sheet are held to the same rule.
class ConditionalCases : public StaticResources,
                         public ::testing::WithParamInterface<std::tuple<const char *, conditionalCase>> {};

TEST_P(ConditionalCases, NotModifiedOnlyForARecentDateNotBeforeTheKeptTime) {
    const std::string path = std::get<0>(GetParam());
    const conditionalCase &c = std::get<1>(GetParam());
    const bool icon = path == "/favicon.ico";

    // A conditional request before any full reply gets the full reply.
    const reply first = get(path, "If-Modified-Since: " + formatHTTPDate(0).toStdString() + "\r\n");
    // The second request is built from this date, so going on without it would be pointless.
    ASSERT_NE(first.header("Last-Modified"), "<none>") << first.all;
    if (c.afterFirst) {
        config::resourceLock guard(globalConfig());
        // Passes the kept time by reference, so the row changes the very value the server compares
        // with. The lock is held for the change and released before the second request.
        c.afterFirst(icon ? globalConfig().faviconTime : globalConfig().adminCSSTime);
    }
    if (c.clear)
        globalConfig().clearPageResourceCache();
    // After a clearing even the exact date from the first reply gets the full body, as nothing is
    // kept to compare it with.
    const reply second = get(path, "If-Modified-Since: " + c.ims(first.header("Last-Modified")) + "\r\n");
    if (c.notModified)
        EXPECT_EQ(second.all, notModified);
    else
        EXPECT_EQ(second.body, first.body);
}

INSTANTIATE_TEST_SUITE_P(Requests, ConditionalCases,
                         ::testing::Combine(::testing::Values("/favicon.ico", "/index.css"),
                                            ::testing::ValuesIn(conditionalCases)),
                         [](const auto &info) {
                             // The path itself can't go into a test name because of its slash and
                             // dot. It is compared as std::string, since comparing two char
                             // pointers would compare addresses.
                             return std::string(std::get<0>(info.param) == std::string("/favicon.ico")
                                                    ? "Favicon"
                                                    : "Css") +
                                    std::get<1>(info.param).name;
                         });

} // namespace
