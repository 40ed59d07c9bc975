// The stream menu of the running server shows a credential only the links it opens: a stream's own
// administrator sees Ban List and Reserved List only for lists of the stream's own, and every menu link it
// is shown answers it (none a 401); the global administrator sees both.
#include "e2e/harness.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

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
        const std::string page = e2e::askWhole(port, std::string("/admin.cgi?sid=1&") + c.credential);
        ASSERT_EQ(statusOf(page), "HTTP/1.1 200 OK");
        EXPECT_EQ(page.find(">Ban List<") != std::string::npos, c.banList);
        EXPECT_EQ(page.find(">Reserved List<") != std::string::npos, c.ripList);
        const std::regex link("href=\"(admin\\.cgi\\?sid=1&mode=[a-z]+)\"");
        int followed = 0;
        for (auto it = std::sregex_iterator(page.begin(), page.end(), link); it != std::sregex_iterator();
             ++it, ++followed) {
            const std::string target = "/" + (*it)[1].str() + "&" + c.credential;
            SCOPED_TRACE(target);
            EXPECT_NE(statusOf(e2e::askWhole(port, target)), "HTTP/1.0 401 Unauthorized");
        }
        EXPECT_GE(followed, 1);
        EXPECT_EQ(server.stop(), 0) << server.log();
    }
}

} // namespace
