// The ban and reserved lists changed through /admin.cgi on the real qv_serv: a ban refuses the next
// listener from that address (and only that one), lands in the ban file and on the Ban List page, and its
// removal lets the address in again; a reserved address gets into a stream that `maxuser` has filled; a
// list file that cannot be read is never written over.
#include "e2e/harness.h"
#include "e2e/streamChecks.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

using e2e::readUpTo;
using e2e::sendAll;

const std::string admin =
    "Authorization: Basic YWRtaW46YWRtaW4tdGVzdC1zZWNyZXQ=\r\n"; // admin:admin-test-secret

std::string ask(int port, const std::string &target) {
    const int fd = e2e::connectLoopback(port);
    if (fd < 0)
        return "(no connection)";
    std::string reply;
    if (sendAll(fd, "GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\n" + admin + "\r\n"))
        reply = readUpTo(fd, 1 << 20);
    close(fd);
    return reply;
}

std::string statusAndLocation(const std::string &reply) {
    const auto at = reply.find("\r\nLocation:");
    return reply.substr(0, reply.find("\r\n")) + " " +
           (at == std::string::npos ? "" : reply.substr(at + 11, reply.find("\r\n", at + 11) - at - 11));
}

// A live ICY source on stream 1 with some audio sent; the socket, or -1.
int onAir(const e2e::serverProcess &server) {
    if (!server.waitForLog("[MICROSERVER] Listening for legacy source connections on port " +
                           std::to_string(server.legacyPort())))
        return -1;
    const int source = e2e::connectIcySource(server.legacyPort(), "source-test-secret");
    if (source >= 0 && !sendAll(source, e2e::audioPattern(16 * 1024))) {
        close(source);
        return -1;
    }
    return source;
}

TEST(AccessListAdmin, BanRefusesTheAddressUntilItIsRemoved) {
    e2e::serverProcess server;
    server.start(server.standardConfig());
    const int source = onAir(server);
    ASSERT_GE(source, 0) << server.log() << server.err();
    std::vector<std::string> head;
    const int first = e2e::connectV1Listener(server.basePort(), "", head);
    ASSERT_GE(first, 0) << server.log();

    EXPECT_EQ(statusAndLocation(ask(server.basePort(), "/admin.cgi?sid=1&mode=bandst&bandst=127.0.0.2")),
              "HTTP/1.1 302 Found /admin.cgi?sid=1&mode=viewban");
    EXPECT_TRUE(server.waitForLog("[BAN] Added `127.0.0.2/255' to global ban list")) << server.log();
    EXPECT_EQ(e2e::readTextFile(server.dir().path() + "/qv_serv.ban"), "127.0.0.2;255;\n");
    EXPECT_NE(ask(server.basePort(), "/admin.cgi?sid=1&mode=viewban").find("<li><b>127.0.0.2</b>"),
              std::string::npos);

    EXPECT_LT(e2e::connectV1Listener(server.basePort(), "", head, "127.0.0.2"), 0);
    EXPECT_TRUE(server.waitForLog("[127.0.0.2 sid=1] IP in banned list - disconnecting.")) << server.log();
    const int second = e2e::connectV1Listener(server.basePort(), "", head);
    EXPECT_GE(second, 0) << server.log();

    EXPECT_EQ(statusAndLocation(
                  ask(server.basePort(), "/admin.cgi?sid=1&mode=unbandst&bandst=127.0.0.2&banmsk=255")),
              "HTTP/1.1 302 Found /admin.cgi?sid=1&mode=viewban");
    const int readmitted = e2e::connectV1Listener(server.basePort(), "", head, "127.0.0.2");
    EXPECT_GE(readmitted, 0) << server.log();

    for (int fd : {first, second, readmitted, source})
        if (fd >= 0)
            close(fd);
    EXPECT_EQ(server.stop(), 0) << server.log();
}

TEST(AccessListAdmin, ReservedAddressGetsIntoAFullStream) {
    e2e::serverProcess server;
    server.start(server.standardConfig("maxuser=1\n"));
    const int source = onAir(server);
    ASSERT_GE(source, 0) << server.log() << server.err();
    std::vector<std::string> head;
    const int taken = e2e::connectV1Listener(server.basePort(), "", head);
    ASSERT_GE(taken, 0) << server.log();

    EXPECT_EQ(statusAndLocation(ask(server.basePort(), "/admin.cgi?sid=1&mode=ripdst&ripdst=127.0.0.2")),
              "HTTP/1.1 302 Found /admin.cgi?sid=1&mode=viewrip");
    EXPECT_TRUE(server.waitForLog("[RIP] Added `127.0.0.2' to global rip list")) << server.log();
    EXPECT_NE(e2e::readTextFile(server.dir().path() + "/qv_serv.rip").find("127.0.0.2"), std::string::npos);

    const int reservedListener = e2e::connectV1Listener(server.basePort(), "", head, "127.0.0.2");
    EXPECT_GE(reservedListener, 0) << server.log();

    for (int fd : {taken, reservedListener, source})
        if (fd >= 0)
            close(fd);
    EXPECT_EQ(server.stop(), 0) << server.log();
}

// A list file that is there but cannot be read (here a FIFO, which a blocking open would also wait on for
// ever) is named in an ERROR at start-up, and neither an admin change nor the shutdown writes over it: the
// ban list and the reserved list alike.
TEST(AccessListAdmin, AnUnreadableListFileIsNeverWrittenOver) {
    const struct {
        const char *file;
        const char *tag;  // the log's list tag
        const char *kind; // the list's word in the log
        const char *change;
    } lists[] = {
        {"qv_serv.ban", "[BAN]", "ban", "/admin.cgi?sid=1&mode=bandst&bandst=192.0.2.44"},
        {"qv_serv.rip", "[RIP]", "rip", "/admin.cgi?sid=1&mode=ripdst&ripdst=192.0.2.44"},
    };
    for (const auto &list : lists) {
        SCOPED_TRACE(list.file);
        e2e::serverProcess server;
        const std::string listFile = server.dir().path() + "/" + list.file;
        const std::string tag = list.tag;
        const std::string kind = list.kind;
        ASSERT_EQ(::mkfifo(listFile.c_str(), 0600), 0);
        server.start(server.standardConfig("publicserver=never\n"));
        ASSERT_TRUE(server.waitForLog("[MICROSERVER] Listening for legacy source connections on port " +
                                      std::to_string(server.legacyPort())))
            << server.log() << server.err();
        EXPECT_TRUE(server.waitForLog("ERROR\t" + tag + " Could not read global " + kind + " file `" +
                                      listFile + "' (not a regular file); it will not be written over"))
            << server.log();

        const std::string added = ask(server.basePort(), list.change);
        EXPECT_EQ(added.rfind("HTTP/1.1 302 Found\r\n", 0), 0u) << added;
        EXPECT_EQ(server.stop(), 0) << server.log();
        // Once after the admin change, once at shutdown.
        EXPECT_EQ(e2e::logLinesWithText(server.log(), tag + " Not saving global " + kind + " file `" +
                                                          listFile +
                                                          "': it could not be read when it was loaded")
                      .size(),
                  2u)
            << server.log();
        struct stat st {};
        ASSERT_EQ(::stat(listFile.c_str(), &st), 0);
        EXPECT_TRUE(S_ISFIFO(st.st_mode));
    }
}

} // namespace
