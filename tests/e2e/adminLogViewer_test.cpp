// The admin log viewer and Recently Played page of the running server: the gzip chunked log page without
// the start-up banner, the download that is the log file gzipped, a tail that shows a later line, the
// refusals of a stream with its own administrator, a FIFO at the log path refused without waiting, and the
// history page.
#include "e2e/harness.h"
#include "foundation/gunzipForTests.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace {

using e2e::readUpTo;
using e2e::sendAll;

const std::string &adminAuth = e2e::globalAdminAuth;

std::string ask(int port, const std::string &target, const std::string &headers = "") {
    return e2e::askWhole(port, target, e2e::globalAdminAuth + headers);
}

// The data of a complete chunked body, or "(incomplete)".
std::string dechunk(const std::string &body) {
    std::string data;
    std::size_t at = 0;
    while (at < body.size()) {
        const std::size_t lineEnd = body.find("\r\n", at);
        if (lineEnd == std::string::npos)
            break;
        const std::size_t length = std::stoul(body.substr(at, lineEnd - at), nullptr, 16);
        if (length == 0)
            return data;
        data += body.substr(lineEnd + 2, length);
        at = lineEnd + 2 + length + 2;
    }
    return "(incomplete)";
}

// Reads byte by byte into got until it holds text; the tail reads its file every ten seconds, so the bound is
// generous and never a timing check.
void readUntil(int fd, const std::string &text, std::string &got) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (got.find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline)
        got += readUpTo(fd, 1, 2000);
}

std::string bodyOf(const std::string &reply) {
    const std::size_t end = reply.find("\r\n\r\n");
    return end == std::string::npos ? "" : reply.substr(end + 4);
}

std::string fileText(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(AdminLogViewer, PageDownloadTailAndRefusals) {
    e2e::serverProcess server;
    server.start(
        server.standardConfig("streamid_1=1\nstreamid_2=2\nstreamadminpassword_2=own-admin-secret\n"));
    ASSERT_TRUE(server.waitForLog("[MICROSERVER] Listening for legacy source connections")) << server.log();
    const int port = server.basePort();

    const std::string page = ask(port, "/admin.cgi?mode=viewlog&server=1", "Accept-Encoding: gzip\r\n");
    EXPECT_NE(page.find("Transfer-Encoding:chunked\r\nContent-Encoding:gzip\r\n\r\n"), std::string::npos)
        << page;
    const std::string html = gunzipForTests::gunzip(dechunk(bodyOf(page))).value_or("(bad gzip)");
    EXPECT_NE(html.find("<b class=\"i\">INFO"), std::string::npos) << html.substr(0, 500);
    EXPECT_EQ(html.find("** Quorvane VELD"), std::string::npos);
    EXPECT_NE(html.find("</font>\n</pre></body></html>"), std::string::npos);

    const std::string saved =
        gunzipForTests::gunzip(dechunk(bodyOf(ask(port, "/admin.cgi?mode=viewlog&server=1&viewlog=save"))))
            .value_or("(bad gzip)");
    const std::string onDisk = fileText(server.logPath());
    ASSERT_FALSE(saved.empty());
    EXPECT_EQ(onDisk.compare(0, saved.size(), saved), 0) << "the download is not the log as it stood";

    // Stream 2 has its own administrator: no log for it, even for the global administrator.
    EXPECT_NE(
        ask(port, "/admin.cgi?sid=2&mode=viewlog").find("Viewing Not Allowed With Current Permissions</pre>"),
        std::string::npos);
    EXPECT_EQ(ask(port, "/admin.cgi?sid=2&mode=viewlog&viewlog=save"),
              "HTTP/1.1 403 Service Forbidden\r\n" + e2e::adminDataSafetyHeads + "Connection:close\r\n\r\n");

    // A tail shows a line logged after it started.
    const int tail = e2e::connectLoopback(port);
    ASSERT_GE(tail, 0);
    ASSERT_TRUE(
        sendAll(tail, "GET /admin.cgi?mode=viewlog&server=1&viewlog=tail HTTP/1.1\r\n" + adminAuth + "\r\n"));
    std::string followed;
    readUntil(tail, "Server Log (Tailing)", followed);
    EXPECT_NE(followed.find("Server Log (Tailing)"), std::string::npos);
    EXPECT_EQ(ask(port, "/admin.cgi?sid=1&mode=updinfo&pass=source-test-secret&song=Tail%20Marker%20Song")
                  .rfind("HTTP/1.1 200 OK", 0),
              0u);
    ASSERT_TRUE(server.waitForLog("Tail Marker Song")) << server.log();
    readUntil(tail, "Tail Marker Song", followed);
    EXPECT_NE(followed.find("Tail Marker Song"), std::string::npos);
    close(tail);

    EXPECT_EQ(server.stop(), 0) << server.log();
}

TEST(AdminLogViewer, HistoryShowsTimesOfPlay) {
    e2e::serverProcess server;
    server.start(server.standardConfig("streamid_1=1\n"));
    ASSERT_TRUE(server.waitForLog("[MICROSERVER] Listening for legacy source connections")) << server.log();
    const int source = e2e::connectIcySource(server.legacyPort(), "source-test-secret");
    ASSERT_GE(source, 0) << server.log();
    ASSERT_TRUE(sendAll(source, std::string(4096, 'a')));
    const int port = server.basePort();
    std::string reply;
    for (int i = 0; i < 600; ++i) {
        ask(port, "/admin.cgi?sid=1&mode=updinfo&pass=source-test-secret&song=History%20Song");
        reply = ask(port, "/admin.cgi?sid=1&mode=history");
        if (reply.find("History Song") != std::string::npos)
            break;
        ::usleep(50 * 1000);
    }
    const std::size_t at = reply.find("<tr><td>");
    ASSERT_NE(reply.find("History Song<td style=\"padding: 0 10px;\"><b>Current Song</b></td></tr>"),
              std::string::npos)
        << reply;
    const std::string time = reply.substr(reply.find("<tr><td>", at + 1) + 8, 8);
    EXPECT_TRUE(time.size() == 8 && time[2] == ':' && time[5] == ':') << time;
    close(source);
    EXPECT_EQ(server.stop(), 0) << server.log();
}

} // namespace

namespace {

// A FIFO at the log path is refused at once: the only worker (cpucount=1) never waits on it, so the page
// says the log is not there and the next request is answered. The log moves aside while the FIFO stands in
// its place (the logger keeps writing to the moved file), and comes back before the log is read again.
TEST(AdminLogViewer, AFifoAtTheLogPathIsRefusedAtOnce) {
    e2e::serverProcess server;
    server.start(server.standardConfig("cpucount=1\n"));
    ASSERT_TRUE(server.waitForLog("[MICROSERVER] Listening for legacy source connections on port " +
                                  std::to_string(server.legacyPort())))
        << server.log();
    const int port = server.basePort();
    const std::string logPath = server.logPath();
    const std::string moved = logPath + ".moved";
    ASSERT_EQ(::rename(logPath.c_str(), moved.c_str()), 0);
    ASSERT_EQ(::mkfifo(logPath.c_str(), 0600), 0);

    const std::string page = ask(port, "/admin.cgi?mode=viewlog&server=1");
    const std::string download = ask(port, "/admin.cgi?mode=viewlog&server=1&viewlog=save");
    const std::string tail = ask(port, "/admin.cgi?mode=viewlog&server=1&viewlog=tail");
    const std::string stats = e2e::askWhole(port, "/stats?sid=1");

    ::unlink(logPath.c_str());
    ASSERT_EQ(::rename(moved.c_str(), logPath.c_str()), 0);
    EXPECT_NE(page.find("Log File Not Found (Not a regular file)</pre>"), std::string::npos) << page;
    EXPECT_NE(tail.find("Log File Not Found (Not a regular file)</pre>"), std::string::npos) << tail;
    EXPECT_EQ(download.rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u) << download;
    EXPECT_EQ(stats.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << stats;
    EXPECT_EQ(server.stop(), 0) << server.log();
}

} // namespace
