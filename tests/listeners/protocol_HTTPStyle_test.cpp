// The HTTP-style request core over loopback: header lines, request-line and query parsing, accepted
// encodings, the POST body by Content-Length, the failure texts, time-outs and the one reply-and-close.
#include "listeners/protocol_HTTPStyle.h"

#include "config/config.h"
#include "foundation/bandWidth.h"
#include "listeners/listenerTestKit.h"
#include "service/loopbackPair.h"
#include "service/preLoginLog.h"
#include "sources/protocolTestKit.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

using namespace protocolTestKit;
using uniString::utf8;

// Drives protocol_HTTPStyle through a loopback socket pair: the request line goes to the
// constructor, while header lines and body are written to the far end. A sliceDriver then runs the
// handler until it is done or has failed. Outcomes are judged by the parsed request, read through
// the access class below, by the driver's error text, by bytes reaching the far end, by the
// bandwidth counter or by captured debug lines. A table covers parsing and refusals, and separate
// tests cover line limits, split input, time-outs, byte counting and masking. Options live in one
// global configuration, so the fixture clears them after each test.
class protocol_HTTPStyleTestAccess {
public:
    // Hands out a reference into the handler, not a copy, so it must not be used once the handler
    // is gone.
    static const protocol_HTTPStyle::HTTPRequestInfo &request(const protocol_HTTPStyle *p) {
        return p->m_request;
    }
    static const utf8 &userAgent(const protocol_HTTPStyle *p) { return p->m_userAgent; }
};

namespace {

// Only the length of this reply matters here: the bandwidth test expects exactly these 52 bytes
// (32 for the status line, 18 for the Connection line, 2 for the blank line) to be counted.
const std::string forbidden = "HTTP/1.1 403 Service Forbidden\r\nConnection:close\r\n\r\n";
// Starts each non-empty error text and each debug line expected below. The handlers get the same
// address for both address arguments, so these tests don't show which of the two is printed.
const std::string prefix = "[DST 127.0.0.1] ";

using strMap = std::map<std::string, std::string>;

// Turns handler maps into std::string maps so they can be compared with the literals in the table.
strMap plainMap(const std::map<utf8, utf8> &m) {
    strMap out;
    for (const auto &[k, v] : m)
        out[plain(k)] = plain(v);
    return out;
}

using listenerTestKit::readAll;

class HTTPStyleTest : public ::testing::Test {
protected:
    // Without this, an option such as autodumptime or maxheaderlinecount would carry over into
    // whichever test runs next.
    void TearDown() override { globalConfig().clearAll(); }

    // The handler takes the near end; the peer stays with the test.
    sliceDriver start(const std::string &requestLine) {
        // Matches only at position 0 and needs the blank after POST. The handler takes this flag
        // separately from the request line, so the two have to agree.
        const bool isPost = requestLine.rfind("POST ", 0) == 0;
        auto *p = new protocol_HTTPStyle(pair.near, utf8("127.0.0.1"), utf8("127.0.0.1"), 40000, requestLine,
                                         microServer::ALLOW_PAGES, isPost);
        // The handler has the descriptor now; clearing the pair's copy keeps one descriptor from
        // having two owners. It also means start() can be used only once per test.
        pair.near = -1;
        return sliceDriver(p);
    }
    static const protocol_HTTPStyle::HTTPRequestInfo &req(const sliceDriver &d) {
        return protocol_HTTPStyleTestAccess::request(d.as<protocol_HTTPStyle>());
    }

    loopbackPair pair;
};

// Rows are filled by position, so the field order is part of the table. A row may stop early: the
// defaults then count as expectations, for instance that query and headers are empty. When error
// is set, the fields after it are not looked at.
struct Case {
    const char *name = "";
    std::string requestLine{};
    std::string rest{};  // header lines (and body) the peer sends
    std::string error{}; // after the prefix; empty: the request is parsed and answered
    std::string url{};
    std::string protocol{}, protocolName{}, protocolVersion{};
    strMap query{};
    strMap headers{};
    std::string content{};
    // Bits, as the rows show: gzip gives 1, deflate gives 2, both together give 3, and an
    // unrecognised token gives 0.
    int acceptEncoding = 0;
};

// In the first row %20 in the path becomes a blank while + stays, the empty piece between && is
// dropped, y gets an empty value, the second x replaces the first, and p%61ss decodes to pass.
// BadLineReportedAfterHeader fixes an order: its request line is bad too, yet the header error is
// the one reported. For PostBodyByLength the 12 bytes are 5 + 2 + 5, so the line break inside the
// body counts. A body length of 65537 is one past the limit of 65536.
const Case cases[] = {
    {"PathAndQueryDecoded",
     "GET /a%20b+c?x=1&&y&x=2&p%61ss=a+b HTTP/1.1",
     "Host: h\r\n\r\n",
     "",
     "/a b+c",
     "HTTP/1.1",
     "HTTP",
     "1.1",
     {{"x", "2"}, {"y", ""}, {"pass", "a+b"}},
     {{"host", "h"}}},
    {"TwoTokensMeanHttp10", "GET /", "\r\n", "", "/", "HTTP/1.0", "HTTP", "1.0"},
    {"SpaceRunsSeparateTabsDoNot", "GET   /\tx    ICY/1", "\r\n", "", "/\tx", "ICY/1", "ICY", "1"},
    {"OneToken", "GET", "\r\n", "Badly formed HTTP request [GET]"},
    {"FourTokens", "GET / HTTP/1.0 extra", "\r\n", "Badly formed HTTP request [GET / HTTP/1.0 extra]"},
    {"ProtocolWithoutSlash", "GET / HTTP1.0", "\r\n", "Badly formed HTTP request [GET / HTTP1.0]"},
    {"BadLineHidesPasswords", "GET /x?pass=s1&password=s2&a=1 HTTP/1.0 x", "\r\n",
     "Badly formed HTTP request [GET /x?pass=*****&password=*****&a=1 HTTP/1.0 x]"},
    {"BadLineReportedAfterHeader", "GET", "A: 1\r\n:oops\r\n\r\n",
     "Connection rejected. Bad HTTP header string [:oops]"},
    {"KeysFoldToLowerCaseLaterWins",
     "GET / HTTP/1.0",
     "User-Agent: One\r\nuser-AGENT: \t Two  \r\n\r\n",
     "",
     "/",
     "HTTP/1.0",
     "HTTP",
     "1.0",
     {},
     {{"user-agent", "Two"}}},
    {"ContinuationJoinsWithoutSeparator",
     "GET / HTTP/1.0",
     "X-A: one\r\n  two \r\n\r\n",
     "",
     "/",
     "HTTP/1.0",
     "HTTP",
     "1.0",
     {},
     {{"x-a", "onetwo"}}},
    {"FirstLineWithoutColonIsKeyAndValue",
     "GET / HTTP/1.0",
     "Lonely Line\r\n\r\n",
     "",
     "/",
     "HTTP/1.0",
     "HTTP",
     "1.0",
     {},
     {{"lonely line", "Lonely Line"}}},
    {"EmptyKey", "GET / HTTP/1.0", ": value\r\n\r\n",
     "Connection rejected. Bad HTTP header string [: value]"},
    {"GzipAndDeflate",
     "GET / HTTP/1.0",
     "Accept-Encoding: gzip, deflate\r\n\r\n",
     "",
     "/",
     "HTTP/1.0",
     "HTTP",
     "1.0",
     {},
     {{"accept-encoding", "gzip, deflate"}},
     "",
     3},
    {"DeflateAlone",
     "GET / HTTP/1.0",
     "Accept-Encoding: deflate\r\n\r\n",
     "",
     "/",
     "HTTP/1.0",
     "HTTP",
     "1.0",
     {},
     {{"accept-encoding", "deflate"}},
     "",
     2},
    {"UpperCaseGzipIsNothing",
     "GET / HTTP/1.0",
     "Accept-Encoding: GZIP\r\n\r\n",
     "",
     "/",
     "HTTP/1.0",
     "HTTP",
     "1.0",
     {},
     {{"accept-encoding", "GZIP"}},
     "",
     0},
    {"QValueIsNothing",
     "GET / HTTP/1.0",
     "Accept-Encoding: gzip;q=1.0\r\n\r\n",
     "",
     "/",
     "HTTP/1.0",
     "HTTP",
     "1.0",
     {},
     {{"accept-encoding", "gzip;q=1.0"}},
     "",
     0},
    {"GzipBetweenEmptyPieces",
     "GET / HTTP/1.0",
     "Accept-Encoding: ,, gzip ,,\r\n\r\n",
     "",
     "/",
     "HTTP/1.0",
     "HTTP",
     "1.0",
     {},
     {{"accept-encoding", ",, gzip ,,"}},
     "",
     1},
    {"PostBodyByLength",
     "POST /p HTTP/1.1",
     "Content-Length: 12\r\n\r\nhello\r\nworld",
     "",
     "/p",
     "HTTP/1.1",
     "HTTP",
     "1.1",
     {},
     {{"content-length", "12"}},
     "hello\r\nworld"},
    {"PostWithoutLengthHasNoBody",
     "POST /p HTTP/1.1",
     "A: 1\r\n\r\n",
     "",
     "/p",
     "HTTP/1.1",
     "HTTP",
     "1.1",
     {},
     {{"a", "1"}},
     ""},
    {"PostLineWithoutColonIsNoContinuation",
     "POST /p HTTP/1.1",
     "A: 1\r\nOdd\r\n\r\n",
     "",
     "/p",
     "HTTP/1.1",
     "HTTP",
     "1.1",
     {},
     {{"a", "1"}, {"odd", "Odd"}},
     ""},
    // A line beginning with a blank continues the field above it, with or without a colon: never a field
    // of its own, so it cannot frame a body.
    {"PostFoldedLengthIsNoLength",
     "POST /p HTTP/1.1",
     "X-A: 1\r\n Content-Length: 3\r\n\r\nabc",
     "",
     "/p",
     "HTTP/1.1",
     "HTTP",
     "1.1",
     {},
     {{"x-a", "1Content-Length: 3"}},
     ""},
    {"FoldedLineWithAColonContinuesTheFieldAbove",
     "GET / HTTP/1.0",
     "Icy-MetaData: 1\r\n\tX-B: 2\r\n\r\n",
     "",
     "/",
     "HTTP/1.0",
     "HTTP",
     "1.0",
     {},
     {{"icy-metadata", "1X-B: 2"}},
     ""},
    {"FoldedFirstLineRefused", "GET / HTTP/1.0", " Host: h\r\n\r\n",
     "Connection rejected. Bad HTTP header string [Host: h]"},
    {"PostBlankOfSpacesEndsWithoutBody",
     "POST /p HTTP/1.1",
     "Content-Length: 3\r\n  \r\nabc",
     "",
     "/p",
     "HTTP/1.1",
     "HTTP",
     "1.1",
     {},
     {{"content-length", "3"}},
     ""},
    {"PostBodyTooLarge", "POST /p HTTP/1.1", "Content-Length: 65537\r\n\r\n",
     "Request body too large - exceeds 65536 bytes"},
    {"PostBadLength", "POST /p HTTP/1.1", "Content-Length: 12x\r\n\r\n",
     "Bad Content-Length in request [12x]"},
    {"PostNegativeLength", "POST /p HTTP/1.1", "Content-Length: -1\r\n\r\n",
     "Bad Content-Length in request [-1]"},
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name on a failure
// instead of a dump of the struct's bytes.
void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

class HTTPStyleCases : public HTTPStyleTest, public ::testing::WithParamInterface<Case> {};

TEST_P(HTTPStyleCases, ParsesOrRefusesWithExactTexts) {
    const Case &c = GetParam();
    sliceDriver d = start(c.requestLine);
    // The far end stays open after this write, so the handler has to finish from the bytes
    // themselves and not from a peer close.
    pair.writeFar(c.rest);
    d.runToEnd();
    if (!c.error.empty()) {
        EXPECT_TRUE(d.failed);
        EXPECT_EQ(d.error, prefix + c.error);
        EXPECT_EQ(readAll(pair.far), ""); // refused without a reply
        return;
    }
    // Stops here on a failure, since the request fields checked below count only for a request
    // that was parsed.
    ASSERT_FALSE(d.failed) << d.error;
    ASSERT_TRUE(d.done);
    const auto &r = req(d);
    // The expected method is the text before the first blank, so "GET   /\tx    ICY/1" must give
    // GET despite the run of blanks.
    EXPECT_EQ(r.method, c.requestLine.substr(0, c.requestLine.find(' ')));
    EXPECT_EQ(plain(r.url), c.url);
    EXPECT_EQ(r.protocol, c.protocol);
    EXPECT_EQ(r.protocolName, c.protocolName);
    EXPECT_EQ(r.protocolVersion, c.protocolVersion);
    EXPECT_EQ(plainMap(r.queryParameters), c.query);
    EXPECT_EQ(plainMap(r.headers), c.headers);
    EXPECT_EQ(plain(r.content), c.content);
    EXPECT_EQ(r.acceptEncoding, c.acceptEncoding);
    // All reads through r come before this call, because r points into the handler that the driver
    // holds.
    d.end();
    // Every path here is a stream request, and a pages-only port takes no listener: closed without a reply.
    EXPECT_EQ(readAll(pair.far), "");
}

// Row names become test names, so each must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(Requests, HTTPStyleCases, ::testing::ValuesIn(cases),
                         [](const auto &info) { return std::string(info.param.name); });

// Builds distinctKeys times repeats lines plus the closing blank line: (2) gives K0 and K1 once
// each, (1, 3) gives K0 three times.
std::string headerLines(int distinctKeys, int repeats = 1) {
    std::string out;
    for (int i = 0; i < distinctKeys; ++i)
        for (int j = 0; j < repeats; ++j)
            out += "K" + std::to_string(i) + ": v\r\n";
    return out + "\r\n";
}

// Distinct keys and lines both count: a name sent again and again adds no key but is still a line.
TEST_F(HTTPStyleTest, HeaderLimitCountsDistinctKeysAndLinesBeforeEveryLine) {
    // An empty limit leaves the option unset, so the row runs on the default.
    struct Limit {
        std::string limit;
        std::string rest;
        bool refused;
    };
    // The count is checked before a line is taken, the closing blank line included. With a limit
    // of 3, two fields and the blank line pass, but after three fields the blank line itself is
    // refused. A limit of 0 refuses even a lone blank line, and by default 99 fields pass while
    // 100 do not.
    const Limit limits[] = {
        {"", headerLines(99), false},    {"", headerLines(100), true},    {"", headerLines(1, 99), false},
        {"", headerLines(1, 100), true}, {"", headerLines(1, 150), true}, {"3", headerLines(2), false},
        {"3", headerLines(3), true},     {"3", headerLines(1, 3), true},  {"0", "\r\n", true},
    };
    for (const Limit &l : limits) {
        // Drops the previous row's limit, so rows that rely on the default work wherever they
        // stand in the table.
        globalConfig().clearAll();
        // Each row's refusal is shown whole: the limit across connections is tested on its own.
        preLoginLog::forgetAll();
        if (!l.limit.empty())
            globalConfig().setOption(utf8("maxheaderlinecount"), utf8(l.limit));
        // Each row needs its own connection, as a handler uses up the near end it is given.
        loopbackPair p;
        sliceDriver d(new protocol_HTTPStyle(p.near, utf8("127.0.0.1"), utf8("127.0.0.1"), 1,
                                             "GET / HTTP/1.0", microServer::ALLOW_PAGES, false));
        p.near = -1;
        p.writeFar(l.rest);
        d.runToEnd();
        // Rows have no names, so the limit and the input size identify the one that failed.
        EXPECT_EQ(d.failed, l.refused) << l.limit << " " << l.rest.size();
        if (l.refused) {
            EXPECT_EQ(d.error, prefix + "Max HTTP header lines exceeded");
        }
    }
}

TEST_F(HTTPStyleTest, LineSplitAcrossWritesStaysOneLine) {
    sliceDriver d = start("GET / HTTP/1.0");
    // Steps once with nothing sent yet: lack of input must leave the handler waiting, not end it.
    ASSERT_TRUE(d.step());
    // The cuts fall inside a key, inside a value and between CR and LF, including the CR and LF of
    // the closing blank line.
    for (const std::string piece : {"Ho", "st: ab", "c\r", "\nUser-Agent: Mixed Case\r", "\n\r", "\n"}) {
        pair.writeFar(piece);
        // The last piece completes the blank line and may finish the request, so a false step is
        // accepted if the handler is done.
        ASSERT_TRUE(d.waitAndStep() || d.done) << d.error;
    }
    d.runToEnd();
    ASSERT_FALSE(d.failed) << d.error;
    EXPECT_EQ(plainMap(req(d).headers), (strMap{{"host", "abc"}, {"user-agent", "Mixed Case"}}));
    // The separate user agent copy is lower case, while the header map above keeps the value as
    // sent.
    EXPECT_EQ(plain(protocol_HTTPStyleTestAccess::userAgent(d.as<protocol_HTTPStyle>())), "mixed case");
}

TEST_F(HTTPStyleTest, SplitPostBodyArrivesWhole) {
    sliceDriver d = start("POST /x HTTP/1.1");
    ASSERT_TRUE(d.step());
    // The first 3 of 10 body bytes arrive in the same write as the headers; "lo" brings the total
    // to 5 and "world" to 10. The handler must not be done before that.
    pair.writeFar("Content-Length: 10\r\n\r\nhel");
    EXPECT_TRUE(d.waitAndStep());
    EXPECT_TRUE(d.waitAndStep());
    EXPECT_FALSE(d.done);
    pair.writeFar("lo");
    EXPECT_TRUE(d.waitAndStep());
    EXPECT_FALSE(d.done);
    pair.writeFar("world");
    d.runToEnd();
    ASSERT_FALSE(d.failed) << d.error;
    EXPECT_EQ(plain(req(d).content), "helloworld");
}

TEST_F(HTTPStyleTest, SilentOrStalledPeerIsClosedAfterTheInactivityTime) {
    globalConfig().setOption(utf8("autodumptime"), utf8("1"));
    // The second peer sends bytes but no line end, so a partly received line must not keep the
    // connection open either.
    for (const std::string sent : {"", "Host: half a line"}) {
        loopbackPair p;
        sliceDriver d(new protocol_HTTPStyle(p.near, utf8("127.0.0.1"), utf8("127.0.0.1"), 1,
                                             "GET / HTTP/1.0", microServer::ALLOW_PAGES, false));
        p.near = -1;
        p.writeFar(sent);
        // The far end is still open here, so the end has to come from the handler's own time-out.
        d.runToEnd();
        EXPECT_TRUE(d.failed);
        EXPECT_EQ(d.error, ""); // silent without microserverdebug
        EXPECT_EQ(readAll(p.far), "");
    }
}

TEST_F(HTTPStyleTest, ReplyIsCountedInFullAtTheCallEvenWhenThePeerLeaves) {
    // The counter is shared by the whole process, so only the difference from this starting value
    // is compared.
    const uint64_t before = bandWidth::getAmount(bandWidth::PUBLIC_WEB);
    sliceDriver d = start("GET / HTTP/1.0");
    pair.writeFar("User-Agent: ExampleRipper\r\n\r\n");
    // The peer is gone before the handler runs, so the count checked below cannot depend on
    // delivery.
    pair.resetFar();
    d.runToEnd();
    EXPECT_EQ(bandWidth::getAmount(bandWidth::PUBLIC_WEB) - before, forbidden.size());
}

TEST_F(HTTPStyleTest, DebugLinesHideCredentials) {
    // Capturing starts before the handler exists, so its first debug line is caught too.
    logCapture log;
    globalConfig().setOption(utf8("httpstyledebug"), utf8("1"));
    sliceDriver d = start("GET /x?Pass=s1&password=s2&a=1&tk=0123abcd&token=4567ef HTTP/1.0");
    // The credential sits on a folded line, so masking must cover the continuation as well as the
    // field it joins.
    pair.writeFar(
        "Authorization: Basic\r\n  c2VjcmV0\r\nReferer: http://h/admin.cgi?sid=1&pass=s3&tk=89ab\r\n\r\n");
    d.runToEnd();
    ASSERT_FALSE(d.failed) << d.error;
    // Masking touches only the log text; the stored header keeps its full value, joined without a
    // separator.
    EXPECT_EQ(plain(req(d).headers.at(utf8("authorization"))), "Basicc2VjcmV0");
    // Order counts: header fields are logged before the parts of the request line. Masked names
    // match in either case, so Pass is hidden but keeps its spelling, while sid and a stay
    // readable.
    const std::vector<std::string> expected = {
        prefix + "Appending HTTP header string to previous key [*****]",
        prefix + "HTTP Header [authorization:*****]",
        prefix + "HTTP Header [referer:http://h/admin.cgi?sid=1&pass=*****&tk=*****]",
        prefix + "HTTP Request [GET]",
        prefix + "HTTP Url [/x]",
        prefix + "HTTP Query [Pass=*****&password=*****&a=1&tk=*****&token=*****]",
        prefix + "HTTP Protocol [HTTP]",
        prefix + "HTTP Version [1.0]",
    };
    // Compares the whole list, so one extra DEBUG line, such as an unmasked one, fails the test.
    EXPECT_EQ(log.texts("DEBUG"), expected);
}

} // namespace
