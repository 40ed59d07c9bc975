#include "service/userAgents.h"

#include "config/config.h"

#include <gtest/gtest.h>

TEST(UserAgents, RelayAndOfficialAgentRules) {
    struct Case {
        const char *agent;
        bool relay;
        bool official;
    };
    const Case cases[] = {
        {"quorvane/2.2", true, false},
        {"mozilla (quorvane relay)", true, false},
        {"quorvane directory tester", false, true},
        {"quorvane directory tester/2", true, false},
        {"quorvane metadata puller", true, true},
        {"quorvane metadata puller/1.0", true, false},
        {"quorvane-to-veld message sender [message:hi]", true, true},
        {"quorvane-to-veld message sender", true, true},
        {"x quorvane-to-veld message sender", true, false},
        {"quorvane-to-veld message", true, false},
        {"winamp/5", false, false},
        {"", false, false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(isRelayUserAgent(c.agent), c.relay) << c.agent;
        EXPECT_EQ(isOfficialUserAgent(c.agent), c.official) << c.agent;
    }
}

TEST(UserAgents, OfficialAgentIsExemptOnlyFromLoopbackOrTheDirectoryAddress) {
    config &cfg = globalConfig();
    const uniString::utf8 saved = cfg.ypAddr();
    cfg.setOption("ypaddr", "192.0.2.5");

    struct Case {
        const char *peer;
        bool trusted;
    };
    const Case cases[] = {
        {"127.0.0.1", true}, {"127.1.2.3", true}, {"192.0.2.5", true}, {"192.0.2.6", false},
        {"10.0.0.1", false}, {"", false},         {"::1x", false},     {"128.0.0.1", false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(isTrustedServicePeer(c.peer), c.trusted) << c.peer;
        EXPECT_EQ(isExemptOfficialClient("quorvane metadata puller", c.peer), c.trusted) << c.peer;
        EXPECT_FALSE(isExemptOfficialClient("winamp/5", c.peer)) << c.peer;
    }

    // A changed ypaddr is resolved again, not served from the cache.
    cfg.setOption("ypaddr", "192.0.2.9");
    EXPECT_FALSE(isTrustedServicePeer("192.0.2.5"));
    EXPECT_TRUE(isTrustedServicePeer("192.0.2.9"));
    refreshTrustedServicePeer();
    EXPECT_TRUE(isTrustedServicePeer("192.0.2.9"));

    cfg.setOption("ypaddr", saved);
}
