// What admin.cgi's startrelay does once a relay has ended or was never possible, on the real server against
// a scripted upstream: after a refused answer (ICY bitrate over the limit, named or learnt from the audio, a
// framed set-up refused with its NAK) the relay status is 0 again and the start makes a new relay; a backup
// refused as the relay's own source keeps trying the relay URL, so the start finds it running; a stream
// without a relay URL gets none.
#include "e2e/harness.h"
#include "testKit/fakeHttpServer.h"
#include "testKit/mpegFrames.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

namespace {

using testKit::fakeHttpServer;

enum class afterStart { newRelay, keepsRunning, nothing };

struct Case {
    const char *name;
    unsigned long sid;
    std::string relayPath; // "" : the stream has no relay URL
    std::string backupPath;
    std::string extra;
    std::string reply;   // the upstream's answer to every request
    std::string endLine; // logged (after the log prefix) once the relay has ended or changed course
    afterStart expected;
};

const std::string limited = "maxbitrate=64000\n";
const std::string refusedBitrate =
    "Relay source rejected. Only bitrates up to 64000bps are allowed - detected "
    "128000bps.";

TEST(RelayStatus, StartRelayAfterARelayEndedOrCouldNotRun) {
    const Case cases[] = {
        {"ICY bitrate over the limit", 1, "/", "", limited,
         "ICY 200 OK\r\ncontent-type:audio/mpeg\r\nicy-br:128\r\n\r\n", refusedBitrate, afterStart::newRelay},
        {"ICY bitrate learnt from the audio over the limit", 1, "/", "", limited,
         "ICY 200 OK\r\ncontent-type:audio/mpeg\r\n\r\n" + testKit::mpegFrames(40, 128), refusedBitrate,
         afterStart::newRelay},
        {"framed set-up refused", 1, "/", "", limited,
         "HTTP/1.1 200 OK\r\ncontent-type:misc/meridax\r\nserver:Meridax/2.1 Upstream\r\n"
         "meridax-max-msg:16377\r\nmeridax-bitrate:128000\r\n\r\n",
         refusedBitrate, afterStart::newRelay},
        {"backup is the relay's own source", 1, "/stream/1", "/stream/1/", "",
         "HTTP/1.1 503 Service Unavailable\r\n\r\n",
         "Backup source rejected. The backup cannot be the same as the original relay source.",
         afterStart::keepsRunning},
        {"no relay URL", 2, "", "", "", "", "", afterStart::nothing},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fakeHttpServer up;
        for (int i = 0; i < 50; ++i)
            up.script(c.reply, true);
        const std::string base = "http://127.0.0.1:" + std::to_string(up.port());
        const std::string sid = std::to_string(c.sid);
        std::string streamLines = "streamid_" + sid + "=" + sid + "\n";
        if (!c.relayPath.empty())
            streamLines += "streamrelayurl_" + sid + "=" + base + c.relayPath + "\n";
        if (!c.backupPath.empty())
            streamLines += "streambackupurl_" + sid + "=" + base + c.backupPath + "\n";
        e2e::serverProcess server;
        server.start(
            server.standardConfig(streamLines + "relayreconnecttime=1\npublicserver=never\n" + c.extra));
        ASSERT_TRUE(server.waitForLog("[MICROSERVER] Listening for legacy source connections on port " +
                                      std::to_string(server.legacyPort())))
            << server.log();

        const std::string relay = "[RELAY 127.0.0.1:" + std::to_string(up.port()) +
                                  (c.relayPath == "/" ? "" : c.relayPath) + " sid=" + sid + "] ";
        const std::string connecting = relay + "Connecting to source relay...";
        if (!c.endLine.empty()) {
            const std::string tag = c.backupPath.empty() ? relay
                                                         : "[BACKUP 127.0.0.1:" + std::to_string(up.port()) +
                                                               c.backupPath + " sid=" + sid + "] ";
            ASSERT_TRUE(server.waitForLog(tag + c.endLine)) << server.log();
        }
        const std::size_t asked = up.requests().size();

        const std::string reply = e2e::askWhole(
            server.basePort(), "/admin.cgi?sid=" + sid + "&mode=startrelay", e2e::globalAdminAuth);
        EXPECT_EQ(reply.rfind("HTTP/1.1 302", 0), 0u) << reply;

        switch (c.expected) {
        case afterStart::newRelay:
            // A relay that had ended for good left status 0: the start makes a new one, which asks again.
            EXPECT_TRUE(server.waitForLogCount(connecting, 2)) << server.log();
            EXPECT_TRUE(server.waitForLogCount(relay + c.endLine, 2)) << server.log();
            EXPECT_GT(up.requests().size(), asked);
            break;
        case afterStart::keepsRunning: {
            // The connector goes on asking for the relay URL (as a relay), so the start makes none.
            EXPECT_TRUE(server.waitForLogCount(
                "Trying to restore connection to source relay as backup source did not work.", 2))
                << server.log();
            const auto requests = up.requests();
            ASSERT_GE(requests.size(), 3u);
            EXPECT_EQ(requests.back().rfind("GET " + c.relayPath + " HTTP/1.1\r\n", 0), 0u)
                << requests.back();
            EXPECT_NE(requests.back().find(" Relay\r\n"), std::string::npos) << requests.back();
            EXPECT_EQ(e2e::logLinesWithText(server.log(), connecting).size(), 1u) << server.log();
            EXPECT_EQ(e2e::logLinesWithText(server.log(), "[BACKUP 127.0.0.1:" + std::to_string(up.port()) +
                                                              c.backupPath + " sid=" + sid + "] " + c.endLine)
                          .size(),
                      1u);
            break;
        }
        case afterStart::nothing:
            // Nothing to connect to: no relay starts, so none logs (it used to try a host it could not
            // resolve). What a started relay logs comes within milliseconds; a second is plenty.
            std::this_thread::sleep_for(std::chrono::seconds(1));
            EXPECT_EQ(server.log().find("sid=" + sid + "] "), std::string::npos) << server.log();
            EXPECT_EQ(up.accepted(), 0);
            break;
        }
        EXPECT_EQ(server.stop(), 0);
    }
}

} // namespace
