// A real qv_serv lists its public ICY stream in a scripted directory on 127.0.0.1: the add as the directory
// receives it, the update after a title change, the remove when the source leaves, and a stream without an
// authhash that first has one created and saved to the configuration file.
#include "e2e/harness.h"
#include "e2e/scriptedDirectory.h"
#include "testKit/fakeHttpServer.h"
#include "testKit/rewriteChecks.h"

#include "foundation/serverIdentity.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

using scriptedDirectory::body;
using scriptedDirectory::directoryConfig;
using scriptedDirectory::feedUntil;
using scriptedDirectory::startWithSource;
using testKit::fakeHttpServer;

// The first test configures this hash for stream 1, so the first request is already the add. The
// same text is then expected in the add, update and remove bodies.
const std::string streamHash = "Abcdefghij0123456789";

// Content-Length is counted from the body, so a reply can be changed without adjusting a number:
// "<yp><resp/></yp>" gives Content-Length:16.
std::string httpOk(const std::string &body) {
    return "HTTP/1.1 200 OK\r\nContent-Length:" + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Answers the add in both tests. The id 31 must come back in the later update and remove, and it
// differs from the stnid 4031, so sending the wrong one fails those checks.
const std::string listedReply =
    "<yp><resp><status><statuscode>200</statuscode></status><updatefreq>1</updatefreq>"
    "<station><name>Test Stream</name><genre>Test</genre></station><id>31</id>"
    "<stnid>4031</stnid></resp></yp>";

std::string version() {
    using namespace serverIdentity;
    return std::to_string(versionMajor) + "." + std::to_string(versionMinor) + "." +
           std::to_string(versionRevision) + "." + std::to_string(versionBuild);
}

TEST(directoryListing, APublicStreamIsAddedUpdatedAndRemoved) {
    fakeHttpServer directory;
    // The replies are queued before the server starts, in the order its requests are expected:
    // add, update, remove. The indexes 0, 1 and 2 into requests() below rely on that order.
    directory.script(httpOk(listedReply));
    directory.script(httpOk("<yp><resp><updatefreq>1</updatefreq></resp></yp>"));
    directory.script(httpOk("<yp><resp/></yp>"));
    e2e::serverProcess server;
    const int source = startWithSource(server, directory.port(), "streamauthhash_1=" + streamHash + "\n");
    ASSERT_GE(source, 0) << server.log();
    ASSERT_TRUE(feedUntil({source}, [&] { return directory.requests().size() >= 1; }));
    const std::string add = directory.requests()[0];
    // rfind with position 0 matches only at the very start, so this pins the request line and the
    // Host header right after it.
    EXPECT_EQ(add.rfind("POST /yp2 HTTP/1.1\r\nHost:127.0.0.1\r\n", 0), 0u) << add;
    EXPECT_NE(add.find("\r\nX-Forwarded-For:127.0.0.1 \r\n"), std::string::npos) << add;
    EXPECT_NE(add.find("\r\nContent-Type:text/xml; charset=utf-8\r\n"), std::string::npos) << add;
    // The whole body is compared, so an extra, missing or reordered element fails. The port is the
    // base port, although the source is a legacy one.
    EXPECT_EQ(body(add),
              "<?xml version=\"1.0\" encoding=\"utf-8\"?><yp version=\"2\"><cmd op=\"add\" seq=\"1\">"
              "<url><protocol>http</protocol><port>" +
                  std::to_string(server.basePort()) +
                  "</port><path>/</path></url><bitrate>128000</bitrate><mimetype>audio/mpeg"
                  "</mimetype><maxclients>32</maxclients><authhash>" +
                  streamHash + "</authhash><source>Legacy / Unknown</source><veld>" + version() + "/" +
                  serverIdentity::platformWord + "</veld></cmd></yp>");
    // The recorded request shows only that the add arrived. This line shows its reply was handled
    // too, so the title change below acts on a listed stream.
    ASSERT_TRUE(server.waitForLog("[YP] Stream #1 will be listed in the Directory."));

    // The title goes in as Test%20Song and must reach the directory decoded, as "Test Song".
    const e2e::httpReply updated = e2e::httpGet(
        server.basePort(), "/admin.cgi?sid=1&mode=updinfo&pass=source-test-secret&song=Test%20Song");
    EXPECT_EQ(updated.head.rfind("HTTP/1.1 200", 0), 0u) << updated.head;
    ASSERT_TRUE(feedUntil({source}, [&] { return directory.requests().size() >= 2; }));
    const std::string update = body(directory.requests()[1]);
    EXPECT_NE(update.find("<cmd op=\"update\" seq=\"1\">"), std::string::npos) << update;
    EXPECT_NE(update.find("<id>31</id><authhash>" + streamHash + "</authhash>"), std::string::npos) << update;
    EXPECT_NE(update.find("<metadata><title seq=\"1\">Test Song</title></metadata>"), std::string::npos)
        << update;
    // Waiting for the update to finish before closing the source keeps the remove a separate,
    // third request.
    ASSERT_TRUE(server.waitForLog("[YP] Updating listing details for stream #1 succeeded."));

    ::close(source);
    // The source is closed by now, so this wait takes only the condition and a limit, not a socket
    // to feed.
    ASSERT_TRUE(fakeHttpServer::waitFor([&] { return directory.requests().size() >= 3; }, 60));
    EXPECT_EQ(body(directory.requests()[2]), "<?xml version=\"1.0\" encoding=\"utf-8\"?><yp "
                                             "version=\"2\"><cmd op=\"remove\" seq=\"1\"><url><port>" +
                                                 std::to_string(server.basePort()) +
                                                 "</port></url><id>31</id><authhash>" + streamHash +
                                                 "</authhash></cmd></yp>");
    ASSERT_TRUE(server.waitForLog("[YP] Stream #1 should now be de-listed from the Directory."));
    // The log is searched after the stop, so lines written during shutdown count too.
    EXPECT_EQ(server.stop(), 0);
    EXPECT_EQ(server.log().find(streamHash), std::string::npos); // never in the log
}

TEST(directoryListing, AStreamWithoutAuthhashGetsOneCreatedAndSaved) {
    const std::string created = "Created0123456789xyz";
    fakeHttpServer directory;
    // The create reply has its own layout, response and data instead of yp and resp, and comes
    // first because the add needs the hash it carries.
    directory.script(httpOk("<response><statusCode>200</statusCode><data><authhash>" + created +
                            "</authhash></data></response>"));
    directory.script(httpOk(listedReply));
    directory.script(httpOk("<yp><resp/></yp>")); // the remove at the end
    e2e::serverProcess server;
    // No streamauthhash_1 is set here, only the developer key, which must come back as k in the
    // create request.
    const int source = startWithSource(server, directory.port(), "ypdeveloperkey=DevKey0123456789\n");
    ASSERT_GE(source, 0) << server.log();
    ASSERT_TRUE(feedUntil({source}, [&] { return directory.requests().size() >= 2; }));
    const std::string create = directory.requests()[0];
    EXPECT_EQ(create.rfind("POST /createauthhash HTTP/1.1\r\n", 0), 0u) << create;
    // The names are in alphabetical order, the space is sent as %20, and the empty website has no
    // equals sign.
    EXPECT_EQ(body(create), "genre=Test&k=DevKey0123456789&stationname=Test%20Stream&veld=1&website");
    // The file is read only after this line reports the save; reading earlier could find the old
    // text.
    ASSERT_TRUE(
        server.waitForLog("[CONFIG] Created authhash for stream #1 [saved to the configuration file]"));
    EXPECT_NE(body(directory.requests()[1]).find("<authhash>" + created + "</authhash>"), std::string::npos);

    const std::string conf = server.dir().path() + "/test.conf";
    EXPECT_NE(e2e::readTextFile(conf).find("streamauthhash_1=" + created), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat(conf.c_str(), &st), 0);
    // The mask drops the file type bits, so a regular file's 0100644 compares as 0644.
    EXPECT_EQ(st.st_mode & 0777, testKit::writtenFileMode()); // the operator's file keeps its mode
    ::close(source);
    EXPECT_EQ(server.stop(), 0);
    EXPECT_EQ(server.log().find(created), std::string::npos);
}

} // namespace
