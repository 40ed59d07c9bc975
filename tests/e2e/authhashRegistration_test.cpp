// The authhash workflow of the running qv_serv against a scripted directory on 127.0.0.1: the global
// administrator opens the create page of stream 1 (an ICY source on air), posts the form under a temporary
// id and polls until the created authhash is in the configuration file (0600, with its backup); another
// stream's administrator polling with stream 1's temporary id takes nothing, and stream 1 saves and lists
// its own. Where node and Chromium are installed, the page itself is driven in the headless browser as well.
#include "e2e/browserChecks.h"
#include "e2e/harness.h"
#include "e2e/scriptedDirectory.h"
#include "testKit/fakeHttpServer.h"
#include "testKit/rewriteChecks.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

// "admin:admin-test-secret", the standard configuration's administrator.
const std::string &globalAdmin = e2e::globalAdminAuth;
const std::string createdHash = "E2eHash1234567890abc";

std::string roundTrip(int port, const std::string &request) {
    const int fd = e2e::connectLoopback(port);
    if (fd < 0)
        return "(no connection)";
    std::string reply;
    if (e2e::sendAll(fd, request))
        reply = e2e::readUpTo(fd, 1 << 20);
    close(fd);
    return reply;
}

bool has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

TEST(AuthhashRegistration, ACreatedAuthhashEndsUpInTheConfigurationFile) {
    testKit::fakeHttpServer directory;
    const std::string answer = "<response><statusCode>200</statusCode><data><authhash>" + createdHash +
                               "</authhash></data></response>";
    directory.script("HTTP/1.1 200 OK\r\nContent-Length:" + std::to_string(answer.size()) + "\r\n\r\n" +
                     answer);

    e2e::serverProcess server;
    server.start(server.standardConfig(
        "publicserver=never\nautoauthhash=0\nypaddr=127.0.0.1\nypport=" + std::to_string(directory.port()) +
        "\nypdeveloperkey=DevKey0123456789\nstreamid_1=1\n"));
    ASSERT_TRUE(server.waitForLog("[MICROSERVER] Listening for legacy source connections on port " +
                                  std::to_string(server.legacyPort())))
        << server.log() << server.err();
    const int port = server.basePort();
    const int source = e2e::connectIcySource(server.legacyPort(), "source-test-secret", "Registered Radio");
    ASSERT_GE(source, 0) << server.log();
    std::vector<std::string> head; // in once the stream is on air
    const int listener = e2e::connectV1Listener(port, "User-Agent: ExamplePlayer/1.0\r\n", head);
    ASSERT_GE(listener, 0) << server.log();

    const e2e::httpReply page = e2e::httpGet(port, "/admin.cgi?sid=1&mode=register", globalAdmin);
    EXPECT_TRUE(has(page.body, "<title>Quorvane Authhash Management</title>")) << page.head << page.body;
    EXPECT_TRUE(has(page.body, "value=\"Create Authhash\"")) << page.body;

    const std::string form = "stationname=Registered%20Radio&genre=Jazz&countryiso=US";
    EXPECT_EQ(roundTrip(port, "POST /admin.cgi?sid=1&mode=createauthhash&tempid=12345678 HTTP/1.1\r\nHost: "
                              "127.0.0.1\r\n" +
                                  globalAdmin +
                                  "Content-Type: application/x-www-form-urlencoded; charset=UTF-8\r\n"
                                  "Content-Length: " +
                                  std::to_string(form.size()) + "\r\n\r\n" + form),
              "HTTP/1.1 200 OK\r\n" + e2e::adminDataSafetyHeads + "Connection:close\r\n\r\n");

    const std::string waiting = "HTTP/1.1 200 OK\r\n" + e2e::adminDataSafetyHeads +
                                "Content-Type:text/plain\r\nContent-Length:5\r\n"
                                "Cache-Control:no-cache\r\nAccess-Control-Allow-Origin:*\r\nConnection:close"
                                "\r\n\r\n666\r\n";
    const std::string done = waiting.substr(0, waiting.size() - 5) + "200\r\n";
    std::string polled;
    for (int attempt = 0; attempt < 600; ++attempt) { // a generous bound, never a measured time
        polled = roundTrip(port, "GET /admin.cgi?sid=1&mode=processing&tempid=12345678 HTTP/1.1\r\n" +
                                     globalAdmin + "\r\n");
        if (polled != waiting)
            break;
        usleep(50 * 1000);
    }
    EXPECT_EQ(polled, done);

    const auto requests = directory.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].rfind("POST /createauthhash HTTP/1.1\r\n", 0), 0u) << requests[0];
    EXPECT_TRUE(has(requests[0], "countryiso=US&genre=Jazz&k=DevKey0123456789&stationname=Registered%20Radio"
                                 "&veld=1"))
        << requests[0];

    const std::string conf = server.dir().path() + "/test.conf";
    EXPECT_TRUE(has(e2e::readTextFile(conf), "streamauthhash_1=" + createdHash)) << e2e::readTextFile(conf);
    struct stat st {};
    ASSERT_EQ(::stat(conf.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, testKit::writtenFileMode()); // the operator's file keeps its mode
    EXPECT_EQ(::stat((conf + ".backup").c_str(), &st), 0);
    EXPECT_TRUE(server.waitForLog("[CONFIG] Created authhash for stream #1")) << server.log();
    EXPECT_FALSE(has(server.log(), createdHash));

    close(listener);
    close(source);
    EXPECT_EQ(server.stop(), 0) << server.log();
}

TEST(AuthhashRegistration, AnotherStreamsAdministratorNeverTakesAStreamsCreatedAuthhash) {
    const std::string created = "Created0123456789xyz";
    const std::string answer =
        "<response><statusCode>200</statusCode><data><authhash>" + created + "</authhash></data></response>";
    const auto httpOk = [](const std::string &body) {
        return "HTTP/1.1 200 OK\r\nContent-Length:" + std::to_string(body.size()) + "\r\n\r\n" + body;
    };
    testKit::fakeHttpServer directory;
    directory.script(httpOk(answer));
    directory.script(
        httpOk("<yp><resp><status><statuscode>200</statuscode></status><updatefreq>1</updatefreq>"
               "<station><name>Test Stream</name><genre>Test</genre></station><id>31</id>"
               "<stnid>4031</stnid></resp></yp>"));
    directory.script(httpOk("<yp><resp/></yp>")); // the remove at the end

    // Stream 1 is public without an authhash, so it has one created; stream 3 has an administrator of its
    // own.
    e2e::serverProcess server;
    const int source = scriptedDirectory::startWithSource(
        server, directory.port(),
        "ypdeveloperkey=DevKey0123456789\nstreamid_3=3\nstreamadminpassword_3=S3ADMIN\n");
    ASSERT_GE(source, 0) << server.log();
    // Audio until the creation is asked for, then none until the poll is done: stream 1 looks at its answer
    // only as its audio arrives, so the poll comes first.
    ASSERT_TRUE(scriptedDirectory::feedUntil({source}, [&] { return directory.requests().size() >= 1; }))
        << server.log();
    EXPECT_EQ(directory.requests()[0].rfind("POST /createauthhash HTTP/1.1\r\n", 0), 0u);

    // Stream 3's administrator polls with the temporary id stream 1's creation once had (its stream id).
    std::string polled;
    for (int attempt = 0; attempt < 600; ++attempt) { // a generous bound, never a measured time
        polled =
            e2e::httpGet(server.basePort(), "/admin.cgi?sid=3&mode=processing&tempid=1&pass=S3ADMIN").body;
        if (polled != "666\r\n")
            break;
        usleep(50 * 1000);
    }
    EXPECT_EQ(polled.rfind("404\r\n", 0), 0u) << polled;

    // Stream 1 takes its own answer, saves it and is listed with it.
    ASSERT_TRUE(scriptedDirectory::feedUntil({source}, [&] { return directory.requests().size() >= 2; }))
        << server.log();
    EXPECT_TRUE(has(scriptedDirectory::body(directory.requests()[1]), "<authhash>" + created + "</authhash>"))
        << directory.requests()[1];
    EXPECT_TRUE(server.waitForLog("[YP] Stream #1 will be listed in the Directory.")) << server.log();
    const std::string conf = e2e::readTextFile(server.dir().path() + "/test.conf");
    EXPECT_TRUE(has(conf, "streamauthhash_1=" + created)) << conf;
    EXPECT_FALSE(has(conf, "streamauthhash_3")) << conf;
    EXPECT_FALSE(has(server.log(), "Created authhash for stream #3")) << server.log();
    EXPECT_FALSE(has(server.log(), "Manual authhash creation for stream #1")) << server.log();

    close(source);
    EXPECT_EQ(server.stop(), 0) << server.log();
}

TEST(AuthhashRegistration, ThePageWorksInAHeadlessBrowser) {
    QV_NEEDS_BROWSER();
    const int directoryPort = e2e::freePort();
    e2e::serverProcess server;
    server.start(server.standardConfig(
        "publicserver=never\nautoauthhash=0\nypaddr=127.0.0.1\nypport=" + std::to_string(directoryPort) +
        "\nypdeveloperkey=DevKey0123456789\nstreamid_1=1\n"));
    ASSERT_TRUE(server.waitForLog("[MICROSERVER] Listening for legacy source connections on port " +
                                  std::to_string(server.legacyPort())))
        << server.log() << server.err();
    const int source = e2e::connectIcySource(server.legacyPort(), "source-test-secret", "Browser Radio");
    ASSERT_GE(source, 0) << server.log();
    std::vector<std::string> head;
    const int listener = e2e::connectV1Listener(server.basePort(), "User-Agent: ExamplePlayer/1.0\r\n", head);
    ASSERT_GE(listener, 0) << server.log();

    const std::string script = std::string(QV_SETUP_DIR) + "/../scripts/authhashPageBrowserCheck.js";
    const std::string output = server.dir().path() + "/browser.txt";
    // QV_BROWSER_SHOTS names a folder that keeps the screenshots for a look afterwards.
    const std::string shots = e2e::browserShotFolder(server.dir().path());
    const std::string command = "node " + script + " http://127.0.0.1:" + std::to_string(server.basePort()) +
                                " admin-test-secret " + std::to_string(directoryPort) + " " + shots + " >" +
                                output + " 2>&1";
    const int rc = std::system(command.c_str());
    EXPECT_EQ(rc, 0) << e2e::readTextFile(output) << server.log();
    EXPECT_TRUE(has(e2e::readTextFile(output), "no script errors")) << e2e::readTextFile(output);
    EXPECT_TRUE(
        has(e2e::readTextFile(server.dir().path() + "/test.conf"), "streamauthhash_1=BrowserHash123456789"));

    close(listener);
    close(source);
    EXPECT_EQ(server.stop(), 0) << server.log();
}

} // namespace
