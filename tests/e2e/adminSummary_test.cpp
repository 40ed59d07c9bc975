// The Server Summary of the running qv_serv with an ICY source on air and one listener: the global
// administrator gets it gzip-compressed with the stream's block and the Management Options, the refresh form
// after a reload shows only the wait, and a stream administrator is refused it.
#include "e2e/harness.h"
#include "foundation/gunzipForTests.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

namespace {

// "admin:admin-test-secret", the standard configuration's administrator, and a stream administrator.
const std::string &globalAdmin = e2e::globalAdminAuth;
// Matches `streamadminpassword_1=own` below, so the refusal at the end is that of a valid stream
// login.
const std::string streamAdmin = "Authorization: Basic YWRtaW46b3du\r\n"; // admin:own

std::string ask(int port, const std::string &target, const std::string &headers) {
    return e2e::askWhole(port, target, headers);
}

// Gives the checks a plain true or false, so a failure prints the page passed to it and not a
// string position.
bool has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

TEST(AdminSummary, GlobalAdministratorSeesTheStreamOnAirAndTheWaitAfterAReload) {
    e2e::serverProcess server;
    server.start(server.standardConfig("streamid_1=1\nstreamadminpassword_1=own\n"));
    // The source connects to the legacy port next, so the test first waits until the log says that
    // port is listening.
    ASSERT_TRUE(server.waitForLog("[MICROSERVER] Listening for legacy source connections on port " +
                                  std::to_string(server.legacyPort())))
        << server.log() << server.err();
    const int port = server.basePort();

    // The name given here is the one looked for in the stream's block of the summary.
    const int source = e2e::connectIcySource(server.legacyPort(), "source-test-secret", "Summary Radio");
    ASSERT_GE(source, 0) << server.log();
    std::vector<std::string> head;
    const int listener = e2e::connectV1Listener(port, "User-Agent: ExamplePlayer/1.0\r\n", head);
    ASSERT_GE(listener, 0) << server.log();

    // A header line can be appended directly because the login text already ends with its own
    // CRLF.
    const std::string reply = ask(port, "/admin.cgi", globalAdmin + "Accept-Encoding: gzip\r\n");
    const std::size_t end = reply.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << reply;
    // The blank line stays with the head, so the comparison below covers every byte before the
    // compressed body.
    const std::string replyHead = reply.substr(0, end + 4);
    const std::string body = reply.substr(end + 4);
    // The expected length is taken from the body received, so an exact match also shows that
    // `Content-Length` agrees with the bytes sent.
    EXPECT_EQ(replyHead,
              "HTTP/1.1 200 OK\r\n" + e2e::adminSafetyHeads +
                  "Content-Type:text/html;charset=utf-8\r\nContent-Encoding:gzip\r\nContent-Length: " +
                  std::to_string(body.size()) + "\r\n\r\n");
    // If unpacking fails, the fallback text holds none of the parts looked for, so each check
    // below fails and prints it.
    const std::string page = gunzipForTests::gunzip(body).value_or("(bad gzip)");
    EXPECT_TRUE(has(page, "<a href=\"index.html?sid=1\">Stream #1</a>")) << page;
    EXPECT_TRUE(has(page, "<br>Summary Radio (MP3&nbsp;@&nbsp;128&nbsp;kbps)</td></tr>")) << page;
    EXPECT_TRUE(has(page, "Listeners:&nbsp;<b>1&nbsp;of&nbsp;32</b><br>Peak:&nbsp;<b>1</b>")) << page;
    EXPECT_TRUE(has(page, "Status: <b> Not listed - Empty authhash</b>")) << page;
    EXPECT_TRUE(has(page, "<b>Management Options</b>")) << page;
    EXPECT_TRUE(has(page, "Available Streams: 1&nbsp;&nbsp;&nbsp;|&nbsp;&nbsp;&nbsp;Server Listeners: 1"))
        << page;

    // No gzip is asked for this time, so the reply is searched as it arrives, head included.
    const std::string waiting = ask(port, "/admin.cgi?sid=0&refresh=1", globalAdmin);
    // The delay in the refresh tag and the seconds in the visible text are both 5, and the page
    // then leads back to `sid=0`.
    EXPECT_TRUE(has(waiting, "<meta http-equiv=\"refresh\"content=\"5; url=admin.cgi?sid=0\">")) << waiting;
    EXPECT_TRUE(has(waiting,
                    "<td align=\"center\" id=\"counter\" style=\"white-space:nowrap;\">Waiting 5 seconds "
                    "for any configuration changes to take effect."))
        << waiting;
    // The source is still connected and the full summary showed this text, so its absence means
    // that the waiting page leaves the stream blocks out.
    EXPECT_FALSE(has(waiting, "Stream #1")) << waiting;

    // Only the status line is compared. Without a CRLF, `find` gives `npos` and `substr` keeps the
    // whole reply, which then fails the comparison.
    const std::string refused = ask(port, "/admin.cgi", streamAdmin);
    EXPECT_EQ(refused.substr(0, refused.find("\r\n")), "HTTP/1.0 401 Unauthorized") << refused;

    // The source and listener are held until all pages are read, then closed before the server is
    // stopped and its exit code checked.
    close(listener);
    close(source);
    EXPECT_EQ(server.stop(), 0) << server.log();
}

} // namespace
