// A real qv_serv against a directory on 127.0.0.1 that misbehaves: one that refuses a listing's update and
// its re-add still gets the remove of the id it gave; one that never sends a status line is given up after
// yptimeout with a line naming the phase; one that fails authhash requests does not hold another stream's
// add; one that refuses connections is "unable to connect" on every page and report alike.
#include "e2e/harness.h"
#include "e2e/scriptedDirectory.h"
#include "testKit/fakeHttpServer.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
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

// 20 letters or digits, so the server accepts it as an authhash and goes on to the add.
const std::string streamHash = "Abcdefghij0123456789";

fakeHttpServer::reply httpOk(const std::string &body) {
    return {"HTTP/1.1 200 OK\r\nContent-Length:" + std::to_string(body.size()) + "\r\n\r\n" + body};
}

// A fixed listing, unlike a numbered one: whichever add receives it, the id to be updated or
// removed is 31.
const std::string listedReply =
    "<yp><resp><status><statuscode>200</statuscode></status><updatefreq>1</updatefreq>"
    "<station><name>Test Stream</name><genre>Test</genre></station><id>31</id>"
    "<stnid>4031</stnid></resp></yp>";

bool has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// An authhash request is known by its request line, because it goes to a path of its own; the
// other names are left to isOp. Either branch gives a bool, which adds 0 or 1. The list of
// requests is fetched anew at each call, so the count can be polled in a wait.
std::size_t countOf(fakeHttpServer &directory, const std::string &what) {
    std::size_t n = 0;
    for (const std::string &r : directory.requests())
        n += what == "createauthhash" ? r.rfind("POST /createauthhash ", 0) == 0 : isOp(r, what);
    return n;
}

TEST(directoryTrouble, AListingRefusedAfterItsIdIsStillRemovedWhenTheSourceLeaves) {
    fakeHttpServer directory;
    std::atomic<int> adds{0};
    directory.respond([&](const std::string &request) -> std::optional<fakeHttpServer::reply> {
        // The first add finds the counter at 0 and is listed under id 31; later ones are refused
        // with code 400 inside a status of 200. After the refused update the stream therefore has
        // an id at the directory although its latest add failed.
        if (isOp(request, "add"))
            return httpOk(adds++ == 0 ? listedReply
                                      : "<yp><resp><status><statuscode>200</statuscode></status><error><code>"
                                        "400</code><message>Refused</message></error></resp></yp>");
        if (isOp(request, "update"))
            return httpOk("<yp><resp><status><statuscode>500</statuscode><statustext>No</statustext></status>"
                          "</resp></yp>");
        return httpOk("<yp><resp/></yp>");
    });
    e2e::serverProcess server;
    const int source =
        startWithSource(server, directory.port(), "yptimeout=1\nstreamauthhash_1=" + streamHash + "\n");
    ASSERT_GE(source, 0) << server.log();
    ASSERT_TRUE(feedUntil({source}, [&] {
        return has(server.log(), "[YP] Stream #1 will be listed in the Directory.");
    })) << server.log();
    // A new title is reported: the update is refused, and the re-add that follows is refused too.
    const e2e::httpReply updated = e2e::httpGet(
        server.basePort(), "/admin.cgi?sid=1&mode=updinfo&pass=source-test-secret&song=Test%20Song");
    EXPECT_EQ(updated.head.rfind("HTTP/1.1 200", 0), 0u) << updated.head;
    // The source may not leave before the second add has been refused. Otherwise the remove would
    // follow a stream that still counts as listed, which is the ordinary case and not the one
    // tested here.
    ASSERT_TRUE(feedUntil({source}, [&] {
        return server.log().find(
                   "[YP] Stream #1 connection attempt failed. YP2 error code is 400 [Refused]") !=
               std::string::npos;
    })) << server.log();
    EXPECT_TRUE(has(server.log(), "[YP] Update error. key=1 code=500 msg=No"));

    ::close(source);
    // The latest outcome is a refusal, yet the remove must still come: the directory holds the
    // listing with id 31 until it is told otherwise.
    ASSERT_TRUE(fakeHttpServer::waitFor([&] { return countOf(directory, "remove") >= 1; }, 60))
        << server.log();
    // Each match overwrites the one before, so the last remove is checked. It must carry the id
    // from the first add together with the stream's hash.
    std::string remove;
    for (const std::string &r : directory.requests())
        if (isOp(r, "remove"))
            remove = body(r);
    EXPECT_TRUE(has(remove, "<id>31</id><authhash>" + streamHash + "</authhash>")) << remove;
    ASSERT_TRUE(server.waitForLog("[YP] Stream #1 should now be de-listed from the Directory."))
        << server.log();
    EXPECT_EQ(server.stop(), 0);
}

TEST(directoryTrouble, ADirectoryThatNeverSendsItsStatusLineIsGivenUpAfterYpTimeout) {
    fakeHttpServer directory;
    // An empty optional for whatever is asked: the connection is accepted and the request read,
    // but no byte of an answer follows.
    directory.respond([](const std::string &) { return std::optional<fakeHttpServer::reply>(); });
    e2e::serverProcess server;
    // The shared idle limit (a source's) is far longer: only yptimeout may end the wait.
    const int source = startWithSource(
        server, directory.port(), "yptimeout=2\nautodumptime=120\nstreamauthhash_1=" + streamHash + "\n");
    ASSERT_GE(source, 0) << server.log();
    const std::string timeout = "[YP] Timeout waiting for the status line (";
    ASSERT_TRUE(feedUntil({source}, [&] { return has(server.log(), timeout); })) << server.log();

    const std::string log = server.log();
    // Cut out from the first timeout up to its newline, since the checks below, the search for the
    // last bracket above all, must not reach into other lines.
    const std::string line =
        log.substr(log.find(timeout), log.find('\n', log.find(timeout)) - log.find(timeout));
    EXPECT_TRUE(has(line, "] ) for stream #1's add. Retrying in 2 seconds.")) << line;
    // The elapsed time it names is yptimeout's, not the shared limit's.
    const int elapsed = std::atoi(line.c_str() + line.rfind('[') + 1);
    // The lower bound is the yptimeout of 2 set above, the upper one the autodumptime of 120. A
    // wait ended by the source's idle limit would name 120 or more.
    EXPECT_GE(elapsed, 2) << line;
    EXPECT_LT(elapsed, 120) << line;
    ::close(source);
    server.stop();
}

TEST(directoryTrouble, FailingAuthhashRequestsDoNotHoldAnotherStreamsAdd) {
    fakeHttpServer directory;
    directory.respond([](const std::string &request) -> std::optional<fakeHttpServer::reply> {
        // Authhash creation fails at the HTTP level, while adds and updates on the same directory
        // work, so stream 1's trouble is confined to its own request.
        if (request.rfind("POST /createauthhash ", 0) == 0)
            return fakeHttpServer::reply{"HTTP/1.1 500 Broken\r\nContent-Length:0\r\n\r\n"};
        return httpOk(isOp(request, "add") ? listedReply
                                           : "<yp><resp><updatefreq>60</updatefreq></resp></yp>");
    });
    const int stream2Port = e2e::freePort();
    e2e::serverProcess server;
    // A long yptimeout: the authhash request's retry wait outlasts the test, so only an add that passes it
    // can arrive.
    server.start(directoryConfig(server, directory.port(),
                                 "yptimeout=300\nypdeveloperkey=DevKey0123456789\nstreamid_2=2\n"
                                 "streamportlegacy_2=" +
                                     std::to_string(stream2Port) + "\nstreamauthhash_2=" + streamHash +
                                     "\n"));
    ASSERT_TRUE(server.waitForLog("[MICROSERVER] Listening for legacy source connections on port " +
                                  std::to_string(stream2Port)))
        << server.log();

    const int first = e2e::connectIcySource(server.legacyPort(), "source-test-secret");
    ASSERT_GE(first, 0);
    // The second source must not connect earlier. Once this line is logged, stream 1's request has
    // failed and its long retry wait lies ahead, so stream 2's add has to get past it.
    ASSERT_TRUE(feedUntil({first}, [&] {
        return has(server.log(), "generated unknown HTTP response code (500)");
    })) << server.log();
    const int second = e2e::connectIcySource(stream2Port, "source-test-secret");
    ASSERT_GE(second, 0);
    // Stream 1 has no authhash, so an add here is stream 2's. The limit of 120 stays below the
    // yptimeout of 300: an add held back until the authhash retry would come too late to pass.
    ASSERT_TRUE(feedUntil(
        {first, second}, [&] { return countOf(directory, "add") >= 1; }, 120))
        << server.log();
    EXPECT_EQ(countOf(directory, "createauthhash"), 1u); // still in its wait
    ASSERT_TRUE(server.waitForLog("[YP] Stream #2 will be listed in the Directory.")) << server.log();
    ::close(first);
    ::close(second);
    server.stop();
}

TEST(directoryTrouble, ARefusingDirectoryIsUnableToConnectOnEveryPage) {
    // A stream with its authhash (its add fails) and one without (only the authhash creation is tried).
    for (const std::string &extra :
         {"streamauthhash_1=" + streamHash + "\n", std::string("ypdeveloperkey=DevKey0123456789\n")}) {
        e2e::serverProcess server;
        // No fake directory runs in this test; the configured port refuses the connection, so the
        // failure comes before any request is sent.
        server.start(directoryConfig(server, fakeHttpServer::refusedPort(), extra));
        ASSERT_TRUE(server.waitForLog("[MICROSERVER] Listening for legacy source connections on port " +
                                      std::to_string(server.legacyPort())))
            << server.log();
        const int source = e2e::connectIcySource(server.legacyPort(), "source-test-secret");
        ASSERT_GE(source, 0);
        // Both variants end up at this line, whether it was the add or the authhash creation that
        // failed, so one wait serves for both. The pages are read after it, when the failed
        // connection has been noted.
        ASSERT_TRUE(feedUntil({source}, [&] { return has(server.log(), " Restarting in 30 seconds."); }))
            << server.log();

        const int port = server.basePort();
        const std::string status = e2e::httpGet(port, "/index.html?sid=1").body;
        EXPECT_TRUE(has(status, "Server is currently up and unable to connect to the Directory.")) << status;
        const std::string summary = e2e::httpGet(port, "/admin.cgi", e2e::globalAdminAuth).body;
        EXPECT_TRUE(has(summary, "Status: <b>Unable to connect to the Directory.")) << summary;
        const std::string listeners = e2e::httpGet(port, "/admin.cgi?sid=1", e2e::globalAdminAuth).body;
        EXPECT_TRUE(has(listeners, "Server is currently up and unable to connect to the Directory."))
            << listeners;
        // The report has to agree with the three pages above, and it must do so for the stream
        // without an authhash as well, for which no add was tried.
        const std::string report = e2e::httpGet(port, "/admin.cgi?mode=ypstatus", e2e::globalAdminAuth).body;
        EXPECT_TRUE(has(report, "<STREAM id=\"1\"><STATUS>YP_NOT_FOUND</STATUS></STREAM>")) << report;
        ::close(source);
        EXPECT_EQ(server.stop(), 0);
    }
}

} // namespace
