// A framed encoder against the real qv_serv on its base port: the cipher key, the login, the configuration
// messages and standby, each answered with its exact bytes; a v1 listener then sees the stream's name and
// genre; a second encoder for the same stream is refused at standby and a wrong password at the login.
#include "e2e/harness.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using e2e::framedReply;

TEST(FramedSource, LogsInDescribesItsStreamAndGoesOnStandby) {
    e2e::serverProcess server;
    server.start(server.standardConfig());
    ASSERT_TRUE(server.waitForLog("[MICROSERVER] Listening for source and client connections on port " +
                                  std::to_string(server.basePort())))
        << server.log() << server.err();
    const std::string password = "source-test-secret";

    e2e::framedTestSource source(server.basePort());
    ASSERT_TRUE(source.connected());
    const std::string key = source.request(0x1009, "2.1");
    EXPECT_EQ(key, framedReply(0x1009, "ACK:plomek"));
    EXPECT_EQ(key.size(), 18u);
    const std::string allow = source.request(0x1001, testKit::framedLoginPayload("1", "dj", password));
    EXPECT_EQ(allow, framedReply(0x1001, "ACK:2.1:Allow"));
    EXPECT_EQ(allow.size(), 21u);

    struct Step {
        uint16_t type;
        std::string payload, reply;
    } steps[] = {
        {0x1008, "4096:4096", "ACK:4096"}, {0x1002, "128000:128000", "ACK"},
        {0x1040, "audio/mpeg", "ACK"},     {0x1100, "E2E Station", "ACK"},
        {0x1101, "Test Genre", "ACK"},     {0x1004, "", "ACK:Data transfer mode"},
    };
    for (const Step &s : steps)
        EXPECT_EQ(source.request(s.type, s.payload), framedReply(s.type, s.reply)) << s.payload;

    const int listener = e2e::connectLoopback(server.basePort());
    ASSERT_GE(listener, 0);
    ASSERT_TRUE(e2e::sendAll(listener, "GET / HTTP/1.0\r\nUser-Agent: ExamplePlayer/1.0\r\n\r\n"));
    const std::vector<std::string> head = e2e::readHeadLines(listener);
    ASSERT_FALSE(head.empty()) << server.log();
    EXPECT_EQ(head[0], "ICY 200 OK");
    EXPECT_NE(std::find(head.begin(), head.end(), "icy-name:E2E Station"), head.end());
    EXPECT_NE(std::find(head.begin(), head.end(), "icy-genre:Test Genre"), head.end());
    close(listener);

    e2e::framedTestSource second(server.basePort());
    EXPECT_EQ(second.logIn("1", "dj", password),
              framedReply(0x1009, "ACK:plomek") + framedReply(0x1001, "ACK:2.1:Allow"));
    EXPECT_EQ(second.request(0x1004, ""), framedReply(0x1004, "NAK:Stream In Use"));
    EXPECT_TRUE(second.closedByServer());

    e2e::framedTestSource wrong(server.basePort());
    EXPECT_EQ(wrong.logIn("1", "dj", "not-the-password"),
              framedReply(0x1009, "ACK:plomek") + framedReply(0x1001, "NAK:2.1:Deny"));
    EXPECT_TRUE(wrong.closedByServer());
    EXPECT_TRUE(server.waitForLog(
        "[SRC 127.0.0.1] Quorvane 2 source connection denied for user (dj) on stream #1. Bad password."))
        << server.log();

    EXPECT_EQ(server.stop(), 0) << server.log();
}

} // namespace
