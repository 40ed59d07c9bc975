// /admin.cgi against the real qv_serv: the 401 without credentials, the administrator's redirect of a stream
// mode without a stream, the metadata update with the source password (empty 200, log line, the title in a
// listener's inline metadata), the source password refused elsewhere, and a run without `adminpassword`.
#include "e2e/harness.h"
#include "e2e/streamChecks.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

namespace {

using e2e::readHeadLines;
using e2e::readUpTo;
using e2e::sendAll;

const std::string unauthorized =
    "HTTP/1.0 401 Unauthorized\r\n" + e2e::adminSafetyHeads +
    "Server:Quorvane VELD\r\nWWW-authenticate:basic realm=\"Quorvane Server\"\r\n"
    "Content-type:text/html;charset=utf-8\r\n\r\n"
    "<html><head>Unauthorized<title>Quorvane Administrator</title></head></html>";
const std::string updated =
    "HTTP/1.1 200 OK\r\n" + e2e::adminDataSafetyHeads + "Content-Length:0\r\nConnection:close\r\n\r\n";
constexpr std::size_t metaInterval = 8192;

// Everything the server answers to one request, up to its close.
std::string ask(int port, const std::string &target, const std::string &headers = "") {
    const int fd = e2e::connectLoopback(port);
    if (fd < 0)
        return "(no connection)";
    std::string reply;
    if (sendAll(fd, "GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\n" + headers + "\r\n"))
        reply = readUpTo(fd, 1 << 20);
    close(fd);
    return reply;
}

bool waitForPorts(const e2e::serverProcess &server) {
    return server.waitForLog("[MICROSERVER] Listening for legacy source connections on port " +
                             std::to_string(server.legacyPort()));
}

// The text of each inline metadata block a listener gets while reading up to `audioWanted` audio bytes, until
// one holds `wanted`.
bool metadataArrives(int fd, const std::string &wanted, std::size_t audioWanted) {
    for (std::size_t audio = 0; audio < audioWanted; audio += metaInterval) {
        if (readUpTo(fd, metaInterval).size() != metaInterval)
            return false;
        const std::string length = readUpTo(fd, 1);
        if (length.size() != 1)
            return false;
        const std::string block = readUpTo(fd, 16 * static_cast<unsigned char>(length[0]));
        if (block.find(wanted) != std::string::npos)
            return true;
    }
    return false;
}

TEST(AdminCgi, CredentialsRedirectAndMetadataUpdateReachAListener) {
    e2e::serverProcess server;
    server.start(server.standardConfig("buffertype=0\nfixedbuffersize=1048576\n"));
    ASSERT_TRUE(waitForPorts(server)) << server.log() << server.err();
    const int port = server.basePort();

    EXPECT_EQ(ask(port, "/admin.cgi"), unauthorized);
    const std::string redirect =
        ask(port, "/admin.cgi?mode=kicksrc", "Authorization: Basic YWRtaW46YWRtaW4tdGVzdC1zZWNyZXQ=\r\n");
    EXPECT_EQ(redirect.substr(0, redirect.find("\r\n")), "HTTP/1.1 302 Found");
    EXPECT_NE(redirect.find("\r\nLocation:/index.html\r\n"), std::string::npos) << redirect;

    // A live ICY source on stream 1 and a listener that takes inline metadata.
    const std::string sent = e2e::audioPattern(320 * 1024);
    const int source = e2e::connectLoopback(server.legacyPort());
    ASSERT_GE(source, 0);
    ASSERT_TRUE(sendAll(source, "source-test-secret\r\n"));
    ASSERT_EQ(readUpTo(source, 20), "OK2\r\nicy-caps:11\r\n\r\n") << server.log();
    ASSERT_TRUE(sendAll(source, "icy-name:E2E Radio\r\nicy-br:128\r\ncontent-type:audio/mpeg\r\n\r\n"));
    ASSERT_TRUE(sendAll(source, sent.data(), 16 * 1024));

    int listener = -1;
    for (int attempt = 0; attempt < 600 && listener < 0; ++attempt) {
        const int fd = e2e::connectLoopback(port);
        ASSERT_GE(fd, 0);
        const std::vector<std::string> head =
            sendAll(fd, "GET / HTTP/1.0\r\nUser-Agent: ExamplePlayer/1.0\r\nIcy-MetaData:1\r\n\r\n")
                ? readHeadLines(fd)
                : std::vector<std::string>{};
        if (!head.empty() && head[0] == "ICY 200 OK") {
            listener = fd;
            break;
        }
        close(fd);
        usleep(50 * 1000); // the source is not on air yet
    }
    ASSERT_GE(listener, 0) << server.log();

    EXPECT_EQ(ask(port, "/admin.cgi?sid=1&mode=updinfo&pass=source-test-secret&song=A%20-%20B"), updated);
    EXPECT_TRUE(server.waitForLog("[ADMINCGI] Title update for stream #1 [A - B]")) << server.log();
    // Audio after the update carries the new title to the listener.
    ASSERT_TRUE(sendAll(source, sent.data() + 16 * 1024, sent.size() - 16 * 1024));
    EXPECT_TRUE(metadataArrives(listener, "StreamTitle='A - B';", sent.size()));

    EXPECT_EQ(ask(port, "/admin.cgi?sid=1&mode=kicksrc&pass=source-test-secret"), unauthorized);

    close(listener);
    close(source);
    EXPECT_EQ(server.stop(), 0) << server.log();
}

TEST(AdminCgi, WithoutAdminPasswordTheSourcePasswordOpensTheAdminPages) {
    e2e::serverProcess server;
    server.start(server.standardConfig("adminpassword=\n"));
    ASSERT_TRUE(waitForPorts(server)) << server.log() << server.err();
    // clang-format off
    const std::string warning = "[CONFIG] `adminpassword' is not set, so the source `password' also opens the administration pages.";
    // clang-format on
    EXPECT_EQ(e2e::logLinesWithText(server.log(), warning).size(), 1u) << server.log();
    const std::string summary = ask(server.basePort(), "/admin.cgi?pass=source-test-secret");
    EXPECT_EQ(summary.substr(0, summary.find("\r\n")), "HTTP/1.1 200 OK");
    EXPECT_NE(summary.find("<font class=\"logo\">&nbsp;Quorvane Server Summary</font>"), std::string::npos);
    EXPECT_EQ(ask(server.basePort(), "/admin.cgi?pass=wrong"), unauthorized);
    EXPECT_EQ(server.stop(), 0) << server.log();
}

} // namespace
