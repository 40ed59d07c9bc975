// Peer bytes in log lines: requests, header lines, ICY header lines and user agents holding ESC, CR, NUL and
// DEL reach the real server's log with every control byte shown as '?', so no peer can forge a line or send
// terminal escapes to whoever reads the log.
#include "e2e/harness.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

using namespace e2e;

namespace {

// Sends the bytes and waits until the server has closed the connection.
void sendAndWaitForClose(int port, const std::string &bytes) {
    const int fd = connectLoopback(port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendAll(fd, bytes));
    char buf[4096];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 60000) <= 0 || recv(fd, buf, sizeof buf, 0) <= 0)
            break;
    }
    close(fd);
}

} // namespace

TEST(LogSafety, PeerControlBytesNeverReachTheLog) {
    serverProcess server;
    server.start(server.standardConfig("password=pass\nhttpstyledebug=1\nquorvanesourcedebug=1\n"
                                       "quorvane1clientdebug=1\nmicroserverdebug=1\n"));
    ASSERT_TRUE(server.waitForLog("[MICROSERVER] Listening for legacy source connections on port " +
                                  std::to_string(server.legacyPort())))
        << server.log();

    const std::string esc = "\x1b[2J", nul(1, '\0');
    struct Case {
        bool legacyPort;
        std::string bytes;
        std::string logged; // a text the log must then hold, masked
    } const cases[] = {
        {false, "GET /a" + esc + "b x y\r\n\r\n", "Badly formed HTTP request [GET /a?[2Jb x y]"},
        {false, "GET /a\rb" + nul + "c d e\r\n\r\n", "Badly formed HTTP request [GET /a?b?c d e]"},
        {false, "GET / HTTP/1.0\r\n" + esc + "no colon\r\n: v\r\n\r\n",
         "Bad HTTP header string [?[2Jno colon]"},
        {false, "GET / HTTP/1.0\r\n:" + esc + "\x7f\r\n\r\n",
         "Connection rejected. Bad HTTP header string [:?[2J?]"},
        {false, "GET / HTTP/1.0\r\nUser-Agent: Example" + esc + "\rPlayer\r\n\r\n",
         "Agent: `Example[2J?Player'"},
        {true, "pass\r\nicy-x" + esc + "\r" + nul + ":\r\n\r\n", "Bad icy header string [icy-x?[2J??:]"},
    };
    for (const Case &c : cases)
        sendAndWaitForClose(c.legacyPort ? server.legacyPort() : server.basePort(), c.bytes);
    ASSERT_EQ(server.stop(), 0);

    const std::string log = server.log();
    for (const Case &c : cases)
        EXPECT_NE(log.find(c.logged), std::string::npos) << c.logged << "\n" << log;
    for (const std::string &text : logTexts(log))
        for (const char ch : text)
            ASSERT_FALSE(static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f)
                << "control byte " << static_cast<int>(static_cast<unsigned char>(ch)) << " in [" << text
                << "]";
}

// File names from the configuration file reach the log with their control bytes and tabs masked too: the
// intro and backup files a source's stream loads and a stream's W3C log that cannot be opened, at start-up
// and again at a rotation. Every line stays one record.
TEST(LogSafety, FileNamesFromTheConfigurationNeverBreakALogLine) {
    serverProcess server;
    const std::string dir = server.dir().path();
    server.start(server.standardConfig("password=pass\nautodumptime=0\nstreamid_1=1\n"
                                       "streambackupfile_1=" +
                                       dir +
                                       "/no\tsuch.mp3\n"
                                       "streamintrofile_1=" +
                                       dir +
                                       "/no\x07intro.mp3\n"
                                       "streamw3clog_1=" +
                                       dir + "/no\x1b[2Jdir/w3c.log\n"));
    ASSERT_TRUE(server.waitForLog("[MICROSERVER] Listening for legacy source connections on port " +
                                  std::to_string(server.legacyPort())))
        << server.log();
    const int source = connectIcySource(server.legacyPort(), "pass");
    ASSERT_GE(source, 0) << server.log();
    ASSERT_TRUE(server.waitForLog("Could not open backup file")) << server.log();
    server.signal(SIGHUP);
    ASSERT_TRUE(server.waitForLog("[MAIN] Rotated log and W3C files")) << server.log();
    close(source);
    ASSERT_EQ(server.stop(), 0);

    std::string log;
    for (const char *name : {"/qv_serv_1.log", "/qv_serv.log"})
        log += readTextFile(dir + name);
    for (const std::string &text : {"Could not open backup file " + dir + "/no?such.mp3",
                                    "Could not open intro file " + dir + "/no?intro.mp3",
                                    "[W3C] Could not open file " + dir + "/no?[2Jdir/w3c.log"})
        EXPECT_NE(log.find(text), std::string::npos) << text << "\n" << log;
    for (const std::string &text : logTexts(log))
        for (const char ch : text)
            ASSERT_FALSE(static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f)
                << "control byte " << static_cast<int>(static_cast<unsigned char>(ch)) << " in [" << text
                << "]";
}
