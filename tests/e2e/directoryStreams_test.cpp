// A real qv_serv with more than one public stream against a scripted directory on 127.0.0.1: each stream's
// standing on every page and report is its own (one refused, unanswered or lost while the other is listed);
// every id the directory gave a stream gets its remove, also when the stream was listed again under new ids;
// a created authhash the listing would refuse is neither saved nor used; an add answered without an id is no
// listing; a refused or unreadable remove or update names the stream it was for.
#include "e2e/harness.h"
#include "e2e/scriptedDirectory.h"
#include "testKit/fakeHttpServer.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <optional>
#include <string>
#include <vector>

namespace {

using scriptedDirectory::body;
using scriptedDirectory::directoryConfig;
using scriptedDirectory::feedUntil;
using scriptedDirectory::isOp;
using scriptedDirectory::startWithSource;
using testKit::fakeHttpServer;

// Both values are 20 letters or digits, the form the server asks for in the log line that the
// wrong-form test below waits for. They differ so that one stream's hash cannot pass for the
// other's.
const std::string hash1 = "Abcdefghij0123456789";
const std::string hash2 = "Zyxwvutsrq9876543210";

// Content-Length is counted from the text itself, so the reply stays well formed whatever XML a
// test passes in. Inside this function the parameter hides the body() helper brought in above.
fakeHttpServer::reply httpOk(const std::string &body) {
    return {"HTTP/1.1 200 OK\r\nContent-Length:" + std::to_string(body.size()) + "\r\n\r\n" + body};
}

// The stnid is derived from the id so that one number fixes both: listedReply(32) carries id 32
// and stnid 4032, and 4032 is what listed2 looks for in the reports. Changing the offset of 4000
// means changing listed2 too.
std::string listedReply(int id) {
    return "<yp><resp><status><statuscode>200</statuscode></status><updatefreq>1</updatefreq>"
           "<station><name>Test Stream</name><genre>Test</genre></station><id>" +
           std::to_string(id) + "</id><stnid>" + std::to_string(id + 4000) + "</stnid></resp></yp>";
}

// The refusal sits in the error element while the status code stays 200, so the server has to look
// past the status to see it. The same shape leads to different standings by code: 505 is shown as
// maintenance, 470 as an error with its number.
std::string refusedAdd(int code) {
    return "<yp><resp><status><statuscode>200</statuscode></status><error><code>" + std::to_string(code) +
           "</code><message>Refused</message></error></resp></yp>";
}

bool has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }
// A request is told apart by the stream path in its body. Handlers treat whatever does not match
// as stream 1's, so a third stream in a config would be answered as stream 1.
bool isStream2(const std::string &request) { return has(body(request), "<path>/stream/2/</path>"); }

using e2e::countOf;

// A new title for stream sid: its next report is an update.
void newTitle(int port, int sid, const std::string &song) {
    // The song goes into the URL as given, so a caller must percent-encode it, as "Once%20more"
    // does. The request logs in with the source password, not the admin one.
    const e2e::httpReply r = e2e::httpGet(port, "/admin.cgi?sid=" + std::to_string(sid) +
                                                    "&mode=updinfo&pass=source-test-secret&song=" + song);
    EXPECT_EQ(r.head.rfind("HTTP/1.1 200", 0), 0u) << r.head;
}

// What each page and report says of one stream in one standing.
struct standing {
    // Each field is a fragment looked up inside a larger answer. The xml and json fragments hold
    // the stream's id and so tie the standing to its stream by themselves; the three page
    // fragments do not, so expectStandings has to narrow the text or ask by sid first.
    std::string xml, json, summary, statusPage, listenersPage;
};

// 4032 comes from listedReply(32), which the directory in the first test sends for stream 2's add:
// 32 + 4000.
const standing listed2{"<STREAM id=\"2\"><STATUS>PUBLIC</STATUS><STNID>4032</STNID></STREAM>",
                       "{\"id\":2,\"status\":\"public\",\"stnid\":4032}", "Status: <b>Public</b>",
                       "Server is currently up and public", "Server is currently up and public"};
// The standing after an add refused with 505. The report has no CODE element here, unlike other
// refusals, and two of the fragments end at the colon because the page goes on with more text.
const standing maintenance1{"<STREAM id=\"1\"><STATUS>YP_MAINTENANCE</STATUS></STREAM>",
                            "{\"id\":1,\"status\":\"yp_maintenance\"}",
                            "Status: <b>Directory is down for maintenance: ",
                            "Server is currently up and received a Directory maintenance notification.",
                            "Server is currently up and received a Directory maintenance notification: "};
// The standing after an add refused with 470. The reports and the status page print the number
// itself; the summary and the listeners page put a link in its place, so those fragments stop at
// the opening of the anchor.
const standing refused1{"<STREAM id=\"1\"><STATUS>ERROR</STATUS><CODE>470</CODE></STREAM>",
                        "{\"id\":1,\"status\":\"error\",\"code\":470}",
                        "Status: <b> Directory returned error code: <a",
                        "Server is currently up and received Directory error code 470.",
                        "Server is currently up and received Directory error code: <a"};
// The standing once an add has run out of retries without an answer. A directory that accepts the
// connection but stays silent is shown with the same words as one that cannot be reached.
const standing unreachable1{"<STREAM id=\"1\"><STATUS>YP_NOT_FOUND</STATUS></STREAM>",
                            "{\"id\":1,\"status\":\"yp_not_found\"}",
                            "Status: <b>Unable to connect to the Directory.",
                            "Server is currently up and unable to connect to the Directory.",
                            "Server is currently up and unable to connect to the Directory."};

// Every page and report, read now, tells stream 1 and stream 2 the standing given for each.
void expectStandings(int port, const standing &one, const standing &two, const std::string &phase) {
    // The helper is called once per phase with the same checks, so the trace is what tells which
    // phase a failure belongs to.
    SCOPED_TRACE(phase);
    const std::string xml = e2e::httpGet(port, "/admin.cgi?mode=ypstatus", e2e::globalAdminAuth).body;
    EXPECT_TRUE(has(xml, one.xml) && has(xml, two.xml)) << xml;
    const std::string json =
        e2e::httpGet(port, "/admin.cgi?mode=ypstatus&type=json", e2e::globalAdminAuth).body;
    EXPECT_TRUE(has(json, one.json) && has(json, two.json)) << json;

    const std::string summary = e2e::httpGet(port, "/admin.cgi", e2e::globalAdminAuth).body;
    // The summary shows both streams on one page, and its fragments carry no id. Cutting it at
    // stream 2's link keeps a standing printed under the wrong stream from passing. The link must
    // be found before the cut, since substr from npos would throw; the ASSERT leaves this helper
    // only, and the calling test goes on.
    const std::size_t second = summary.find(">Stream #2</a>");
    ASSERT_NE(second, std::string::npos) << summary;
    const std::string block1 = summary.substr(0, second), block2 = summary.substr(second);
    EXPECT_TRUE(has(block1, one.summary)) << block1;
    EXPECT_TRUE(has(block2, two.summary)) << block2;

    // The first pair is spelled out because it fixes the element type of the list; the second is
    // built from bare braces to match. Pointers spare a copy of the five strings in each standing.
    for (const auto &[sid, s] : {std::pair<int, const standing *>{1, &one}, {2, &two}}) {
        const std::string n = std::to_string(sid);
        const std::string status = e2e::httpGet(port, "/index.html?sid=" + n).body;
        EXPECT_TRUE(has(status, s->statusPage)) << "status page of stream " << n << "\n" << status;
        const std::string listeners = e2e::httpGet(port, "/admin.cgi?sid=" + n, e2e::globalAdminAuth).body;
        EXPECT_TRUE(has(listeners, s->listenersPage)) << "listeners page of stream " << n << "\n"
                                                      << listeners;
    }
    // By the time this helper is called both streams have had an outcome, so neither may still be
    // shown as waiting. It looks at the whole summary, not at one stream's block.
    EXPECT_FALSE(has(summary, "Waiting on a Directory response")) << summary;
}

TEST(directoryStreams, EachStreamShowsItsOwnStandingOnEveryPage) {
    // Stream 1's adds are refused (505, then 470), then left unanswered; stream 2 is listed and updated.
    std::atomic<int> phase{0};
    // Declared after phase, which the handler holds by reference: locals are destroyed in reverse
    // order, so the directory goes first and its handler cannot outlive the variable. phase is
    // atomic because the test changes it while requests may be coming in.
    fakeHttpServer directory;
    directory.respond([&](const std::string &request) -> std::optional<fakeHttpServer::reply> {
        // Stream 2 is answered before phase is looked at, so its replies are the same throughout:
        // listed on an add, and a bare updatefreq on anything else, which the server logs as a
        // successful update.
        if (isStream2(request))
            return httpOk(isOp(request, "add") ? listedReply(32)
                                               : "<yp><resp><updatefreq>1</updatefreq></resp></yp>");
        // Phases apply to stream 1's adds alone; its other requests get an empty resp, which holds
        // no error.
        if (!isOp(request, "add"))
            return httpOk("<yp><resp/></yp>");
        if (phase == 0)
            return httpOk(refusedAdd(505));
        if (phase == 1)
            return httpOk(refusedAdd(470));
        // No reply at all: the request arrives but no status line follows, which drives the server
        // into its timeout and retries.
        return std::nullopt;
    });
    const int stream2Port = e2e::freePort();
    e2e::serverProcess server;
    // The short yptimeout and the low ypmaxretries let the third phase reach "Retries exceeded"
    // while the test waits. The 2 of yptimeout also returns in the "Retrying in 2 seconds" line
    // checked near the end.
    server.start(directoryConfig(server, directory.port(),
                                 "yptimeout=2\nypmaxretries=2\nstreamauthhash_1=" + hash1 +
                                     "\nstreamid_2=2\nstreamportlegacy_2=" + std::to_string(stream2Port) +
                                     "\nstreamauthhash_2=" + hash2 + "\n"));
    // Stream 2's source connects to its own port, so the test waits for that listener first; an
    // earlier connect could be refused.
    ASSERT_TRUE(server.waitForLog("[MICROSERVER] Listening for legacy source connections on port " +
                                  std::to_string(stream2Port)))
        << server.log();
    const int one = e2e::connectIcySource(server.legacyPort(), "source-test-secret");
    ASSERT_GE(one, 0);
    const int two = e2e::connectIcySource(stream2Port, "source-test-secret");
    ASSERT_GE(two, 0);
    const int port = server.basePort();

    // Stream 2 is updated in every phase (a new title each time) while stream 1 is turned away.
    const std::string updated2 = "[YP] Updating listing details for stream #2 succeeded.";
    // The log keeps the lines of earlier phases, so finding the success line proves nothing by
    // itself. The count is taken before the title is sent and must then grow: if it was 1, the
    // wait ends at 2. Both sources are fed meanwhile, so stream 1 stays connected too.
    const auto updateStream2 = [&](const std::string &song) {
        const std::size_t before = countOf(server.log(), updated2);
        newTitle(port, 2, song);
        return feedUntil({one, two}, [&] { return countOf(server.log(), updated2) > before; });
    };
    // The two streams' outcomes can come in either order, so one wait covers both. A 505 is logged
    // as "ignored", where the 470 of the next phase is logged as "failed".
    ASSERT_TRUE(feedUntil({one, two}, [&] {
        const std::string log = server.log();
        return has(log, "[YP] Stream #1 connection attempt ignored. YP2 error code is 505 [Refused]") &&
               has(log, "[YP] Stream #2 will be listed in the Directory.");
    })) << server.log();
    // Stream 2 succeeds once more after stream 1's refusal and before the pages are read. A
    // standing shared between the streams would by then show stream 2's success for stream 1.
    ASSERT_TRUE(updateStream2("First")) << server.log();
    expectStandings(port, maintenance1, listed2, "stream 1 refused with 505");

    // Set before the new title goes out, so that the add it brings about meets the new answer. In
    // the other order that add could still be refused with 505 and the wait for 470 would depend
    // on yet another one.
    phase = 1;
    newTitle(port, 1, "Again"); // stream 1's next report adds it again
    ASSERT_TRUE(feedUntil({one, two}, [&] {
        return has(server.log(), "[YP] Stream #1 connection attempt failed. YP2 error code is 470 [Refused]");
    })) << server.log();
    ASSERT_TRUE(updateStream2("Second")) << server.log();
    expectStandings(port, refused1, listed2, "stream 1 refused with 470");

    phase = 2;
    newTitle(port, 1, "Once%20more");
    // Starts at the bracket that closes the URL, so that the same text serves for the wait and,
    // with the URL put in front, for the check of the full line below.
    const std::string givenUp = "] failed for stream #1's add. Retries exceeded.";
    ASSERT_TRUE(feedUntil({one, two}, [&] { return has(server.log(), givenUp); })) << server.log();
    ASSERT_TRUE(updateStream2("Third")) << server.log();
    expectStandings(port, unreachable1, listed2, "stream 1's add given up");
    const std::string log = server.log();
    // Each failure line names the stream and the request.
    const std::size_t timeout = log.find("[YP] Timeout waiting for the status line (");
    ASSERT_NE(timeout, std::string::npos) << log;
    const std::string line = log.substr(timeout, log.find('\n', timeout) - timeout);
    EXPECT_TRUE(has(line, "] ) for stream #1's add. Retrying in 2 seconds.")) << line;
    EXPECT_TRUE(
        has(log, "[YP] Request [http://127.0.0.1:" + std::to_string(directory.port()) + "/yp2" + givenUp))
        << log;

    ::close(one);
    ::close(two);
    server.stop();
}

TEST(directoryStreams, EveryIdTheDirectoryGaveGetsItsRemove) {
    // Each add is listed under a new id; each update is refused (status 505) or unreadable, so the stream is
    // listed again and again before its source leaves.
    for (const std::string &updateReply :
         {std::string("<yp><resp><status><statuscode>505</statuscode><statustext>Busy</statustext></status>"
                      "</resp></yp>"),
          std::string("this is no document <<")}) {
        SCOPED_TRACE(updateReply);
        std::atomic<int> adds{0};
        fakeHttpServer directory;
        directory.respond([&](const std::string &request) -> std::optional<fakeHttpServer::reply> {
            // The counter is read before it is raised: the first add gets id 101, the second 102.
            // After n adds the ids handed out are 101 to 100 + n, the range allRemoved walks
            // through.
            if (isOp(request, "add"))
                return httpOk(listedReply(101 + adds++));
            if (isOp(request, "update"))
                return httpOk(updateReply);
            return httpOk("<yp><resp/></yp>");
        });
        e2e::serverProcess server;
        const int source =
            startWithSource(server, directory.port(), "yptimeout=1\nstreamauthhash_1=" + hash1 + "\n");
        ASSERT_GE(source, 0) << server.log();
        ASSERT_TRUE(feedUntil({source}, [&] {
            return has(server.log(), "[YP] Stream #1 will be listed in the Directory.");
        })) << server.log();
        // A new title: the update is refused, the stream is listed again, its next update refused, ...
        newTitle(server.basePort(), 1, "Song");
        // Three listings mean ids 101, 102 and 103 at the least, so two or more earlier ids have
        // been replaced. One title is enough to start this, as each new listing has its update
        // refused again.
        ASSERT_TRUE(feedUntil({source}, [&] {
            return countOf(server.log(), "[YP] Stream #1 will be listed in the Directory.") >= 3;
        })) << server.log();
        ::close(source);

        // Every id handed out (an add still on its way when the source left included) is removed.
        const auto removedIds = [&] {
            std::vector<std::string> ids;
            for (const std::string &r : directory.requests())
                if (isOp(r, "remove"))
                    ids.push_back(body(r));
            return ids;
        };
        // The removes are copied first and adds is read at each step of the loop. An add that
        // arrives in between widens the range, its remove is not in the copy, and the result is
        // false, so waitFor simply tries again. The closing id tag in the pattern keeps 101 from
        // matching a longer number, and the hash must follow directly.
        const auto allRemoved = [&] {
            const std::vector<std::string> removes = removedIds();
            for (int id = 101; id < 101 + adds; ++id) {
                bool found = false;
                for (const std::string &r : removes)
                    found = found || has(r, "<id>" + std::to_string(id) + "</id><authhash>" + hash1);
                if (!found)
                    return false;
            }
            return true;
        };
        ASSERT_TRUE(fakeHttpServer::waitFor(allRemoved, 60)) << server.log();
        // A remove that has reached the directory may not have had its answer handled yet, so the
        // log is waited for separately: one de-listed line for each id, at least.
        ASSERT_TRUE(fakeHttpServer::waitFor(
            [&] {
                return countOf(server.log(), "[YP] Stream #1 should now be de-listed from the Directory.") >=
                       static_cast<std::size_t>(adds.load());
            },
            60))
            << server.log();
        EXPECT_TRUE(has(server.log(), "[YP] Stream #1 was listed again under a new id: removing its earlier "
                                      "listing from the Directory."))
            << server.log();
        EXPECT_EQ(server.stop(), 0);
    }
}

TEST(directoryStreams, ACreatedAuthhashOfTheWrongFormIsNeitherSavedNorUsed) {
    fakeHttpServer directory;
    directory.respond([](const std::string &request) -> std::optional<fakeHttpServer::reply> {
        // The answer reports success, so the form of the hash is the one thing wrong with it:
        // "Ab-Cd-Ef" has 8 characters instead of 20, and two of them are hyphens.
        if (request.rfind("POST /createauthhash ", 0) == 0)
            return httpOk("<response><statusCode>200</statusCode><data><authhash>Ab-Cd-Ef</authhash></data>"
                          "</response>");
        // An add would be answered with a full listing. If the server did use the bad hash, the
        // add would go through and show up in the checks on the requests below.
        return httpOk(listedReply(31));
    });
    e2e::serverProcess server;
    // The config text given here has a developer key but no streamauthhash_1, which is what makes
    // the server ask the directory to create one.
    const int source = startWithSource(server, directory.port(), "ypdeveloperkey=DevKey0123456789\n");
    ASSERT_GE(source, 0) << server.log();
    const std::string unusable =
        "[YP] Unable to automatically create an authhash for stream #1: the Directory's "
        "answer holds no usable authhash (20 letters or digits). Nothing was saved.";
    ASSERT_TRUE(feedUntil({source}, [&] {
        return has(server.log(), unusable) &&
               has(server.log(), "[YP] Manual authhash creation for stream #1");
    })) << server.log();

    const std::string log = server.log();
    // One line means the unusable answer was not asked for and reported again up to this point.
    // The next check adds the tabs and the newline around it, which pins the level and shows that
    // nothing follows the message.
    EXPECT_EQ(countOf(log, unusable), 1u) << log;
    EXPECT_TRUE(has(log, "\tERROR\t" + unusable + "\n")) << log;
    EXPECT_FALSE(has(log, "Created authhash")) << log;
    EXPECT_FALSE(has(log, "Invalid authhash specified")) << log;
    // test.conf is where a created hash would have been saved, under this key.
    EXPECT_FALSE(has(e2e::readTextFile(server.dir().path() + "/test.conf"), "streamauthhash_1")) << log;
    for (const std::string &r : directory.requests())
        EXPECT_FALSE(isOp(r, "add")) << r; // never listed under it
    const std::string status = e2e::httpGet(server.basePort(), "/index.html?sid=1").body;
    EXPECT_TRUE(has(status, "not listed due to an empty authhash.")) << status;
    ::close(source);
    EXPECT_EQ(server.stop(), 0);
}

TEST(directoryStreams, AnAddAnsweredWithoutAnIdIsNoListing) {
    // A reply of status 200 whose id is empty names nothing that could be updated or removed.
    fakeHttpServer directory;
    directory.respond([](const std::string &request) -> std::optional<fakeHttpServer::reply> {
        // Apart from the empty id this is a complete listing, stnid included, so a server that
        // looked at the status or the stnid alone would take the stream as listed.
        if (isOp(request, "add"))
            return httpOk("<yp><resp><status><statuscode>200</statuscode></status><updatefreq>1</updatefreq>"
                          "<station><name>Test Stream</name><genre>Test</genre></station><id></id>"
                          "<stnid>4031</stnid></resp></yp>");
        return httpOk("<yp><resp/></yp>");
    });
    e2e::serverProcess server;
    const int source =
        startWithSource(server, directory.port(), "yptimeout=1\nstreamauthhash_1=" + hash1 + "\n");
    ASSERT_GE(source, 0) << server.log();
    // The newline belongs to the pattern: the message has to end after "id".
    const std::string noId = "[YP] Add error. key=1 without a listing id\n";
    const auto adds = [&] {
        std::size_t n = 0;
        for (const std::string &r : directory.requests())
            n += isOp(r, "add") ? 1 : 0;
        return n;
    };
    ASSERT_TRUE(feedUntil({source}, [&] { return has(server.log(), noId); })) << server.log();
    // The next report adds it again, as after any refused add; it is never reported as listed.
    newTitle(server.basePort(), 1, "Again");
    // Two adds at the directory are not enough, as the second answer may still be on its way. The
    // first and last match differ once the line stands in the log twice; with no match both are
    // npos and the wait goes on.
    ASSERT_TRUE(feedUntil({source}, [&] {
        return adds() >= 2 && server.log().find(noId) != server.log().rfind(noId);
    })) << server.log();
    const std::string xml =
        e2e::httpGet(server.basePort(), "/admin.cgi?mode=ypstatus", e2e::globalAdminAuth).body;
    // The directory answered with status 200 and no error code, so the 400 shown here is the
    // server's own way of reporting an add without an id.
    EXPECT_TRUE(has(xml, "<STREAM id=\"1\"><STATUS>ERROR</STATUS><CODE>400</CODE></STREAM>")) << xml;
    ::close(source);
    ASSERT_TRUE(server.waitForLog("Quorvane 1 source disconnected.")) << server.log();
    EXPECT_EQ(server.stop(), 0);
    // Read after the source has left and the server has stopped, so that anything written while
    // the stream was taken down is covered too. That is when a remove with an empty id would have
    // been sent.
    const std::string log = server.log();
    EXPECT_FALSE(has(log, "will be listed in the Directory")) << log;
    EXPECT_FALSE(has(log, "Internal error")) << log;
    for (const std::string &r : directory.requests())
        EXPECT_FALSE(has(body(r), "<id></id>")) << r;
}

TEST(directoryStreams, RefusedAndUnreadableRemovesNameTheStream) {
    // Each add is listed under a new id and each update refused, so the earlier id is removed under a key of
    // its own; every remove is refused (status 480) or unreadable. The key alone names no stream.
    for (const auto &[removeReply, line] :
         {std::pair<std::string, std::string>{"<yp><resp><status><statuscode>480</statuscode><statustext>Nope"
                                              "</statustext></status></resp></yp>",
                                              " code=480 text=Nope for stream #1's remove."},
          {"this is no document <<", " for stream #1's remove."}}) {
        SCOPED_TRACE(removeReply);
        std::atomic<int> adds{0};
        fakeHttpServer directory;
        directory.respond([&](const std::string &request) -> std::optional<fakeHttpServer::reply> {
            if (isOp(request, "add"))
                return httpOk(listedReply(101 + adds++));
            // Refusing each update is what produces a remove while the source is still connected:
            // the stream is added again under a new id and the earlier one has to go.
            if (isOp(request, "update"))
                return httpOk("<yp><resp><status><statuscode>505</statuscode><statustext>Busy</statustext>"
                              "</status></resp></yp>");
            return httpOk(removeReply);
        });
        e2e::serverProcess server;
        const int source =
            startWithSource(server, directory.port(), "yptimeout=1\nstreamauthhash_1=" + hash1 + "\n");
        ASSERT_GE(source, 0) << server.log();
        ASSERT_TRUE(feedUntil({source}, [&] {
            return has(server.log(), "[YP] Stream #1 will be listed in the Directory.");
        })) << server.log();
        newTitle(server.basePort(), 1, "Song");
        const auto removes = [&] {
            std::size_t n = 0;
            for (const std::string &r : directory.requests())
                n += isOp(r, "remove") ? 1 : 0;
            return n;
        };
        // The first remove is for an earlier id and comes while the source is being fed. Closing
        // the source then brings the one for the last id, and there is nothing left to feed, so
        // the second wait is a plain waitFor.
        ASSERT_TRUE(feedUntil({source}, [&] { return removes() >= 1; })) << server.log();
        ::close(source);
        ASSERT_TRUE(fakeHttpServer::waitFor([&] { return removes() >= 2; }, 60)) << server.log();
        EXPECT_EQ(server.stop(), 0);

        const std::string log = server.log();
        EXPECT_TRUE(has(log, "\tERROR\t[YP] Update error. key=1 code=505 msg=Busy for stream #1's update.\n"))
            << log;
        // Both removes, the earlier id's (under a key of its own) and the last one's, name the stream.
        std::size_t named = 0;
        // Goes through the error lines of the directory client one by one and counts those with
        // the expected ending. The refused updates are logged as errors as well, but they end in
        // "'s update." and do not count. Searching on from at + 1 moves past the current match.
        for (std::size_t at = log.find("\tERROR\t[YP] "); at != std::string::npos;
             at = log.find("\tERROR\t[YP] ", at + 1)) {
            const std::string one = log.substr(at, log.find('\n', at) - at);
            named += has(one, line) ? 1 : 0;
        }
        EXPECT_GE(named, 2u) << log;
    }
}

} // namespace
