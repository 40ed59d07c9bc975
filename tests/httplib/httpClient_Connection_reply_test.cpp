// How a client connection reads a reply, whatever the split: one table of replies, each sent whole, byte by
// byte and cut between CR and LF; the outcome (fields or failure) and whether the connection is kept must
// not depend on the split.
#include "clientTestKit.h"

#include "hostilePeerKit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace {

using namespace clientTestKit;

// Runs a client connection against a scripted peer on a real socket and compares what it reports
// with a table of expected results. Each row of cases() goes to runCase(), which queues a request,
// waits for its head to reach the peer, writes the reply in the pieces the split asks for, and
// checks the collected outcome. For a row that expects a response, a second request then shows
// whether the socket was kept. The second half repeats one small piece thousands of times and
// checks that the client gives up at its bound while holding little. Both halves wait through
// runUntil() with a condition, so each step starts only once the one before it has been seen.
struct replyCase {
    std::string name;
    std::string reply;
    bool closeAfter = false; // the peer closes once the reply is out
    std::string error;       // the failure text; empty for a response
    int status = 200;
    std::string reason = "OK";
    std::string body;
    std::map<std::string, std::string> headers; // at least these
    std::map<std::string, std::string> trailers; // exactly these
    std::vector<std::string> absent;             // header names that must not be there
    bool kept = true;                            // the TCP connection stays for the next request
    std::string method = "GET";

    // The modifiers return the row itself, so they chain onto the temporary that answers() or
    // fails() gives back. The finished row is copied into the list at the end of the chain.
    replyCase &closing() { closeAfter = true; return *this; }
    // Read only for a row that expects a response: runCase() returns before the keep-alive check
    // when a failure was expected, so a fails() row needs no renewed().
    replyCase &renewed() { kept = false; return *this; }
    // A second call with the same name replaces the first value. A name not listed here goes
    // unchecked, so a header that must be missing needs without().
    replyCase &with(const std::string &name, const std::string &value) { headers[name] = value; return *this; }
    // Trailers are compared as a whole map. Each one the client should keep has to be listed, and
    // one it should drop is checked simply by leaving it out.
    replyCase &trailer(const std::string &name, const std::string &value) { trailers[name] = value; return *this; }
    replyCase &without(const std::string &name) { absent.push_back(name); return *this; }
    // Applies to the request under test only; the follow-up request in runCase() uses the default
    // of queue().
    replyCase &as(const std::string &m) { method = m; return *this; }
};

// Leaves error empty, which is what sends runCase() down the response path. An empty reason or
// body is an expectation like any other and is compared too.
replyCase answers(const std::string &name, const std::string &reply, int status, const std::string &reason,
                  const std::string &body) {
    replyCase c;
    c.name = name;
    c.reply = reply;
    c.status = status;
    c.reason = reason;
    c.body = body;
    return c;
}

// The error text must not be empty, or runCase() would take the row for an expected response with
// the default status 200.
replyCase fails(const std::string &name, const std::string &reply, const std::string &error) {
    replyCase c;
    c.name = name;
    c.reply = reply;
    c.error = error;
    return c;
}

// Gives an empty string when n is zero or less.
std::string repeat(const std::string &piece, int n) {
    std::string out;
    for (int i = 0; i < n; ++i)
        out += piece;
    return out;
}

// Numbers the names, X-H0 up to X-H98 for n = 99, so that no line repeats a name. The rows using
// it are then about the count of lines and not about how repeated names are merged.
std::string headerLines(int n) {
    std::string out;
    for (int i = 0; i < n; ++i)
        out += "X-H" + std::to_string(i) + ": v\r\n";
    return out;
}

// Builds the table anew on each call. A row's name becomes part of the test's name, so it has to
// be unique and made of letters and digits. Rows that embed a NUL build it with std::string(1,
// '\0'), because a literal turned into a string would end at that byte.
std::vector<replyCase> cases() {
    // Ends after the status line's CR LF, so rows append header lines directly and must supply the
    // blank line themselves.
    const std::string ok = "HTTP/1.1 200 OK\r\n";
    // Already holds the blank line that ends the head, so what follows is body. The row
    // chunkedBesideALength needs one more header and therefore first cuts off the last two bytes,
    // that blank line's CR LF.
    const std::string chunked = ok + "Transfer-Encoding: chunked\r\n\r\n";
    // Compared with the reported text character for character. The first stands for a reply that
    // breaks the grammar, the second for a peer that closed before the reply was complete, the
    // third for a bound exceeded. The chunk size ffffffffffffffff expects the third: it is
    // well-formed hex, but 2^64-1, so adding it to a 64-bit count of bytes already read would wrap
    // round to a small number.
    const std::string bad = "Badly formed server response", premature = "Premature end of stream",
                      tooLarge = "Response too large";
    // Taken from the class so that the rows at and over these limits move with them. The line
    // limit leaves out CR LF: "X-L: " is 5 bytes, so line - 5 letters make a line of exactly the
    // limit and line - 4 go one over. Other boundary rows carry literal numbers (99 and 101 header
    // lines, fff3, 8000) and have to be changed by hand if the bounds change.
    const std::size_t line = httpClient_Connection::maxLineBytes, body = httpClient_Connection::maxBodyBytes;
    // Worked sizes for the bound rows near the end: 99 numbered headers and Content-Length make
    // 100 lines and pass, while 101 fail. Nine X-B lines of 8007 bytes give 72063 bytes of head.
    // Chunk size fff3 is 65523 data bytes, and its framing adds 6 + 2 + 3 + 2 = 13, so the body
    // takes 65536 bytes on the wire; fff4 makes it 65537. Two chunks of 8000 hex hold 65536 data
    // bytes before any framing is counted.
    return {
        answers("plain", ok + "Content-Length: 5\r\n\r\nhello", 200, "OK", "hello").with("Content-Length", "5"),
        answers("notFound", "HTTP/1.1 404 Not Found\r\nContent-Length:3\r\n\r\nnop", 404, "Not Found", "nop"),
        answers("emptyReason", "HTTP/1.1 200 \r\nContent-Length: 0\r\n\r\n", 200, "", ""),
        answers("reasonKeepsItsSpaces", "HTTP/1.1 503 Service  Unavailable \r\nContent-Length: 0\r\n\r\n", 503,
                "Service  Unavailable ", ""),
        fails("noSpaceAfterTheCode", "HTTP/1.1 200\r\nContent-Length: 0\r\n\r\n", bad),
        // Only the versions we speak, written exactly.
        fails("strayByteBeforeTheVersion", "\x80HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", bad),
        fails("noVersion", "XYZ 200 OK\r\nContent-Length: 0\r\n\r\n", bad),
        fails("lowerCaseVersion", "http/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", bad),
        fails("versionTwo", "HTTP/2.0 200 OK\r\nContent-Length: 0\r\n\r\n", bad),
        fails("versionOneTwo", "HTTP/1.2 200 OK\r\nContent-Length: 0\r\n\r\n", bad),
        fails("blankBeforeTheVersion", " HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", bad),
        answers("valuesTrimmed", ok + "Content-Type:  text/plain \t \r\nContent-Length: 2\r\n\r\nab", 200, "OK", "ab")
            .with("Content-Type", "text/plain"),
        // A field name is a token up to its colon.
        fails("blankBeforeTheColon", ok + "Content-Length : 2\r\n\r\nab", bad),
        fails("emptyFieldName", ok + ": v\r\nContent-Length: 0\r\n\r\n", bad),
        fails("fieldNameNotAToken", ok + "X(Y): v\r\nContent-Length: 0\r\n\r\n", bad),
        fails("trailerNameNotAToken", chunked + "1\r\nz\r\n0\r\nX@Y: 1\r\n\r\n", bad),
        fails("twoSpacesInAFieldName", ok + "X  Y: v\r\nContent-Length: 0\r\n\r\n", bad),
        answers("spaceInAFieldName", ok + "Meridax transport type:TCP\r\nContent-Length: 0\r\n\r\n", 200, "OK", "")
            .with("Meridax transport type", "TCP"),
        answers("repeatedNameKeepsTheLast", ok + "X-A: 1\r\nX-A: 2\r\nContent-Length: 0\r\n\r\n", 200, "OK", "")
            .with("X-A", "2"),
        fails("headerWithoutColon", ok + "Content-Length 5\r\n\r\nhello", bad),
        // A folded line continues the field above it, read as one space; it is never a field of its own.
        answers("foldedValue", ok + "X-A: 1\r\n continued\r\n\t more \r\n \r\nContent-Length: 0\r\n\r\n", 200, "OK", "")
            .with("X-A", "1 continued more"),
        answers("foldedLengthIsNoLength", ok + "X: a\r\n Content-Length: 2\r\n\r\nabcdef", 200, "OK", "abcdef")
            .with("X", "a Content-Length: 2")
            .without("Content-Length")
            .closing()
            .renewed(),
        answers("foldedChunkedIsNoCoding", ok + "X: a\r\n\tTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
                200, "OK", "3\r\nabc\r\n0\r\n\r\n")
            .with("X", "a Transfer-Encoding: chunked")
            .without("Transfer-Encoding")
            .closing()
            .renewed(),
        fails("foldedFirstLine", ok + " Content-Length: 2\r\n\r\nab", bad),
        fails("foldedIntoALength", ok + "Content-Length: 2\r\n 3\r\n\r\nabc", bad),
        fails("foldedIntoARepeatedLength", ok + "Content-Length: 2\r\ncontent-length: 2\r\n 3\r\n\r\nabc", bad),
        fails("foldedIntoTheCoding", ok + "Transfer-Encoding: chunked\r\n x\r\n\r\n1\r\nz\r\n0\r\n\r\n",
              "Unsupported transfer encoding (chunked x)"),
        answers("foldedTrailers",
                chunked + "1\r\nz\r\n0\r\nX-T: a\r\n b\r\nHost: evil.example\r\n X-U: c\r\n\r\n", 200, "OK", "z")
            .trailer("X-T", "a b"),
        fails("foldedFirstTrailer", chunked + "1\r\nz\r\n0\r\n X-T: a\r\n\r\n", bad),
        answers("chunkedInAnyCaseWithExtensionAndTrailer",
                ok + "transfer-encoding: Chunked\r\n\r\n4\r\nwiki\r\n5;ext=1\r\npedia\r\n0\r\nX-Trailer: t\r\n\r\n", 200,
                "OK", "wikipedia")
            .trailer("X-Trailer", "t")
            .without("X-Trailer")
            .with("transfer-encoding", "Chunked"),
        // A trailer changes nothing the head said, and carries no field that frames, routes or describes.
        answers("trailerKeptApartFromTheHead",
                ok + "Transfer-Encoding: chunked\r\nContent-Type: text/plain\r\n\r\n5\r\nhello\r\n0\r\n"
                     "Host: evil.example\r\nContent-Type: text/html\r\nContent-Length: 99\r\nConnection: close\r\n"
                     "X-Checksum: 1\r\n\r\n",
                200, "OK", "hello")
            .with("Content-Type", "text/plain")
            .trailer("X-Checksum", "1")
            .without("Host")
            .without("Content-Length")
            .without("Connection"),
        // Framing read strictly: what a proxy in front may read another way is refused.
        fails("chunkNotFollowedByCrLf", chunked + "5\r\nhelloXX0\r\n\r\n", bad),
        fails("bareLfInAChunkSizeLine", chunked + "5\n\r\nhello\r\n0\r\n\r\n", bad),
        answers("chunkSizeWithLeadingZerosAndBlanks", chunked + "005 ;x=1\r\nhello\r\n0\r\n\r\n", 200, "OK", "hello"),
        // A chunk-size line as its grammar says: blanks only before a ";", extensions name=token or quoted.
        answers("chunkExtensionsWithAQuotedValue", chunked + "3 ; a = \"x; y\\\"\" ;b;c=d\r\nabc\r\n0\r\n\r\n", 200,
                "OK", "abc"),
        fails("chunkSizeThenABlank", chunked + "3 \r\nabc\r\n0\r\n\r\n", bad),
        fails("chunkExtensionOfTwoWords", chunked + "3;a b\"\r\nabc\r\n0\r\n\r\n", bad),
        fails("chunkExtensionQuoteNotClosed", chunked + "3;a=\"b\r\nabc\r\n0\r\n\r\n", bad),
        fails("chunkExtensionWithoutAName", chunked + "3;=b\r\nabc\r\n0\r\n\r\n", bad),
        fails("chunkExtensionThenABlank", chunked + "3;a=b \r\nabc\r\n0\r\n\r\n", bad),
        fails("bareLfInAHeaderLine", ok + "X-A: 1\nContent-Length: 5\r\nContent-Length: 0\r\n\r\nhello", bad),
        fails("controlBytesInTheReason",
              "HTTP/1.1 301 \r" + std::string(1, '\0') + "Moved\r\nLocation: http://example.org/\r\n\r\n", bad),
        answers("tabInTheReason", "HTTP/1.1 200 All\tfine\r\nContent-Length: 0\r\n\r\n", 200, "All\tfine", ""),
        answers("identityCoding", ok + "Transfer-Encoding: IDENTITY\r\nContent-Length: 1\r\n\r\nz", 200, "OK", "z"),
        fails("gzipCoding", ok + "Transfer-Encoding: gzip\r\n\r\n", "Unsupported transfer encoding (gzip)"),
        fails("nulInTheCoding", ok + "Transfer-Encoding: a" + std::string(1, '\0') + "b\r\n\r\n", bad),
        answers("chunkedBesideALength", chunked.substr(0, chunked.size() - 2) + "Content-Length: 3\r\n\r\n1\r\nz\r\n0\r\n\r\n",
                200, "OK", "z")
            .renewed(),
        fails("twoDifferentLengths", ok + "Content-Length: 5\r\ncontent-length: 6\r\n\r\nhello!", bad),
        fails("codeOfTwoDigits", "HTTP/1.1 20 OK\r\nContent-Length: 0\r\n\r\n", bad),
        answers("moreThanTheLength", ok + "Content-Length: 5\r\n\r\nhelloxyz", 200, "OK", "hello").renewed(),
        fails("closedShortOfTheLength", ok + "Content-Length: 5\r\n\r\nhel", premature).closing(),
        answers("noLengthUntilClose", ok + "Content-Type: text/plain\r\n\r\nto the end", 200, "OK", "to the end")
            .closing()
            .renewed(),
        fails("closeInsideAChunk", chunked + "9\r\nabc", premature).closing(),
        fails("closeInTheStatusLine", "HTTP/1.1 2", premature).closing(),
        fails("closeInTheHead", ok + "Content-Length: 1\r\n", premature).closing(),
        answers("connectionClose", ok + "Connection: close\r\nContent-Length: 0\r\n\r\n", 200, "OK", "").renewed(),
        // Connection is a list of options, names and options in any case: "close" among them renews.
        answers("lowerCaseConnectionName", ok + "connection: close\r\nContent-Length: 0\r\n\r\n", 200, "OK", "")
            .renewed(),
        answers("capitalCloseValue", ok + "Connection: Close\r\nContent-Length: 0\r\n\r\n", 200, "OK", "").renewed(),
        answers("closeAmongOptions", ok + "Connection: keep-alive, close\r\nContent-Length: 0\r\n\r\n", 200, "OK", "")
            .renewed(),
        answers("closeAfterTE", ok + "Connection: TE,\tclose \r\nContent-Length: 0\r\n\r\n", 200, "OK", "").renewed(),
        answers("closeOnAnEarlierLine", ok + "Connection: close\r\nConnection: keep-alive\r\nContent-Length: 0\r\n\r\n",
                200, "OK", "")
            .with("Connection", "close, keep-alive")
            .renewed(),
        answers("closeInAnotherCaseOfTheName",
                ok + "Connection: keep-alive\r\nCONNECTION: close\r\nContent-Length: 0\r\n\r\n", 200, "OK", "")
            .renewed(),
        // Options that are no list of names, as a fold inside them leaves: some peers read "close" there.
        answers("foldedConnectionOptions", ok + "Connection: keep-alive\r\n close\r\nContent-Length: 0\r\n\r\n", 200,
                "OK", "")
            .with("Connection", "keep-alive close")
            .renewed(),
        answers("quotedConnectionOption", ok + "Connection: \"close\"\r\nContent-Length: 0\r\n\r\n", 200, "OK", "")
            .renewed(),
        answers("noOptionIsClose", ok + "Connection: closed, x-close\r\nContent-Length: 0\r\n\r\n", 200, "OK", ""),
        // An HTTP/1.0 server closes unless it said keep-alive; after a transfer coding it is not believed.
        answers("http10Closes", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok", 200, "OK", "ok").renewed(),
        answers("http10KeepAlive", "HTTP/1.0 200 OK\r\nConnection: Keep-Alive\r\nContent-Length: 2\r\n\r\nok", 200,
                "OK", "ok"),
        answers("http10Chunked",
                "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nz\r\n0\r\n\r\n",
                200, "OK", "z")
            .renewed(),
        fails("negativeLength", ok + "Content-Length: -1\r\n\r\n", bad),
        fails("lengthWithJunk", ok + "Content-Length: 5x\r\n\r\nhello", bad),
        fails("negativeChunkSize", chunked + "-4\r\nwiki\r\n0\r\n\r\n", bad),
        fails("hugeChunkSize", chunked + "ffffffffffffffff\r\nwiki\r\n0\r\n\r\n", tooLarge),
        answers("headKeptAlive", ok + "Content-Length: 1234\r\n\r\n", 200, "OK", "").as("HEAD"),
        answers("noContentKeptAlive", "HTTP/1.1 204 No Content\r\nTransfer-Encoding: chunked\r\n\r\n", 204,
                "No Content", ""),
        answers("notModified", "HTTP/1.1 304 Not Modified\r\nContent-Length: 10\r\n\r\n", 304, "Not Modified", ""),
        // A 101 is the last reply on the connection: what follows is another protocol's, never the reply.
        answers("switchingProtocolsIsTheReply",
                "HTTP/1.1 101 Switching Protocols\r\nUpgrade: example\r\nConnection: Upgrade\r\n\r\n" + ok +
                    "Content-Length: 2\r\n\r\nok",
                101, "Switching Protocols", "")
            .with("Upgrade", "example")
            .renewed(),
        answers("switchingProtocolsAlone", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: example\r\n\r\n", 101,
                "Switching Protocols", "")
            .renewed(),
        answers("interimReplyPassedOver",
                "HTTP/1.1 100 Continue\r\nX-Interim: 1\r\n\r\n" + ok + "Content-Length: 2\r\n\r\nok", 200, "OK", "ok")
            .with("Content-Length", "2"),
        // Bounds: each just over; the line, the line count and the body also just at.
        answers("lineAtTheLimit", ok + "X-L: " + std::string(line - 5, 'a') + "\r\nContent-Length: 0\r\n\r\n", 200,
                "OK", ""),
        fails("lineOverTheLimit", ok + "X-L: " + std::string(line - 4, 'a') + "\r\nContent-Length: 0\r\n\r\n",
              tooLarge),
        fails("statusLineOverTheLimit", "HTTP/1.1 200 " + std::string(line, 'r') + "\r\n\r\n", tooLarge),
        fails("headOverTheLimit", ok + repeat("X-B: " + std::string(8000, 'b') + "\r\n", 9) + "\r\n", tooLarge),
        answers("headerLinesAtTheLimit", ok + headerLines(99) + "Content-Length: 0\r\n\r\n", 200, "OK", ""),
        fails("headerLinesOverTheLimit", ok + headerLines(101) + "\r\n", tooLarge),
        fails("trailerLinesOverTheLimit", chunked + "1\r\na\r\n0\r\n" + headerLines(101) + "\r\n", tooLarge),
        fails("lengthOverTheLimit", ok + "Content-Length: " + std::to_string(body + 1) + "\r\n\r\n", tooLarge),
        fails("unmeasuredBodyOverTheLimit", ok + "\r\n" + std::string(body + 1, 'u'), tooLarge).closing(),
        fails("chunksOverTheLimit",
              chunked + "8000\r\n" + std::string(0x8000, 'c') + "\r\n8000\r\n" + std::string(0x8000, 'c') +
                  "\r\n1\r\nc\r\n0\r\n\r\n",
              tooLarge),
        // A chunked body counts its framing: "fff3", the data, "0" and their line ends make the bound.
        answers("chunkedBodyAtTheLimit", chunked + "fff3\r\n" + std::string(0xfff3, 'k') + "\r\n0\r\n\r\n",
                200, "OK", std::string(0xfff3, 'k')),
        fails("chunkedBodyOneOverTheLimit", chunked + "fff4\r\n" + std::string(0xfff4, 'k') + "\r\n0\r\n\r\n",
              tooLarge),
        answers("bodyAtTheLimit", ok + "Content-Length: " + std::to_string(body) + "\r\n\r\n" + std::string(body, 'k'),
                200, "OK", std::string(body, 'k')),
    };
}

// Each split stresses another part of the reader. Whole lets head, body and surplus bytes arrive
// together; byte by byte makes the reader resume from every partial state; the cut inside CR LF
// catches a search for the line end that looks only at the newest piece.
enum class split { whole, byteByByte, inCrLf };

// Uses a fresh peer, connection and outcome, so no bytes or sockets carry over from one split to
// the next. An ASSERT in here leaves this function only, and the calling test goes on with its
// next split.
void runCase(const replyCase &rc, split how) {
    // One test runs three splits through the same lines, so a failure message needs the row and
    // the split to be of use.
    SCOPED_TRACE(rc.name + (how == split::whole ? " whole" : how == split::byteByByte ? " bytes" : " crlf"));
    scriptedPeer peer;
    connectionRef c = makeConnection(peer.port());
    outcome o;
    queue(c, o, rc.method);
    // The reply must not go out before the request is complete, so wait for the blank line that
    // ends the request's head. While current() is negative nothing is read and the wait goes on.
    ASSERT_TRUE(runUntil(c, &peer, [&] {
        if (peer.current() >= 0)
            peer.readAll();
        return peer.received().find("\r\n\r\n") != std::string::npos;
    }));
    // The 4 counts the characters of " /x ", so for GET the first 7 bytes must be "GET /x " and
    // for HEAD the first 8 must be "HEAD /x ".
    EXPECT_EQ(peer.received().substr(0, rc.method.size() + 4), rc.method + " /x ");

    const auto pieces = how == split::whole ? whole(rc.reply)
                        : how == split::byteByByte ? byteByByte(rc.reply) : splitInCrLf(rc.reply);
    ASSERT_TRUE(feed(c, peer, pieces, o, 0));
    // Close only after the reply has been fed. A body without a length ends at this close, and a
    // reply cut short, such as "hel" for a length of 5, becomes a premature end through it.
    if (rc.closeAfter)
        peer.closeCurrent();
    ASSERT_TRUE(runUntil(c, &peer, [&] { return o.finished() > 0; }));
    // The wait above stops at one or more results; this line insists on exactly one for the single
    // request, so a response followed by an error is caught.
    ASSERT_EQ(o.finished(), 1);
    if (!rc.error.empty()) {
        // The streamed status is evaluated only if the check fails. One result is already known to
        // exist, so if it is not an error there is a response to index.
        ASSERT_EQ(o.errors.size(), 1u) << o.responses[0]->statusCode;
        EXPECT_EQ(o.errors[0], rc.error);
        EXPECT_FALSE(c->connected); // a failed attempt always starts over on a fresh socket
        // The response fields and the second request below apply to a successful reply only.
        return;
    }
    ASSERT_EQ(o.responses.size(), 1u) << o.errors[0];
    const auto &r = *o.responses[0];
    EXPECT_EQ(r.statusCode, rc.status);
    EXPECT_EQ(r.text, rc.reason);
    EXPECT_EQ(r.body, rc.body);
    // A subset check: the reply may carry more headers than the row names. The ASSERT on count()
    // comes first because at() throws for a missing name.
    for (const auto &h : rc.headers) {
        ASSERT_TRUE(r.headers.count(h.first)) << h.first;
        EXPECT_EQ(r.headers.at(h.first), h.second);
    }
    // Equality of whole maps, so a trailer that should have been dropped fails the row without
    // being named. In trailerKeptApartFromTheHead only X-Checksum may remain out of five.
    EXPECT_EQ(r.trailers, rc.trailers);
    for (const std::string &name : rc.absent)
        EXPECT_EQ(r.headers.count(name), 0u) << name;
    // The next request shows whether the connection was kept: on the same accepted socket, or a new one.
    const std::size_t before = peer.received().size();
    queue(c, o);
    // received() still holds the first request, whose blank line would end this wait at once. The
    // search therefore starts at the length noted before the second request was queued.
    ASSERT_TRUE(runUntil(c, &peer, [&] {
        if (peer.current() >= 0)
            peer.readAll();
        return peer.received().find("\r\n\r\n", before) != std::string::npos;
    }));
    // One accept means the second request used the first socket, two that a new one was opened.
    // The same HTTP/1.0 reply gives 2 without a Connection header and 1 with Keep-Alive.
    EXPECT_EQ(peer.acceptedCount(), rc.kept ? 1 : 2);
}

// GoogleTest finds this overload through the type's namespace. Without it, a failing row would be
// printed as the raw bytes of the struct.
void PrintTo(const replyCase &c, std::ostream *os) { *os << c.name; }

class ReplyTable : public ::testing::TestWithParam<replyCase> {};

// The splits share one test per row, so a row counts as passed only if the three runs agree with
// the same expectations.
TEST_P(ReplyTable, SameOutcomeWholeByteByByteAndCutInCrLf) {
    runCase(GetParam(), split::whole);
    runCase(GetParam(), split::inCrLf);
    runCase(GetParam(), split::byteByByte);
}

// The row's name replaces the default numeric suffix, so that a single row can be picked with a
// test filter.
INSTANTIATE_TEST_SUITE_P(Replies, ReplyTable, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<replyCase> &i) { return i.param.name; });

} // namespace

// ---- a hostile server: many pieces, each within its own bound, their sum far beyond ----------------------

namespace {

using namespace clientTestKit;

using hostilePeerKit::peakResidentKiB;

// The head is sent once, then the piece up to times times. The product has to lie well beyond the
// body bound, since the test expects the failure to come while pieces are still being sent.
struct hostileCase {
    const char *name;
    std::string head;  // the reply's head
    std::string piece; // then this, again and again
    int times;
};

void PrintTo(const hostileCase &c, std::ostream *os) { *os << c.name; }

class HostileReplies : public ::testing::TestWithParam<hostileCase> {};

// Sends the pieces one at a time and watches two things on the way: the largest receive buffer
// seen and the growth of the process's peak memory. Passing needs the right error and both figures
// within their limits.
TEST_P(HostileReplies, FailPastTheBoundHoldingLittle) {
    const hostileCase &hc = GetParam();
    scriptedPeer peer;
    connectionRef c = makeConnection(peer.port());
    outcome o;
    queue(c, o);
    ASSERT_TRUE(runUntil(c, &peer, [&] {
        if (peer.current() >= 0)
            peer.readAll();
        return peer.received().find("\r\n\r\n") != std::string::npos;
    }));
    // A peak does not fall again, so the later difference shows only growth above the highest use
    // reached before this point. Taking it after the connection is set up leaves that setup out of
    // the figure.
    const long rssBefore = peakResidentKiB();
    std::size_t held = 0;
    // Runs inside the wait condition below, so the buffer is sampled as the client works and not
    // only at the end. front() gives false once the queue is empty, and the last maximum then
    // stands.
    const auto noteHeld = [&] {
        refPtr<httpClient_Connection::httpClient_RequestState> rs;
        if (c->requests.front(rs))
            held = std::max(held, rs->receiveBuffer.size());
    };
    ASSERT_TRUE(peer.write(hc.head));
    // Stops at the first result, so times is only an upper limit; the client is expected to give
    // up long before it.
    for (int i = 0; i < hc.times && o.finished() == 0; ++i) {
        if (!peer.write(hc.piece))
            break; // the client has given up and closed
        // Wait until the client has taken this piece before writing the next, so that unread data
        // does not pile up in the socket and the samples follow the client's progress. The test
        // for a negative socket stands before unreadBytes(), which needs an open one.
        ASSERT_TRUE(runUntil(c, &peer, [&] {
            noteHeld();
            return o.finished() > 0 || c->clientSocket < 0 || unreadBytes(c->clientSocket) == 0;
        }));
    }
    // The loop may have ended on a failed write, before the error was reported, so the result is
    // awaited once more.
    ASSERT_TRUE(runUntil(c, &peer, [&] { return o.finished() > 0; }));
    ASSERT_EQ(o.errors, std::vector<std::string>{"Response too large"});
    // The bound and one receive's worth past it, not the whole of what the server sent.
    EXPECT_LE(held,
              hc.head.size() + httpClient_Connection::maxBodyBytes + httpClient_Connection::receiveChunk);
    // Both figures are in KiB, so the limit is 16 MiB of growth. It leaves room for ordinary
    // allocations but not for keeping everything the larger row would send.
    EXPECT_LT(peakResidentKiB() - rssBefore, 16 * 1024);
}

// Gives a line exactly at the length limit, CR LF not counted: for size "1" that is the digit, the
// ";" and maxLineBytes - 2 letters. The line is acceptable by itself, so only the running total
// can stop a stream of them. The size has to be shorter than maxLineBytes, or the unsigned
// subtraction in longSizeLine() wraps.
std::string sizeLine(const std::string &size) {
    return hostilePeerKit::longSizeLine(size, httpClient_Connection::maxLineBytes);
}

// Ends with the blank line, so the first piece starts directly at a chunk-size line.
const std::string chunkedHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";

// Each piece carries one data byte. The first row holds only 10000 data bytes in total, below the
// body bound, and fails because its long size lines count as well. The second sends 6 bytes a
// piece, 600000 in all. Neither sends the closing zero chunk, so the reply cannot complete and a
// failure is the only proper end.
INSTANTIATE_TEST_SUITE_P(
    Table, HostileReplies,
    ::testing::Values(hostileCase{"longSizeLinesOfOneByteChunks", chunkedHead, sizeLine("1") + "a\r\n",
                                  10000},
                      hostileCase{"shortChunksManyTimes", chunkedHead, "1\r\nc\r\n", 100000}),
    [](const ::testing::TestParamInfo<hostileCase> &i) { return std::string(i.param.name); });

} // namespace
