// The Listeners and Status page of the running qv_serv: an ICY source on air and two v1 listeners from one
// loopback address give the grouped listener table with the local "N/A" cells; refresh=1 gives the waiting
// form; and every link of the page's menu answers an administrator who follows it. A source's hostile
// station fields come out escaped and unlinked, and a stream without its source offers its relay.
#include "e2e/harness.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

namespace {

// "admin:admin-test-secret", the standard configuration's administrator.
const std::string &globalAdmin = e2e::globalAdminAuth;

// The page with its action links' token written as TK (a token is new in every run).
std::string ask(int port, const std::string &target, const std::string &headers = globalAdmin) {
    return std::regex_replace(e2e::askWhole(port, target, headers), std::regex("tk=[0-9a-f]{32}"), "tk=TK");
}

bool has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

std::string statusLine(const std::string &reply) { return reply.substr(0, reply.find("\r\n")); }

// The href of every link in the page's menu bar.
std::vector<std::string> menuLinks(const std::string &page) {
    const std::string open = "<tr align=\"center\" class=\"tnl\">";
    const std::size_t from = page.find(open);
    const std::size_t to = page.find("</tr></table></td></tr></table>", from);
    std::vector<std::string> links;
    if (from == std::string::npos || to == std::string::npos)
        return links;
    const std::string menu = page.substr(from, to - from);
    const std::string key = "<a href=\"";
    for (auto at = menu.find(key); at != std::string::npos; at = menu.find(key, at + 1)) {
        const std::size_t start = at + key.size();
        links.push_back(menu.substr(start, menu.find('"', start) - start));
    }
    return links;
}

TEST(AdminListeners, TwoLocalListenersMakeTheGroupedTableAndTheMenuLinksAnswer) {
    e2e::serverProcess server;
    server.start(server.standardConfig("streamid_1=1\n"));
    ASSERT_TRUE(server.waitForLog("[MICROSERVER] Listening for legacy source connections on port " +
                                  std::to_string(server.legacyPort())))
        << server.log() << server.err();
    const int port = server.basePort();

    const int source = e2e::connectIcySource(server.legacyPort(), "source-test-secret");
    ASSERT_GE(source, 0) << server.log();
    std::vector<std::string> head;
    const int first = e2e::connectV1Listener(port, "User-Agent: ExamplePlayer/1.0\r\n", head);
    ASSERT_GE(first, 0) << server.log();
    const int second = e2e::connectV1Listener(port, "User-Agent: SampleTuner/2.0\r\n", head);
    ASSERT_GE(second, 0) << server.log();

    const std::string page = ask(port, "/admin.cgi?sid=1");
    EXPECT_EQ(statusLine(page), "HTTP/1.1 200 OK") << page;
    EXPECT_TRUE(has(page, "&nbsp;Quorvane Listeners and Status</font>")) << page;
    EXPECT_TRUE(has(page, "<td>Kick<br>Client</td>")) << page;
    EXPECT_TRUE(has(page, "<tr style=\"font-style:italic;\"><td rowspan=\"2\">127.0.0.1</td><td "
                          "style=\"max-width:0;\">ExamplePlayer/1.0 "))
        << page;
    EXPECT_TRUE(has(
        page, "<td rowspan=\"2\"><a href=\"/admin.cgi?sid=1&mode=kickdst&kickdst=127.0.0.1&tk=TK\">Kick</a>"
              "</td><td rowspan=\"2\">N/A</td><td rowspan=\"2\">N/A</td><td rowspan=\"2\">N/A</td>"))
        << page;
    EXPECT_TRUE(
        has(page, "</tr><tr style=\"font-style:italic;\"><td style=\"max-width:0;\">SampleTuner/2.0 "))
        << page;
    EXPECT_TRUE(has(
        page, "colspan=\"2\"><a href=\"/admin.cgi?sid=1&mode=kickdst&kickdst=all&tk=TK\"><b>Kick All</b>"))
        << page;
    EXPECT_TRUE(has(page, "</body></html>")) << page;

    const std::string waiting = ask(port, "/admin.cgi?sid=1&refresh=1");
    EXPECT_TRUE(has(waiting, "<meta http-equiv=\"refresh\"content=\"5; url=admin.cgi?sid=1\">")) << waiting;
    EXPECT_TRUE(has(waiting, "id=\"counter\"><br>Waiting 5 seconds for any configuration changes"))
        << waiting;
    EXPECT_FALSE(has(waiting, "Current Listener List")) << waiting;

    // The menu's links are relative to /admin.cgi, as a browser resolves them. Only the status line is read:
    // the log tail stays open.
    const std::vector<std::string> links = menuLinks(page);
    ASSERT_EQ(links.size(), 9u) << page;
    for (const std::string &link : links) {
        const int fd = e2e::connectLoopback(port);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(
            e2e::sendAll(fd, "GET /" + link + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + globalAdmin + "\r\n"));
        const std::vector<std::string> replyHead = e2e::readHeadLines(fd);
        close(fd);
        ASSERT_FALSE(replyHead.empty()) << link;
        EXPECT_EQ(replyHead[0], "HTTP/1.1 200 OK") << link;
    }

    close(first);
    close(second);
    close(source);
    EXPECT_EQ(server.stop(), 0) << server.log();
}

TEST(AdminListeners, StreamInformationEscapesTheSourcesFieldsAndOffersTheRelayOfAStreamWithout) {
    e2e::heldPort upstream; // accepts and never answers: the relay stays without a source
    e2e::serverProcess server;
    server.start(server.standardConfig("streamid_1=1\nstreamid_2=2\nstreamrelayurl_2=http://127.0.0.1:" +
                                       std::to_string(upstream.port()) + "/stream/2/\n"));
    ASSERT_TRUE(server.waitForLog("[MICROSERVER] Listening for legacy source connections on port " +
                                  std::to_string(server.legacyPort())))
        << server.log() << server.err();
    const int port = server.basePort();

    const int source =
        e2e::connectIcySource(server.legacyPort(), "source-test-secret", "",
                              "icy-url:javascript:alert(1)//http://a\r\nicy-genre:<b>x</b>\r\n");
    ASSERT_GE(source, 0) << server.log();
    std::string page;
    // The source is on air once its page shows the up column.
    for (int i = 0; i < 600 && !has(page, "Server Status: "); ++i) {
        if (i != 0)
            usleep(100 * 1000);
        page = ask(port, "/admin.cgi?sid=1");
    }
    EXPECT_TRUE(has(page, "Current Stream Information")) << page;
    EXPECT_TRUE(has(page, "Source connection type: <b>v1</b>")) << page;
    EXPECT_TRUE(has(page, "Stream Genre: </td><td><b>&lt;b&gt;x&lt;/b&gt;</b>")) << page;
    EXPECT_FALSE(has(page, "href=\"javascript")) << page;
    EXPECT_TRUE(has(page, "<a href=\"/admin.cgi?sid=1&mode=kicksrc&tk=TK\">kick</a>")) << page;
    EXPECT_TRUE(has(page, "<td id=\"up2\"><b>")) << page;
    EXPECT_TRUE(has(page, "$('up2')")) << page;

    const std::string relay = ask(port, "/admin.cgi?sid=2");
    EXPECT_TRUE(has(relay, "There is no source connected or no stream is configured for stream #2")) << relay;
    // Pending or given up: either way the relay's own address, shown without its scheme and last slash.
    EXPECT_TRUE(has(relay, "Relay:</td><td><br><b>")) << relay;
    EXPECT_TRUE(has(relay, "<a target=\"_blank\" href=\"http://127.0.0.1:" + std::to_string(upstream.port()) +
                               "/stream/2\">127.0.0.1:" + std::to_string(upstream.port()) + "/stream/2</a>"))
        << relay;

    close(source);
    EXPECT_EQ(server.stop(), 0) << server.log();
}

} // namespace
