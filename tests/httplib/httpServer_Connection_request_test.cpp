// Server connection request table: every request whole and byte by byte over loopback gives the same
// fields, or the same failure with no reply at all; framing read strictly, trailers kept apart from the
// head, and the limits on lines, header counts and bodies.
#include "httplib/serverTestKit.h"

#include "hostilePeerKit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace {

using namespace serverTestKit;

// The expected text is compared with lastError by plain equality, so these prefixes must match
// each state's full signature. Renaming a state or changing its parameter type breaks every case
// that uses its prefix. Errors met while reading a body or a chunk-size line carry no prefix,
// which is why those cases give the bare text.
const std::string lineSig =
    "trigger httpServer_Connection::readRequestLineState(const httpServer_Connection::message_t&) - ";
const std::string headerSig =
    "trigger httpServer_Connection::readHeaderLineState(const httpServer_Connection::message_t&) - ";
// This prefix also shows where a bad line was refused. After the "0" chunk a malformed field is
// reported from the trailers state, while the same fault in the head is reported under headerSig.
const std::string trailerSig =
    "trigger httpServer_Connection::readBodyChunkedTrailersState(const httpServer_Connection::message_t&) - ";

// Shared by the capture action and the tests that read it. It outlives each listener and
// connection, so a test must clear it before feeding a request, or entries of an earlier case are
// counted as its own. Holding the refPtr keeps an entry readable after its reply has gone out.
std::vector<refPtr<httpServer_RequestEntry>> answered;

// Installed as the default action, so it runs for any path that parses. Its fixed two-byte answer
// is what the tests expect back, with Content-Length:2, and the number of entries it stores tells
// how many requests got through.
bool capture(refPtr<httpServer_RequestEntry> entry) {
    answered.push_back(entry);
    entry->setResponse("ok", 2, "text/plain");
    return true;
}

// One row of the table. The error field picks the branch: with text in it only the failure is
// checked and the fields below it are never read; when it is empty those fields must match the
// parsed entry.
struct Case {
    const char *name;
    std::string request;
    bool closeAfter;   // the client ends its side after the request
    std::string error; // empty: the request is answered
    std::string method, uri, path, version, body;
    // Compared in full and in order, unlike the headers. Values are decoded, so "y=%41" gives "A";
    // a name without "=" gives an empty value, and a lone "?" gives no pair at all.
    std::vector<std::pair<std::string, std::string>> query;
    std::map<std::string, std::string> headers; // a subset that must be there
};

// Builds a request with exactly n header lines, X-0 up to X-(n-1), and the blank line that ends
// the head. With n = 100 the last is X-99, which the table looks up to prove that none was
// dropped; with n = 101 the count limit refuses the request.
std::string manyHeaders(int n) {
    std::string out = "GET /h HTTP/1.1\r\n";
    for (int i = 0; i < n; ++i)
        out += "X-" + std::to_string(i) + ": v\r\n";
    return out + "\r\n";
}

// Makes a row for a refused request. The error must not be empty, or the test would take the row
// for an answered request and compare it with blank fields.
Case fails(const char *name, const std::string &request, bool closeAfter, const std::string &error) {
    // The values are positional: five empty strings for method, uri, path, version and body, then
    // an empty query and empty headers. A field added to Case in the middle has to be added here
    // and in the answered rows too.
    Case c{name, request, closeAfter, error, "", "", "", "", "", {}, {}};
    return c;
}

// Limits are tested from both sides: a body of 65536 bytes passes and one of 71680 fails, a chunk
// of fff3 passes and fff4 fails, 100 headers pass and 101 fail. Change a default limit and both
// rows of its pair need changing. The NUL in the trailer row is joined on as a one-byte
// std::string, since a string literal converted to std::string would end at the NUL.
std::vector<Case> cases() {
    const std::string ok = "";
    return {
        {"query",
         "GET /a/b?x=1&y=%41 HTTP/1.1\r\n\r\n",
         false,
         ok,
         "GET",
         "/a/b?x=1&y=%41",
         "/a/b",
         "HTTP/1.1",
         "",
         {{"x", "1"}, {"y", "A"}},
         {}},
        {"absoluteTarget",
         "GET http://example.org:8000/p?q HTTP/1.1\r\n\r\n",
         false,
         ok,
         "GET",
         "http://example.org:8000/p?q",
         "/p",
         "HTTP/1.1",
         "",
         {{"q", ""}},
         {}},
        {"questionMarkAlone",
         "GET /x? HTTP/1.0\r\n\r\n",
         false,
         ok,
         "GET",
         "/x?",
         "/x",
         "HTTP/1.0",
         "",
         {},
         {}},
        {"pathNotDecoded",
         "POST /a%20b HTTP/1.1\r\n\r\n",
         false,
         ok,
         "POST",
         "/a%20b",
         "/a%20b",
         "HTTP/1.1",
         "",
         {},
         {}},
        {"headersTrimmedLastWins",
         "GET /h HTTP/1.1\r\nX-Name:   two words  \r\nHost: example.org\r\nx-name: again\r\n\r\n",
         false,
         ok,
         "GET",
         "/h",
         "/h",
         "HTTP/1.1",
         "",
         {},
         {{"x-name", "again"}, {"host", "example.org"}}},
        {"emptyHeaderValue",
         "GET /h HTTP/1.1\r\nX-Empty:\r\n\r\n",
         false,
         ok,
         "GET",
         "/h",
         "/h",
         "HTTP/1.1",
         "",
         {},
         {{"x-empty", ""}}},
        {"chunkedWithTrailer",
         "POST /c HTTP/1.1\r\nTransfer-Encoding: Chunked\r\n\r\n4\r\nWiki\r\n5;name=value\r\npedia\r\n0\r\n"
         "X-Trailer: Done\r\n\r\n",
         false,
         ok,
         "POST",
         "/c",
         "/c",
         "HTTP/1.1",
         "Wikipedia",
         {},
         {}},
        {"chunkSizeWithLeadingZerosAndBlanks",
         "POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n005 ;x=1\r\nhello\r\n0\r\n\r\n",
         false,
         ok,
         "POST",
         "/c",
         "/c",
         "HTTP/1.1",
         "hello",
         {},
         {}},
        {"chunkedThenClientEndsItsSide",
         "POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nWiki\r\n0\r\n\r\n",
         true,
         ok,
         "POST",
         "/c",
         "/c",
         "HTTP/1.1",
         "Wiki",
         {},
         {}},
        {"identityTransferEncoding",
         "POST /i HTTP/1.1\r\nTransfer-Encoding: IDENTITY\r\nContent-Length: 3\r\n\r\nabc",
         false,
         ok,
         "POST",
         "/i",
         "/i",
         "HTTP/1.1",
         "abc",
         {},
         {}},
        {"lengthFiveEightArrive",
         "POST /l HTTP/1.1\r\nContent-Length: 5\r\n\r\n12345678",
         false,
         ok,
         "POST",
         "/l",
         "/l",
         "HTTP/1.1",
         "12345",
         {},
         {}},
        {"noLengthNoBody", "POST /n HTTP/1.1\r\n\r\n", false, ok, "POST", "/n", "/n", "HTTP/1.1", "", {}, {}},
        {"bodyAtTheLimit",
         "POST /b HTTP/1.1\r\nContent-Length: 65536\r\n\r\n" + std::string(65536, 'b'),
         false,
         ok,
         "POST",
         "/b",
         "/b",
         "HTTP/1.1",
         std::string(65536, 'b'),
         {},
         {}},
        // Every byte from the first size line on counts: "fff3", its CR LF, the data and its CR LF, "0", its
        // CR LF and the blank line make 65536.
        {"chunkedBodyAtTheLimit",
         "POST /b HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nfff3\r\n" + std::string(0xfff3, 'b') +
             "\r\n0\r\n\r\n",
         false,
         ok,
         "POST",
         "/b",
         "/b",
         "HTTP/1.1",
         std::string(0xfff3, 'b'),
         {},
         {}},
        {"chunkExtensionsWithBlanksAndAQuotedValue",
         "POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3 ; a = \"x; y\\\"\" "
         ";b;c=d\r\nabc\r\n0\r\n\r\n",
         false,
         ok,
         "POST",
         "/c",
         "/c",
         "HTTP/1.1",
         "abc",
         {},
         {}},
        // The exact head a relay of ours sends: one field name has spaces inside.
        {"relayHead",
         "GET /relayed HTTP/1.1\r\nHost:127.0.0.1\r\nUser-Agent:Quorvane VELD Relay\r\n"
         "Meridax transport type:TCP\r\nAccept:*/*\r\nicy-metadata:1\r\n\r\n",
         false,
         ok,
         "GET",
         "/relayed",
         "/relayed",
         "HTTP/1.1",
         "",
         {},
         {{"meridax transport type", "TCP"}, {"icy-metadata", "1"}}},
        {"connectionLinesJoined",
         "GET /h HTTP/1.1\r\nConnection: TE\r\nconnection: x\r\n\r\n",
         false,
         ok,
         "GET",
         "/h",
         "/h",
         "HTTP/1.1",
         "",
         {},
         {{"connection", "TE, x"}}},
        {"hundredHeaders",
         manyHeaders(100),
         false,
         ok,
         "GET",
         "/h",
         "/h",
         "HTTP/1.1",
         "",
         {},
         {{"x-99", "v"}}},

        fails("oneSpaceOnly", "GET /x\r\n\r\n", false, lineSig + "Badly formed http request"),
        fails("emptyTarget", "GET  HTTP/1.1\r\n\r\n", false,
              lineSig + "Badly formed http request. Request URI empty"),
        fails("noScheme", "GET example.org/x HTTP/1.1\r\n\r\n", false,
              lineSig + "Badly formed http request. Absolute URI missing protocol specifier."),
        fails("noHost", "GET http:// HTTP/1.1\r\n\r\n", false,
              lineSig + "Badly formed http request. URI has no host after protocol specifier"),
        fails("noPath", "GET http://example.org:8000 HTTP/1.1\r\n\r\n", false,
              lineSig + "Badly formed http request. There is no path."),
        fails("closedInRequestLine", "GET /a HT", true, lineSig + "Premature end of stream"),
        // A request line is a token, the target and a version, and nothing else.
        fails("wordAfterTheVersion", "GET /1 HTTP/1.1 x\r\n\r\n", false,
              lineSig + "Badly formed http request"),
        fails("twoSpacesBeforeTheVersion", "GET /1  HTTP/1.1\r\n\r\n", false,
              lineSig + "Badly formed http request"),
        fails("lowerCaseVersion", "GET /1 http/1.1\r\n\r\n", false, lineSig + "Badly formed http request"),
        fails("versionWithoutItsMinor", "GET /1 HTTP/1\r\n\r\n", false,
              lineSig + "Badly formed http request"),
        fails("versionOfTwoDigits", "GET /1 HTTP/1.10\r\n\r\n", false, lineSig + "Badly formed http request"),
        fails("methodNotAToken", "G(T /1 HTTP/1.1\r\n\r\n", false, lineSig + "Badly formed http request"),
        fails("methodWithAHighByte", "GE\x80T /1 HTTP/1.1\r\n\r\n", false,
              lineSig + "Badly formed http request"),
        fails("emptyMethod", " /1 HTTP/1.1\r\n\r\n", false, lineSig + "Badly formed http request"),
        // A field name is a token up to its colon.
        fails("emptyFieldName", "GET /h HTTP/1.1\r\n: v\r\n\r\n", false,
              headerSig + "Badly formed http request"),
        fails("fieldNameNotAToken", "GET /h HTTP/1.1\r\nX(Y): v\r\n\r\n", false,
              headerSig + "Badly formed http request"),
        fails("twoSpacesInAFieldName", "GET /h HTTP/1.1\r\nX  Y: v\r\n\r\n", false,
              headerSig + "Badly formed http request"),
        fails("blankBeforeTheColon", "POST /h HTTP/1.1\r\nContent-Length : 5\r\n\r\nhello", false,
              headerSig + "Badly formed http request"),
        fails("fieldNameWithAHighByte", "GET /h HTTP/1.1\r\nX-\xc3\xa9: v\r\n\r\n", false,
              headerSig + "Badly formed http request"),
        fails("trailerNameNotAToken",
              "POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX@Y: 1\r\n\r\n", false,
              trailerSig + "Badly formed http request"),
        // A chunk-size line as its grammar says: blanks only before a ";", extensions name=token or quoted.
        fails("chunkSizeThenABlank",
              "POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3 \r\nabc\r\n0\r\n\r\n", false,
              "Badly formed http request"),
        fails("chunkExtensionOfTwoWords",
              "POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3;a b\"\r\nabc\r\n0\r\n\r\n", false,
              "Badly formed http request"),
        fails("chunkExtensionQuoteNotClosed",
              "POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3;a=\"b\r\nabc\r\n0\r\n\r\n", false,
              "Badly formed http request"),
        fails("chunkExtensionWithoutAName",
              "POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3;=b\r\nabc\r\n0\r\n\r\n", false,
              "Badly formed http request"),
        fails("chunkExtensionWithoutItsValue",
              "POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3;a=\r\nabc\r\n0\r\n\r\n", false,
              "Badly formed http request"),
        fails("chunkExtensionThenABlank",
              "POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3;a=b \r\nabc\r\n0\r\n\r\n", false,
              "Badly formed http request"),
        fails("headerWithoutColon", "GET /h HTTP/1.1\r\nNoColonHere\r\n\r\n", false,
              headerSig + "Badly formed http request"),
        fails("unsupportedCoding", "POST /u HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", false,
              headerSig + "Unsupported transfer encoding (gzip, chunked)"),
        fails("lengthFiveThenClose", "POST /l HTTP/1.1\r\nContent-Length: 5\r\n\r\n123", true,
              "Premature socket close"),
        fails("negativeLength", "POST /l HTTP/1.1\r\nContent-Length: -1\r\n\r\n", false,
              "Badly formed http request"),
        fails("signedLength", "POST /l HTTP/1.1\r\nContent-Length: +5\r\n\r\n12345", false,
              "Badly formed http request"),
        fails("negativeChunk",
              "POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n-4\r\nWiki\r\n0\r\n\r\n", false,
              "Badly formed http request"),
        fails("hugeChunk",
              "POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nffffffffffffffff\r\nWiki\r\n", false,
              "Request body too large"),
        fails("chunksOverTheLimit",
              "POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n8000\r\n" + std::string(0x8000, 'c') +
                  "\r\n8001\r\n",
              false, "Request body too large"),
        fails("chunkedBodyOneOverTheLimit",
              "POST /b HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nfff4\r\n" + std::string(0xfff4, 'b') +
                  "\r\n0\r\n\r\n",
              false, "Request body too large"),
        fails("closedInChunk", "POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nWi", true,
              "Premature end of stream"),
        // Framing read strictly: what a proxy in front may read another way is refused.
        fails("chunkNotFollowedByCrLf",
              "POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhelloXX0\r\n\r\n", false,
              "Badly formed http request"),
        fails("bareLfInAChunkSizeLine",
              "POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\n\r\nhello\r\n0\r\n\r\n", false,
              "Badly formed http request"),
        fails("controlByteInAChunkExtension",
              "POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5;a\x01\r\nhello\r\n0\r\n\r\n", false,
              "Badly formed http request"),
        fails("bareLfInAHeaderLine", "POST / HTTP/1.1\r\nX-A: 1\nContent-Length: 5\r\n\r\nhello", false,
              headerSig + "Badly formed http request"),
        fails("loneLfInTheRequestLine", "GET /a HTTP/1.1\nHost: x\r\n\r\n", false,
              lineSig + "Badly formed http request"),
        fails("bareCrInTheRequestLine", "GET /a\rb HTTP/1.1\r\n\r\n", false,
              lineSig + "Badly formed http request"),
        fails("nulInATrailerLine",
              "POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX-A: a" + std::string(1, '\0') +
                  "\r\n\r\n",
              false, trailerSig + "Badly formed http request"),
        fails("twoDifferentLengths",
              "POST / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello!", false,
              headerSig + "Badly formed http request"),
        // A proxy in front routes by the first Host, or reads a folded line as part of the field above it.
        fails("twoDifferentHosts", "GET /a HTTP/1.1\r\nHost: good.example\r\nHost: evil.example\r\n\r\n",
              false, headerSig + "Badly formed http request"),
        fails("foldedHostLine",
              "GET /a HTTP/1.1\r\nHost: good.example\r\nX-A: 1\r\n Host: evil.example\r\n\r\n", false,
              headerSig + "Badly formed http request"),
        fails("foldedTrailerLine",
              "POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX-A: 1\r\n\tX-B: 2\r\n\r\n", false,
              trailerSig + "Badly formed http request"),
        fails("trailerWithoutColon",
              "POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nbad trailer\r\n\r\n", false,
              trailerSig + "Badly formed http request"),
        fails("lineOver8KiB", "GET /" + std::string(9000, 'a') + " HTTP/1.1\r\n\r\n", false,
              lineSig + "Request line or header too long"),
        fails(
            "headOver64KiB",
            "GET /h HTTP/1.1\r\n" +
                [] {
                    std::string h;
                    // Each line is 5 + 8000 + 2 = 8007 bytes, short enough to pass the limit on a
                    // single line. Eight of them and the 17-byte request line make 64073 bytes,
                    // still under 65536; the ninth brings the head to 72080. Both limits report
                    // the same text, so the lines must stay short for this row to test the sum.
                    for (int i = 0; i < 9; ++i)
                        h += "X-" + std::to_string(i) + ": " + std::string(8000, 'v') + "\r\n";
                    return h;
                }() +
                "\r\n",
            false, headerSig + "Request line or header too long"),
        fails("hundredAndOneHeaders", manyHeaders(101), false, headerSig + "Too many header lines"),
        fails("body70KiB", "POST /b HTTP/1.1\r\nContent-Length: 71680\r\n\r\n" + std::string(71680, 'b'),
              false, "Request body too large"),
    };
}

// The parameter says how the bytes arrive: false sends the request whole, true one byte at a time.
// Both runs use the same expectations, so where a receive happens to cut the request must not
// change the outcome.
class RequestTable : public ::testing::TestWithParam<bool> {};

// Each row gets its own listener and connection, so a failed row leaves nothing behind for the
// next. Most mismatches are recorded and the loop goes on, which lets one run report several bad
// rows.
TEST_P(RequestTable, EachRequestGivesItsFieldsOrItsFailureWithoutAReply) {
    const bool bytewise = GetParam();
    for (const Case &c : cases()) {
        SCOPED_TRACE(c.name);
        answered.clear();
        httpServer_SocketListener listener(loopbackAny, {}, {});
        // The tag has to come back in the entry's actionTag; a value other than zero makes a lost
        // tag show.
        listener.actions.setDefaultCallbackAction(&capture, 7);
        connectionRig rig(listener);
        rig.feed(bytewise ? byteByByte(c.request) : whole(c.request));
        // The end of the stream must follow the last byte fed. Cut inside a line, a length or a
        // chunk it is an error, but after a complete chunked body the request is still answered,
        // as only the client's sending side has ended.
        if (c.closeAfter)
            rig.closeClientWrites();
        rig.settle();
        if (!c.error.empty()) {
            // The row is given up here without a fatal assertion, because that would leave the
            // test function and skip the remaining rows.
            if (!rig.runUntil([&] { return rig.finished(); })) {
                ADD_FAILURE() << "still open: " << rig.connection->lastError;
                continue;
            }
            EXPECT_EQ(rig.connection->lastError, c.error);
            EXPECT_TRUE(answered.empty());
            // A malformed request gets no error status: the client sees only the close. This
            // differs from an unsupported version, which is answered with 505.
            EXPECT_EQ(rig.received(), "");
            // A finished connection has given up its socket and holds -1 in its place.
            EXPECT_EQ(rig.connection->connectionSocket, -1);
            continue;
        }
        // Guards the index below and also catches a request counted twice. With Content-Length 5
        // and "12345678" sent, "678" is left over as the start of another request line; it has no
        // CR LF, so it must not produce a second entry.
        if (answered.size() != 1u) {
            ADD_FAILURE() << "not answered: " << rig.connection->lastError;
            continue;
        }
        const httpServer_RequestEntry &rq = *answered[0];
        EXPECT_EQ(rq.method, c.method);
        EXPECT_EQ(rq.uri, c.uri);
        EXPECT_EQ(rq.path, c.path);
        EXPECT_EQ(rq.httpVersion, c.version);
        EXPECT_EQ(rq.body, c.body);
        EXPECT_EQ(rq.actionTag, 7);
        EXPECT_EQ(rq.remoteAddress, "127.0.0.1");
        // The system picks the client's port, so all that can be checked is that one was recorded.
        EXPECT_GT(rq.remotePort, 0);
        // Fatal, unlike the checks before it, because the loop below indexes both lists by the
        // expected size. A mismatch ends the test for the rows that follow as well.
        ASSERT_EQ(rq.query.size(), c.query.size());
        for (std::size_t i = 0; i < c.query.size(); ++i) {
            EXPECT_EQ(rq.query[i].name.toStdString(), c.query[i].first);
            EXPECT_EQ(rq.query[i].value.toStdString(), c.query[i].second);
        }
        for (const auto &[key, value] : c.headers) {
            // Asked before the value is read, since getHeader gives an empty string for an absent
            // header. Without this the row with an empty X-Empty would pass even if the header had
            // been lost.
            ASSERT_TRUE(rq.hasHeader(key)) << key;
            EXPECT_EQ(rq.getHeader(key), value);
        }
        // This matters for the chunked row that sends X-Trailer after its last chunk: the field
        // must not turn up among the head's headers.
        EXPECT_FALSE(rq.hasHeader("x-trailer"));
        // The whole output is compared, so a second reply or stray bytes would fail too. The
        // status line says HTTP/1.1 even for the row that asks with HTTP/1.0.
        EXPECT_EQ(rig.received(), "HTTP/1.1 200 OK\r\nContent-Type:text/plain\r\nContent-Length:2\r\n\r\nok");
    }
}

INSTANTIATE_TEST_SUITE_P(WholeAndByteByByte, RequestTable, ::testing::Bool(),
                         [](const auto &info) { return info.param ? "ByteByByte" : "Whole"; });

// A trailer changes nothing the head said, and carries no field that frames, routes or authenticates.
TEST(ServerConnection, TrailersStayApartFromTheHead) {
    // Hides the table's Case inside this test. The trailers must match completely, so a forbidden
    // field that slipped in would show, while the headers are only a subset.
    struct Case {
        const char *name;
        std::string request;
        std::map<std::string, std::string> headers;  // a subset that must be there
        std::map<std::string, std::string> trailers; // exactly these
        std::vector<std::string> absent;             // header keys that must not be there
    } cases[] = {
        {"plainTrailer",
         "POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nWiki\r\n0\r\nX-Trailer: Done\r\n\r\n",
         {},
         {{"x-trailer", "Done"}},
         {"x-trailer"}},
        {"hostAuthorizationAndLength",
         "POST /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n"
         "Host: evil.example\r\nAuthorization: Basic ZXZpbDpldmls\r\nContent-Length: 99\r\n"
         "X-Checksum: 1\r\n\r\n",
         {{"host", "x"}, {"transfer-encoding", "chunked"}},
         {{"x-checksum", "1"}},
         {"authorization", "content-length", "x-checksum"}},
    };
    for (const bool bytewise : {false, true})
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.name) + (bytewise ? " byte by byte" : " whole"));
            answered.clear();
            httpServer_SocketListener listener(loopbackAny, {}, {});
            listener.actions.setDefaultCallbackAction(&capture, 0);
            connectionRig rig(listener);
            rig.feed(bytewise ? byteByByte(c.request) : whole(c.request));
            // The action has already run by the time feed returns, once the blank line after the
            // trailers is parsed. The check is fatal because the entry is indexed next.
            ASSERT_EQ(answered.size(), 1u) << rig.connection->lastError;
            const httpServer_RequestEntry &rq = *answered[0];
            for (const auto &[key, value] : c.headers)
                EXPECT_EQ(rq.getHeader(key), value) << key;
            // In the second row four trailer fields arrive and only x-checksum may remain: Host,
            // Authorization and Content-Length are dropped, not stored here and not merged into
            // the head. The head's host therefore stays "x".
            EXPECT_EQ(rq.trailers, c.trailers);
            for (const std::string &key : c.absent)
                EXPECT_FALSE(rq.hasHeader(key)) << key;
        }
}

// The constructor itself refuses the socket by throwing, so no connection object comes into being
// and its own destructor does not run.
TEST(ServerConnection, InvalidSocketIsALogicErrorAndLeavesNothingToClose) {
    httpServer_SocketListener listener(loopbackAny, {}, {});
    try {
        connection_t c(&httpServer_Connection::startState, -1, listener);
        // Without this the test would pass when nothing is thrown. An exception that is not a
        // logic_error is not caught here and fails the test as well.
        FAIL() << "no exception";
    } catch (const std::logic_error &e) {
        EXPECT_STREQ(e.what(), "httpServer_Connection::httpServer_Connection(socketOps::tSOCKET, "
                               "httpServer_SocketListener&) - Attempt to set nonblocking on invalid socket");
    }
}

// Names are stored in lower case and looked up exactly as given, so a caller must ask for "host",
// never "Host". An absent header reads as an empty string, and only hasHeader tells it from one
// sent empty.
TEST(ServerConnection, HeaderKeysAreLowerCaseAndAbsentHeadersEmpty) {
    answered.clear();
    httpServer_SocketListener listener(loopbackAny, {}, {});
    listener.actions.setDefaultCallbackAction(&capture, 0);
    connectionRig rig(listener);
    rig.feed(whole("GET / HTTP/1.1\r\nHost: example.org\r\n\r\n"));
    ASSERT_EQ(answered.size(), 1u);
    EXPECT_FALSE(answered[0]->hasHeader("Host"));
    EXPECT_TRUE(answered[0]->hasHeader("host"));
    EXPECT_EQ(answered[0]->getHeader("user-agent"), "");
}

} // namespace

// ---- a hostile client: many pieces, each within its own bound, their sum far beyond -----------------------

namespace {

using namespace serverTestKit;

using hostilePeerKit::peakResidentKiB;

// A body made of one valid piece repeated. No last chunk is ever sent, so the request cannot
// complete and only a limit can end it.
struct hostileBody {
    const char *name;
    std::string piece; // after the head, again and again
    int times;
};

// Found by GoogleTest when it prints the parameter; without it the report would show the raw bytes
// of the struct.
void PrintTo(const hostileBody &c, std::ostream *os) { *os << c.name; }

class HostileBodies : public ::testing::TestWithParam<hostileBody> {};

// Every piece is a well-formed chunk that adds one byte of data, so judging pieces one at a time
// would never stop the peer. The body limit has to count the size lines and line ends as well, and
// the connection must close without having stored much more than that limit.
TEST_P(HostileBodies, ChunkedBodyClosesPastTheBoundHoldingLittle) {
    const hostileBody &hb = GetParam();
    httpServer_SocketListener listener(loopbackAny, {}, {});
    listener.actions.setDefaultTextAction("text/plain", "x");
    connectionRig rig(listener);
    const std::string head = "POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
    // Taken before the body is sent. A peak only rises, so the later difference is what this case
    // added to it.
    const long rssBefore = peakResidentKiB();
    std::size_t held = 0;
    rig.feed(whole(head));
    for (int i = 0; i < hb.times && !rig.finished(); ++i) {
        // The connection may close while a piece is being sent, so a failed send ends the loop and
        // is not a failure in itself. The checks after the loop decide.
        if (!sendAll(rig.pair.client, hb.piece))
            break;
        // The connection works through each piece before the next is sent, so the buffer is
        // sampled as it grows and its largest size is kept.
        rig.settle();
        held = std::max(held, rig.connection->receiveBuffer.size());
    }
    ASSERT_TRUE(rig.runUntil([&] { return rig.finished(); }));
    EXPECT_EQ(rig.connection->lastError, "Request body too large");
    EXPECT_EQ(rig.received(), "");
    // The buffer may hold the head, a body up to its limit and at most one receive that ran past
    // it. Exceeding this would mean that bytes are still being taken in after the limit is
    // reached.
    EXPECT_LE(held, head.size() + listener.limits.maxBodyBytes + httpServer_Connection::receiveChunk);
    // The figures are in KiB, so this allows 16 MiB. It covers memory outside receiveBuffer, such
    // as anything kept for each chunk.
    EXPECT_LT(peakResidentKiB() - rssBefore, 16 * 1024);
}

// Takes the line limit from default limits, as the listener in the test does too. If that test set
// its own maxLineBytes, this line would have to follow it, so that the body limit and not the line
// limit ends the request.
std::string sizeLine(const std::string &size) {
    return hostilePeerKit::longSizeLine(size, httpServer_Limits{}.maxLineBytes);
}

// The repeat counts are far more than needed. "1\r\nc\r\n" is 6 bytes, so the 65536-byte limit is
// passed during piece 10923 of 100000. The long size lines carry at most 10000 bytes of data in
// all, so counting data alone would never close that connection.
INSTANTIATE_TEST_SUITE_P(
    Table, HostileBodies,
    ::testing::Values(hostileBody{"longSizeLinesOfOneByteChunks", sizeLine("1") + "a\r\n", 10000},
                      hostileBody{"shortChunksManyTimes", "1\r\nc\r\n", 100000}),
    [](const ::testing::TestParamInfo<hostileBody> &i) { return std::string(i.param.name); });

} // namespace
