// The Listeners page of the running server shows a credential only the links it opens: a stream's own
// administrator sees Ban List and Reserved List, and a listener's Ban and Reserve links, only for lists of
// the stream's own, and every link of the page it is shown answers it (none a 401); the global administrator
// sees them all.
#include "e2e/harness.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

namespace {

std::string statusOf(const std::string &reply) { return reply.substr(0, reply.find("\r\n")); }

TEST(StreamAdminMenu, EveryLinkShownOpensForItsCredential) {
    const struct {
        const char *name, *config, *credential;
        bool banList, ripList;
    } cases[] = {
        {"own administrator, global lists", "", "pass=own-admin", false, false},
        {"own administrator, own ban file", "streambanfile_1=one.ban\n", "pass=own-admin", true, false},
        {"own administrator, both own", "streambanfile_1=one.ban\nstreamripfile_1=one.rip\n",
         "pass=own-admin", true, true},
        {"global administrator", "", "pass=admin-test-secret", true, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        e2e::serverProcess server;
        server.start(server.standardConfig(std::string("publicserver=never\nstreamid_1=1\n"
                                                       "streamadminpassword_1=own-admin\n") +
                                           c.config));
        ASSERT_TRUE(server.waitForLog("[MICROSERVER] Listening for source and client connections on port " +
                                      std::to_string(server.basePort())))
            << server.log() << server.err();
        const int port = server.basePort();
        const int source = e2e::connectIcySource(server.legacyPort(), "source-test-secret");
        ASSERT_GE(source, 0) << server.log();
        ASSERT_TRUE(e2e::sendAll(source, std::string(16 * 1024, '\xFF')));
        std::vector<std::string> head; // from an address the table offers to ban
        const int listener =
            e2e::connectV1Listener(port, "User-Agent: ExamplePlayer/1.0\r\n", head, "127.0.0.2");
        ASSERT_GE(listener, 0) << server.log();
        const std::string page = e2e::askWhole(port, std::string("/admin.cgi?sid=1&") + c.credential);
        ASSERT_EQ(statusOf(page), "HTTP/1.1 200 OK");
        EXPECT_EQ(page.find(">Ban List<") != std::string::npos, c.banList);
        EXPECT_EQ(page.find(">Reserved List<") != std::string::npos, c.ripList);
        EXPECT_EQ(page.find("mode=bandst") != std::string::npos, c.banList);
        EXPECT_EQ(page.find("mode=ripdst") != std::string::npos, c.ripList);
        const std::regex link("href=\"/?(admin\\.cgi\\?sid=1&mode=[^\"]+)\"");
        int followed = 0;
        for (auto it = std::sregex_iterator(page.begin(), page.end(), link); it != std::sregex_iterator();
             ++it, ++followed) {
            const std::string target = "/" + (*it)[1].str() + "&" + c.credential;
            SCOPED_TRACE(target);
            EXPECT_NE(statusOf(e2e::askWhole(port, target)), "HTTP/1.0 401 Unauthorized");
        }
        EXPECT_GE(followed, 3);
        ::close(listener);
        ::close(source);
        EXPECT_EQ(server.stop(), 0) << server.log();
    }
}

} // namespace
