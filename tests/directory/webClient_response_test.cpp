// The web client's reply side against a scripted server: status and header lines, bodies by length, to the
// close and in chunks, the bounds on lines and sizes, failures with their class and log line, the retry
// limit, redirects (count, other hosts, left-over bodies), the hook that refuses a reply and the stop.
#include "webClientTestKit.h"

#include "service/runState.h"
#include "service/sliceBudget.h"

#include <sys/ioctl.h>

#include <map>

using namespace webClientTestKit;
using protocolTestKit::sliceDriver;
using testKit::fakeHttpServer;

namespace {

// A complete reply that needs no close: Content-Length 2 covers exactly the two bytes "ok", so the
// client can deliver it while the connection stays open.
const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length:2\r\n\r\nok";

// One request to a server that gives reply; runs until the reply is delivered or the first failure.
struct outcome {
    // While this is false, resp is only a default object, so callers test answered before they
    // look at a code, header or body.
    bool answered = false;
    webClient::response resp;
    std::vector<std::string> errors, warnings;
    // Counts what the recording client noted as failures. A failure of the retry class leaves it
    // at 0, so the log lines are needed to tell such a failure from silence.
    int failures = 0;
};

// Server, driver and client are built anew in each call, so no connection, queue or script carries
// over from one table case to the next. The driver is declared after the server and therefore goes
// first when the function returns. Without a request of its own, a caller gets the kit's plain
// GET.
outcome runOne(protocolTestKit::logCapture &log, const std::string &reply, bool close,
               webClient::request r = webClient::request()) {
    fakeHttpServer server;
    server.script(reply, close);
    sliceDriver d(new recordingClient);
    auto *client = d.as<recordingClient>();
    // An empty host marks the default argument. The port given to get is a dummy, since the line
    // after it sets the scripted server's port for both kinds of request.
    if (r.host.empty())
        r = get(0);
    r.port = server.port();
    client->queueRequest(r);
    outcome o;
    // EXPECT and not ASSERT: a fatal assertion returns without a value, which a function returning
    // outcome can't do. If the run ends with neither a reply nor a wait, the test is marked failed
    // and the caller still gets an outcome.
    EXPECT_TRUE(runUntil(d, [&] { return !client->responses.empty() || waitingOnly(d); }));
    o.answered = !client->responses.empty();
    // The list is empty after a failure, so its first element may be read only under this test.
    if (o.answered)
        o.resp = client->responses[0];
    o.failures = static_cast<int>(client->failures.size());
    // The lines are copied before the log is taken. Callers compare whole vectors of lines, so a
    // line left over from one case would make the next one fail.
    o.errors = log.texts("ERROR");
    o.warnings = log.texts("WARN");
    log.take();
    return o;
}

// Each row gives a reply and what must come out of it. Header and trailer names are looked up in
// lower case whatever the server sent, so "X-Mixed-Case" is found as "x-mixed-case", and the
// blanks around its value are gone.
TEST_F(webClientTest, RepliesAreReadIntoTheResponse) {
    struct Case {
        const char *what;
        std::string reply;
        bool close;
        int code;
        std::string reason, body;
        std::map<std::string, std::string> headers, trailers;
    };
    // Chunk sizes are hexadecimal: in the row with an extension, 4 brings "abcd", a brings the ten
    // digits and 0 ends the body, 14 bytes in all, with ";name=value" ignored. Rows that have
    // neither a length nor a coding set close, because only the end of the connection ends their
    // body.
    const Case cases[] = {
        {"by length",
         "HTTP/1.1 200 OK\r\nContent-Length:5\r\n\r\nhello",
         false,
         200,
         "OK",
         "hello",
         {{"content-length", "5"}},
         {}},
        {"blanks around the colon",
         "HTTP/1.1 200 OK\r\nContent-Length : 12\r\n\r\nhello world!",
         false,
         200,
         "OK",
         "hello world!",
         {{"content-length", "12"}},
         {}},
        {"to the close",
         "HTTP/1.1 200 Fine Thanks\r\nX-Mixed-Case:  Value \r\n\r\nall of it",
         true,
         200,
         "Fine Thanks",
         "all of it",
         {{"x-mixed-case", "Value"}},
         {}},
        {"chunked with an extension and trailers",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\na;name=value\r\n0123456789\r\n"
         "0\r\nX-A: 1\r\nX-B: 2\r\n\r\n",
         false,
         200,
         "OK",
         "abcd0123456789",
         {{"transfer-encoding", "chunked"}},
         {{"x-a", "1"}, {"x-b", "2"}}},
        {"chunked without trailers",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n0\r\n\r\n",
         false,
         200,
         "OK",
         "abcd",
         {},
         {}},
        // A folded line goes on with the header above it, the fold read as one space: never a header of its
        // own, so " Content-Length: 2" frames nothing.
        {"a folded line continues the header above it",
         "HTTP/1.1 200 OK\r\nX-A: 1\r\n X-B: 2\r\n\tmore\r\nX-C: 3\r\n\r\nall of it",
         true,
         200,
         "OK",
         "all of it",
         {{"x-a", "1 X-B: 2 more"}, {"x-c", "3"}},
         {}},
        {"a folded length is no length",
         "HTTP/1.1 200 OK\r\nX-A: 1\r\n Content-Length: 2\r\n\r\nabcdef",
         true,
         200,
         "OK",
         "abcdef",
         {{"x-a", "1 Content-Length: 2"}},
         {}},
        {"a folded coding is no coding",
         "HTTP/1.1 200 OK\r\nX-A: 1\r\n\tTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
         true,
         200,
         "OK",
         "3\r\nabc\r\n0\r\n\r\n",
         {{"x-a", "1 Transfer-Encoding: chunked"}},
         {}},
        {"a status line without a number is read again",
         "not a status\r\nHTTP/1.1 200 OK\r\nContent-Length:2\r\n\r\nok",
         false,
         200,
         "OK",
         "ok",
         {},
         {}},
        {"a repeated key keeps the last value",
         "HTTP/1.1 200 OK\r\nX-A: 1\r\nx-a: 2\r\nContent-Length:0\r\n\r\n",
         false,
         200,
         "OK",
         "",
         {{"x-a", "2"}},
         {}},
    };
    for (const Case &c : cases) {
        const outcome o = runOne(log, c.reply, c.close);
        // Fatal, because the checks below read a response that exists only when one was delivered.
        // The first error line, if there is one, goes into the message to show why the reply
        // failed.
        ASSERT_TRUE(o.answered) << c.what << (o.errors.empty() ? "" : ": " + o.errors[0]);
        EXPECT_EQ(o.resp.code, c.code) << c.what;
        EXPECT_EQ(plain(o.resp.reason), c.reason) << c.what;
        EXPECT_EQ(plain(o.resp.body), c.body) << c.what;
        // Only the headers named in the row are checked, so a row may leave others out. A name
        // that is absent makes at throw, which fails the test as well.
        for (const auto &[k, v] : c.headers)
            EXPECT_EQ(plain(o.resp.headers.at(k)), v) << c.what << " " << k;
        // Trailers are compared by number too, so an unexpected one is noticed; the row without
        // trailers relies on this, as its loop below has nothing to visit.
        EXPECT_EQ(o.resp.trailers.size(), c.trailers.size()) << c.what;
        for (const auto &[k, v] : c.trailers)
            EXPECT_EQ(plain(o.resp.trailers.at(k)), v) << c.what << " " << k;
        // Accepted replies leave no warning or error behind. This includes the row whose first
        // line is no status line: that line is passed over without a word in the log at these
        // levels.
        EXPECT_TRUE(o.errors.empty() && o.warnings.empty()) << c.what;
    }
}

// Failures come in two classes. One logs an error ending in "Restarting" and is recorded by the
// client; the other logs a warning ending in "Retrying" and is not. Each row names its class, and
// the loop checks level, wording and count together.
TEST_F(webClientTest, BadRepliesFailWithTheirClassAndLine) {
    // The head is properly ended by an empty line after the 101 headers, so without a limit it
    // would be accepted. The test shows that 101 is too many, not where below that the limit lies.
    std::string manyLines = "HTTP/1.1 200 OK\r\n";
    for (int i = 0; i < 101; ++i)
        manyLines += "X-Same: 1\r\n"; // one key: a limit on keys alone would never end this head
    manyLines += "\r\n";
    // Lines without a number are skipped while the client looks for a status line, as the table of
    // good replies shows. A server sending nothing else could hold the client there for ever, so
    // these lines have to be counted as well.
    std::string manyStatus;
    for (int i = 0; i < 102; ++i)
        manyStatus += "no number here\r\n";
    // The zero chunk comes first, so the body is already over and the repeated lines are read as
    // trailers, which have a limit and a message of their own.
    std::string manyTrailers = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n";
    for (int i = 0; i < 101; ++i)
        manyTrailers += "X-T: 1\r\n";
    manyTrailers += "\r\n";
    // 2 << 20 is 2097152 bytes, twice the 1048576 named in the expected message.
    const std::string bigBody(2 << 20, 'b');

    struct Case {
        const char *what;
        std::string reply;
        bool close;
        // Picks the log level, the note at the end of the line and the expected number of recorded
        // failures.
        bool retryClass;
        std::string text; // after "[TEST] ", before the retry or restart note
    };
    // PORT is a placeholder, because the scripted server's port is known only while the case runs.
    // The loop finds it and compares the text on either side.
    const std::string url = "Request [http://127.0.0.1:PORT/x]";
    // The declared 2 MiB length and the 2 MiB chunk (200000 hexadecimal is 2097152) send no body
    // and don't close, so the refusal has to come from the number alone. In the bad terminator row
    // the chunk is "ab", and "X" stands where an empty line is due. The short rows promise 9
    // bytes, send 3 and close. Control bytes from the server appear in the log as question marks.
    const Case cases[] = {
        {"status without a reason", "HTTP/1.1 200\r\n\r\n", false, false,
         "Badly formed HTTP response [HTTP/1.1 200]"},
        {"empty status line", "\r\n", false, false, "Badly formed HTTP response []"},
        {"folded first header", "HTTP/1.1 200 OK\r\n\tX-A: 1\r\n\r\n", false, false,
         "Badly formed HTTP header line [?X-A: 1]"},
        {"empty header key", "HTTP/1.1 200 OK\r\n: v\r\n\r\n", false, false, "Bad HTTP header string [: v]"},
        {"endless header lines", manyLines, false, false,
         "Badly formed HTTP response. Max header lines exceeded."},
        {"endless status lines", manyStatus, false, false,
         "Badly formed HTTP response. Max header lines exceeded."},
        {"404", "HTTP/1.1 404 Not Found\r\nContent-Length:0\r\n\r\n", false, false,
         url + " returned error 404 Not Found"},
        {"500", "HTTP/1.1 500 Internal Server Error\r\n\r\n", false, false,
         url + " generated unknown HTTP response code (500) Internal Server Error"},
        {"redirect without a scheme", "HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\n\r\n", false, false,
         " Parse error in url (/elsewhere)"},
        {"redirect to port 0", "HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:0/x\r\n\r\n", false, false,
         " Parse error in url (http://127.0.0.1:0/x)"},
        {"redirect with a control byte", "HTTP/1.1 302 Found\r\nLocation: http://a\rb/x\r\n\r\n", false,
         false, " Parse error in url (http://a?b/x)"},
        {"declared 2 MiB body", "HTTP/1.1 200 OK\r\nContent-Length:2097152\r\n\r\n", false, false,
         "Response body exceeds 1048576 bytes"},
        {"2 MiB body to the close", "HTTP/1.1 200 OK\r\n\r\n" + bigBody, true, false,
         "Response body exceeds 1048576 bytes"},
        {"2 MiB chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n200000\r\n", false, false,
         "Response body exceeds 1048576 bytes"},
        {"huge chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nFFFFFFFFFFFF\r\n", false,
         true, "Bad content length in body chunk FFFFFFFFFFFF"},
        {"bad chunk terminator", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabX\r\n", false,
         true, "Chunk terminator was not empty."},
        {"endless trailers", manyTrailers, false, false,
         "Badly formed HTTP response. Max trailer lines exceeded."},
        {"trailer without a colon", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX-T\r\n\r\n",
         false, false, "Badly formed HTTP trailer line [X-T]"},
        {"trailer without a value", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX-T:\r\n\r\n",
         false, false, "Bad HTTP trailer string [X-T:]"},
        {"short body", "HTTP/1.1 200 OK\r\nContent-Length:9\r\n\r\nabc", true, true,
         "Remote socket closed while waiting for stream data."},
        {"short chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n9\r\nabc", true, true,
         "Remote socket closed while waiting for stream data."},
    };
    for (const Case &c : cases) {
        const outcome o = runOne(log, c.reply, c.close);
        EXPECT_FALSE(o.answered) << c.what;
        std::string text = c.text;
        // In this text PORT begins at 26. The first comparison covers 7 + 26 = 33 characters, 7
        // being the length of "[TEST] ", and the search resumes at 26 + 4, behind the placeholder.
        if (const auto at = text.find("PORT"); at != std::string::npos) {
            // The port is the scripted server's: compare around it.
            const auto &lines = c.retryClass ? o.warnings : o.errors;
            // Checked fatally before lines[0] is read; it also makes sure that one failure is
            // logged once.
            ASSERT_EQ(lines.size(), 1u) << c.what;
            EXPECT_EQ(lines[0].substr(0, 7 + at), "[TEST] " + text.substr(0, at)) << c.what;
            EXPECT_NE(lines[0].find(text.substr(at + 4) + " Restarting in 30 seconds."), std::string::npos)
                << c.what;
        } else if (c.retryClass) {
            // Comparing the whole vector rules out additional lines at this level, not just a
            // missing one.
            EXPECT_EQ(o.warnings, std::vector<std::string>{"[TEST] " + text + " Retrying in 30 seconds."})
                << c.what;
            EXPECT_TRUE(o.errors.empty()) << c.what;
        } else {
            EXPECT_EQ(o.errors, std::vector<std::string>{"[TEST] " + text + " Restarting in 30 seconds."})
                << c.what;
        }
        // The client's own failure record stays untouched for the retry class, and each failure of
        // the other class is recorded once.
        EXPECT_EQ(o.failures, c.retryClass ? 0 : 1) << c.what;
    }
}

// A request that keeps getting an error answer is sent three times, with a wait after each answer.
// Only after the third wait is it given up, which adds a fourth failure without a fourth request.
TEST_F(webClientTest, AnsweredFailuresAreRetriedThenGivenUp) {
    fakeHttpServer server;
    for (int i = 0; i < 3; ++i)
        server.script("HTTP/1.1 404 Not Found\r\nContent-Length:0\r\n\r\n");
    // A server of its own for the second request, so the request count of the first holds nothing
    // but the attempts of the failing one.
    fakeHttpServer good;
    good.script(ok);
    sliceDriver d(new recordingClient);
    auto *client = d.as<recordingClient>();
    client->queueRequest(get(server.port()));
    client->queueRequest(get(good.port(), "/next"));
    std::vector<int> waits;
    // The run passes through the retry waits and collects their lengths in waits. It ends only
    // when the second request is answered, which can't happen before the first has left the queue.
    ASSERT_TRUE(runUntil(
        d, [&] { return client->responses.size() == 1; }, &waits));

    EXPECT_EQ(server.requests().size(), 3u);
    ASSERT_EQ(client->failures.size(), 4u); // one per answer, one more for the give-up
    // The retry counts seen are 1, 2, 3 and again 3: the give-up is reported with the count
    // already reached and doesn't raise it.
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(client->failures[i].retries, std::min(i + 1, 3));
    EXPECT_EQ(waits, (std::vector<int>{30, 30, 30}));
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/x";
    EXPECT_EQ(
        log.count("[TEST] Request [" + url + "] returned error 404 Not Found Restarting in 30 seconds."), 3);
    EXPECT_EQ(log.count("[TEST] Request [" + url + "] failed. Retries exceeded."), 1);
    EXPECT_EQ(plain(client->answered[0].path), "/next"); // the queue moved on
    EXPECT_EQ(client->queueSize(), 0);
}

// The same limit holds when no connection comes about at all. There is no server to count attempts
// here, so the recorded failures and the log lines stand in for them.
TEST_F(webClientTest, UnreachableHostIsGivenUpAndTheQueueMovesOn) {
    fakeHttpServer good;
    good.script(ok);
    const int refused = fakeHttpServer::refusedPort();
    sliceDriver d(new recordingClient);
    auto *client = d.as<recordingClient>();
    client->queueRequest(get(refused));
    client->queueRequest(get(good.port(), "/next"));
    ASSERT_TRUE(runUntil(d, [&] { return client->responses.size() == 1; }));

    ASSERT_EQ(client->failures.size(), 4u);
    EXPECT_EQ(client->failures[3].retries, 3);
    // Counted by the ending of the line, because the text before it describes the connection error
    // and isn't fixed by this test. Each match adds 1, as true converts to 1.
    int restarts = 0;
    for (const auto &e : log.texts("ERROR"))
        restarts += e.find(" Restarting in 30 seconds.") != std::string::npos;
    EXPECT_EQ(restarts, 3);
    EXPECT_EQ(log.count("[TEST] Request [http://127.0.0.1:" + std::to_string(refused) +
                        "/x] failed. Retries exceeded."),
              1);
    EXPECT_EQ(plain(client->answered[0].path), "/next");
}

// The first part follows one redirect to a second server; the second part sends the same client
// round in a circle until the limit ends it.
TEST_F(webClientTest, RedirectsAreFollowedWithinTheirLimits) {
    fakeHttpServer target;
    target.script(ok);
    fakeHttpServer server;
    server.script("HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:" + std::to_string(target.port()) +
                  "/x?y=1\r\nContent-Length:0\r\n\r\n");
    sliceDriver d(new recordingClient);
    auto *client = d.as<recordingClient>();
    client->queueRequest(get(server.port(), "/start"));
    ASSERT_TRUE(runUntil(d, [&] { return client->responses.size() == 1; }));
    const auto at = target.requests();
    ASSERT_EQ(at.size(), 1u);
    // The path and the query string of the Location both end up in the new request line.
    EXPECT_EQ(at[0].substr(0, at[0].find("\r\n")), "GET /x?y=1 HTTP/1.1");
    // The request handed over with the reply carries the address it was redirected to, not the one
    // it was queued with.
    EXPECT_EQ(client->answered[0].port, target.port());
    EXPECT_EQ(
        log.count("[TEST] Received redirect to http://127.0.0.1:" + std::to_string(target.port()) + "/x?y=1"),
        1);

    // Six in a row: five are followed, the sixth fails.
    fakeHttpServer loop;
    // The Location names the same server, so each answer leads back to it. Its own port goes into
    // the text, so the server has to exist before the reply is put together.
    const std::string again =
        "HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:" + std::to_string(loop.port()) +
        "/r\r\nContent-Length:0\r\n\r\n";
    for (int i = 0; i < 6; ++i)
        loop.script(again);
    // The same client has already followed one redirect above. Five more are still followed here,
    // so the count belongs to a request and not to the client; a count carried over would end this
    // after five requests instead of six.
    client->queueRequest(get(loop.port()));
    ASSERT_TRUE(runUntil(d, [&] { return client->failures.size() == 1; }));
    EXPECT_EQ(loop.requests().size(), 6u);
    EXPECT_EQ(loop.accepted(), 1); // a redirect without a body keeps its connection
    EXPECT_EQ(log.count("[TEST] Max redirects exceeded. Restarting in 30 seconds."), 1);
}

// Each reply has a usable Location pointing at a live server, so a client that took the 30x code
// from a garbled line would be seen connecting there.
TEST_F(webClientTest, MalformedStatusLineIsNeverARedirect) {
    struct Case {
        const char *what;
        std::string statusLine, logged;
    };
    // The NUL is added through a string of length one, since a NUL inside a literal would end the
    // text when it is converted to a string.
    const Case cases[] = {
        {"garbled version", "HTT.1 302 Fou\td", "HTT.1 302 Fou?d"},
        {"no version number", "HTTP/ 302 Found", "HTTP/ 302 Found"},
        {"four-digit code", "HTTP/1.1 3020 Found", "HTTP/1.1 3020 Found"},
        {"code with a letter", "HTTP/1.1 30x Found", "HTTP/1.1 30x Found"},
        {"bare CR and NUL in the reason", "HTTP/1.1 301 \r" + std::string(1, '\0') + "Moved",
         "HTTP/1.1 301 ??Moved"},
        {"NUL alone in the reason", "HTTP/1.1 302 Fo" + std::string(1, '\0') + "und", "HTTP/1.1 302 Fo?und"},
    };
    for (const Case &c : cases) {
        // A new target in each round, so its count of connections speaks for this case alone.
        fakeHttpServer target;
        target.script(ok);
        const std::string reply = c.statusLine +
                                  "\r\nLocation: http://127.0.0.1:" + std::to_string(target.port()) +
                                  "/x\r\nContent-Length:0\r\n\r\n";
        const outcome o = runOne(log, reply, false);
        EXPECT_FALSE(o.answered) << c.what;
        EXPECT_EQ(o.failures, 1) << c.what;
        EXPECT_EQ(o.errors, std::vector<std::string>{"[TEST] Badly formed HTTP response [" + c.logged +
                                                     "] Restarting in 30 seconds."})
            << c.what;
        EXPECT_EQ(target.accepted(), 0) << c.what; // no second request
        EXPECT_TRUE(o.warnings.empty()) << c.what; // nor a "Received redirect" line
    }
    // A well-formed status line of a later version still counts.
    const outcome o = runOne(log, "HTTP/2.0 200 OK\r\nContent-Length:2\r\n\r\nok", false);
    EXPECT_TRUE(o.answered);
}

TEST_F(webClientTest, RedirectToAnotherHostOnlyWithoutParametersOrBody) {
    struct Case {
        const char *what;
        webClient::method_t method;
        bool withContent, withVariables;
        const char *host, *locationHost;
        bool followed;
    };
    const Case cases[] = {
        {"bare GET", webClient::GET, false, false, "127.0.0.1", "localhost", true},
        {"GET with parameters", webClient::GET, false, true, "127.0.0.1", "localhost", false},
        {"POST with a body", webClient::POST, true, false, "127.0.0.1", "localhost", false},
        {"POST to the same host in other letters", webClient::POST, true, true, "localhost", "LocalHost",
         true},
    };
    for (const Case &c : cases) {
        fakeHttpServer server;
        const std::string location =
            std::string("http://") + c.locationHost + ":" + std::to_string(server.port()) + "/x";
        // Both replies are scripted for every row; the second is used only if the redirect is
        // followed.
        server.script("HTTP/1.1 302 Found\r\nLocation: " + location + "\r\nContent-Length:0\r\n\r\n");
        server.script(ok);
        webClient::request r = get(server.port(), "/start", c.host);
        r.method = c.method;
        if (c.withContent)
            r.content = {'s', 'e', 'c', 'r', 'e', 't'};
        if (c.withVariables)
            r.queryVariables = {{"pass", "secret"}};
        sliceDriver d(new recordingClient);
        auto *client = d.as<recordingClient>();
        client->queueRequest(r);
        // Ends on either outcome, so a wrong decision shows up in the count below and doesn't run
        // on into the retry wait.
        ASSERT_TRUE(runUntil(d, [&] { return !client->responses.empty() || !client->failures.empty(); }))
            << c.what;
        EXPECT_EQ(client->responses.size(), c.followed ? 1u : 0u) << c.what;
        if (!c.followed) {
            EXPECT_EQ(log.count("[TEST] Redirect to another host refused [" + location +
                                "] Restarting in 30 seconds."),
                      1)
                << c.what;
        }
        log.take();
    }
}

// The 11 bytes "moved here!" follow the redirect's head. Were the next request sent on the same
// connection with them unread, they would be taken for the start of its reply.
TEST_F(webClientTest, RedirectBodyDoesNotSpoilTheNextRequest) {
    fakeHttpServer server;
    server.script("HTTP/1.1 301 Moved\r\nLocation: http://127.0.0.1:" + std::to_string(server.port()) +
                  "/x\r\nContent-Length:11\r\n\r\nmoved here!");
    server.script(ok);
    sliceDriver d(new recordingClient);
    auto *client = d.as<recordingClient>();
    client->queueRequest(get(server.port(), "/old"));
    ASSERT_TRUE(runUntil(d, [&] { return !client->responses.empty() || !client->failures.empty(); }));
    ASSERT_EQ(client->responses.size(), 1u);
    EXPECT_EQ(plain(client->responses[0].body), "ok");
    // Two connections: a redirect with a body costs its connection, while one with
    // Content-Length:0 keeps it, as the redirect loop test shows.
    EXPECT_EQ(server.accepted(), 2);
    EXPECT_TRUE(log.texts("WARN").size() == 1); // the redirect line only
}

// A server that sends a large body without pause: the client takes its share, gives the worker back with
// the rest still unread, and the reply arrives whole over the following slices.
TEST_F(webClientTest, LargeBodySentAtOnceIsReadOneShareASlice) {
    // 700 KiB is 716800 bytes, which stays below the client's body limit of 1048576.
    std::string body(700 * 1024, 'b');
    // Puts a changing letter at every 4096th byte: a at 0, b at 4096, and a again at 26 * 4096. A
    // block lost, doubled or out of place then breaks the comparison, which a body of equal bytes
    // would hide.
    for (std::size_t i = 0; i < body.size(); i += 4096)
        body[i] = static_cast<char>('a' + i / 4096 % 26);
    std::string chunked;
    // 19000 hexadecimal is 102400, the 100 KiB of each piece. The body divides into seven such
    // pieces with nothing left over, so one fixed size line fits them all.
    for (std::size_t i = 0; i < body.size(); i += 100 * 1024)
        chunked += "19000\r\n" + body.substr(i, 100 * 1024) + "\r\n";
    const struct {
        const char *what;
        std::string reply;
    } cases[] = {
        {"by length", "HTTP/1.1 200 OK\r\nContent-Length:" + std::to_string(body.size()) + "\r\n\r\n" + body},
        {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked + "0\r\n\r\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        fakeHttpServer server;
        server.script(c.reply);
        sliceDriver d(new recordingClient);
        auto *client = d.as<recordingClient>();
        client->queueRequest(get(server.port()));
        // Until the client waits for the reply on its socket; then let all of the reply arrive there.
        int socket = -1;
        // The condition also stores the socket it finds. The client's wake-up socket is watched
        // too and has to be passed over, as no reply bytes arrive there.
        ASSERT_TRUE(runUntil(d, [&] {
            for (const int fd : d.last.readSockets)
                if (fd != client->wakeUpSocket())
                    socket = fd;
            return socket >= 0;
        }));
        // FIONREAD reports the bytes that have arrived on the socket and not been read. A failed
        // call counts as 0, so the wait below goes on instead of ending early.
        const auto unread = [&] {
            int n = 0;
            return ::ioctl(socket, FIONREAD, &n) == 0 ? n : 0;
        };
        // More than a share waiting: the slice must stop at its share with bytes left, not read to the end.
        ASSERT_TRUE(fakeHttpServer::waitFor(
            [&] { return unread() > static_cast<int>(sliceBudget::bytesPerSlice + 8192); }));
        // One slice by hand, with more than a share waiting. Afterwards runSoon has to be set: the
        // client stopped with work left and asks for another turn without waiting for its socket.
        ASSERT_TRUE(d.step());
        EXPECT_TRUE(d.last.runSoon);
        ASSERT_TRUE(runUntil(d, [&] { return !client->responses.empty() || !client->failures.empty(); }));
        ASSERT_EQ(client->responses.size(), 1u);
        // Compared inside EXPECT_TRUE, so a mismatch doesn't print two bodies of 700 KiB.
        EXPECT_TRUE(plain(client->responses[0].body) == body);
    }
}

// The first reply is read completely but turned down by the hook. That counts as a failure with
// its usual wait, and the same request is then sent again and takes the second scripted reply.
TEST_F(webClientTest, RefusingHookKeepsTheRequestForAnotherAttempt) {
    fakeHttpServer server;
    server.script(ok);
    server.script(ok);
    sliceDriver d(new recordingClient);
    auto *client = d.as<recordingClient>();
    // One refusal only; the second reply is let through.
    client->refuseResponses = 1;
    client->queueRequest(get(server.port()));
    ASSERT_TRUE(runUntil(d, [&] { return client->responses.size() == 1; }));
    EXPECT_EQ(client->failures.size(), 1u);
    EXPECT_EQ(log.count("[TEST] reply refused by the hook Restarting in 30 seconds."), 1);
    EXPECT_EQ(server.requests().size(), 2u);
    // The request delivered in the end remembers its one failed attempt.
    EXPECT_EQ(client->answered[0].retries, 1);
}

TEST_F(webClientTest, RetryWaitLastsYpTimeoutAndEndsTheClientWhenTheServerStops) {
    struct Case {
        const char *yptimeout;
        int wait;
    };
    // The first row shows the option setting the wait directly, 7 giving 7 seconds; the second
    // shows 0 replaced by 30.
    const Case cases[] = {{"7", 7}, {"0", 30}}; // off: the shared idle limit, never an endless spin
    for (const Case &c : cases) {
        globalConfig().setOption("yptimeout", c.yptimeout);
        fakeHttpServer server;
        server.script("HTTP/1.1 404 Not Found\r\nContent-Length:0\r\n\r\n");
        sliceDriver d(new recordingClient);
        auto *client = d.as<recordingClient>();
        client->queueRequest(get(server.port()));
        // Stops inside the retry wait, so the timeout read next is the one the client asked for
        // after the 404.
        ASSERT_TRUE(runUntil(d, [&] { return waitingOnly(d); }));
        EXPECT_EQ(d.last.timeoutSeconds, c.wait) << c.yptimeout;
        // With the run state at 1, the next step must end the client although its request still
        // has attempts left. The state goes back to 0 at once, since it is shared and the next
        // round needs a client that runs.
        setRunState(1);
        EXPECT_FALSE(d.step());
        setRunState(0);
        // Ending through a stop counts as finished, not as failed.
        EXPECT_TRUE(d.done && !d.failed) << c.yptimeout;
    }
}

} // namespace
