// The admin pages in a real headless browser against the running server, with a source on air and a
// listener: no script error, the counters tick, every link and form target answers (the check script says
// what it looked at; see scripts/adminPagesBrowserCheck.js).
#include "e2e/browserChecks.h"
#include "e2e/harness.h"
#include "e2e/streamChecks.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

TEST(AdminPagesBrowser, EveryPageWorksInAHeadlessBrowser) {
    QV_NEEDS_BROWSER();
    e2e::serverProcess server;
    server.start(server.standardConfig("autodumptime=600\npublicserver=never\nstreamid_1=1\n"));
    ASSERT_TRUE(server.waitForLog("[MICROSERVER] Listening for legacy source connections on port " +
                                  std::to_string(server.legacyPort())))
        << server.log() << server.err();
    const int source = e2e::connectIcySource(server.legacyPort(), "source-test-secret", "Browser Radio");
    ASSERT_GE(source, 0) << server.log();
    ASSERT_TRUE(e2e::sendAll(source, e2e::audioPattern(32 * 1024)));
    std::vector<std::string> head;
    const int listener = e2e::connectV1Listener(server.basePort(), "User-Agent: ExamplePlayer/1.0\r\n", head);
    ASSERT_GE(listener, 0) << server.log();

    const std::string script = std::string(QV_SETUP_DIR) + "/../scripts/adminPagesBrowserCheck.js";
    const std::string output = server.dir().path() + "/browser.txt";
    const std::string command =
        "node " + script + " http://127.0.0.1:" + std::to_string(server.basePort()) +
        " admin-test-secret " + e2e::browserShotFolder(server.dir().path()) + " >" + output + " 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0) << e2e::readTextFile(output) << server.log();
    EXPECT_NE(e2e::readTextFile(output).find("no script errors, every target answers"), std::string::npos)
        << e2e::readTextFile(output);

    ::close(listener);
    ::close(source);
    EXPECT_EQ(server.stop(), 0) << server.log();
}

} // namespace
