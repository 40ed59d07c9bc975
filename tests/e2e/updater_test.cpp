// The real qv_serv starts and stops its updater and nothing more: no "[UPDATER]" line, no package file.
#include "e2e/harness.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace {

TEST(updaterRun, TheUpdaterIdlesForTheWholeRun) {
    e2e::serverProcess server;
    server.start(server.standardConfig());
    ASSERT_TRUE(server.waitForLog("[MICROSERVER] Listening for legacy source connections on port " +
                                  std::to_string(server.legacyPort())))
        << server.log();
    EXPECT_EQ(server.stop(), 0);
    EXPECT_EQ(server.log().find("[UPDATER]"), std::string::npos) << server.log();
    EXPECT_NE(::access((server.dir().path() + "/qv_serv_update.tar.gz").c_str(), F_OK), 0);
}

} // namespace
