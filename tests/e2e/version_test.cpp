/*
 * Runs the server with its version flag in lower and upper case, expecting exit code 0 and one
 * exact line.
 */
#include "e2e/harness.h"
#include "foundation/serverIdentity.h"

#include <gtest/gtest.h>

TEST(VersionLine, PrintsIdentityFromConstants) {
    using namespace serverIdentity;
    std::string expected = std::string("Quorvane VELD/") + platformWord + " v2.2.1.109 (" + buildDate + ")\n";
    for (const char *word : {"--version", "--VERSION"}) {
        // The extra argument must change neither output nor exit code.
        auto r = e2e::runServer({word, "ignored-extra"});
        EXPECT_EQ(r.exitCode, 0) << word;
        EXPECT_EQ(r.out, expected) << word;
    }
}
