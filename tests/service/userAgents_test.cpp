/*
 * Checks how user-agent strings are classed as relay or official, and how the peer's address
 * decides whether an official agent is exempt. The trusted address comes from the ypaddr option,
 * but questions about trust are answered from the last refresh, so the tests change the option,
 * refresh and then ask. Configuration, resolver and trusted address are shared by the whole
 * process; a test that changes them saves the old values, puts them back and refreshes again at
 * its end.
 */
#include "service/userAgents.h"

#include "config/config.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

TEST(UserAgents, RelayAndOfficialAgentRules) {
    struct Case {
        const char *agent;
        bool relay;
        bool official;
    };
    // The two verdicts are independent, so all four combinations occur. A version suffix is enough
    // to lose official status: "quorvane directory tester" is official, with "/2" added it is an
    // ordinary relay.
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
        {"exampleplayer/1.0", false, false},
        {"", false, false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(isRelayUserAgent(c.agent), c.relay) << c.agent;
        EXPECT_EQ(isOfficialUserAgent(c.agent), c.official) << c.agent;
    }
}

namespace {

// Resolves every name to 192.0.2.5 and remembers which threads asked.
std::mutex askedLock;
// A set, so repeated look-ups by one thread count once. Guarded by askedLock while several threads
// may be running.
std::set<std::thread::id> askedFrom;
std::string fakeResolver(const std::string &) {
    std::lock_guard<std::mutex> guard(askedLock);
    askedFrom.insert(std::this_thread::get_id());
    return "192.0.2.5";
}

} // namespace

TEST(UserAgents, OfficialAgentIsExemptOnlyFromLoopbackOrTheDirectoryAddress) {
    config &cfg = globalConfig();
    const uniString::utf8 saved = cfg.ypAddr();
    cfg.setOption("ypaddr", "192.0.2.5");
    refreshTrustedServicePeer();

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
        EXPECT_FALSE(isExemptOfficialClient("exampleplayer/1.0", c.peer)) << c.peer;
    }

    // A changed ypaddr counts once the main thread has looked it up again, not before.
    cfg.setOption("ypaddr", "192.0.2.9");
    EXPECT_TRUE(isTrustedServicePeer("192.0.2.5"));
    refreshTrustedServicePeerIfDue();
    EXPECT_FALSE(isTrustedServicePeer("192.0.2.5"));
    EXPECT_TRUE(isTrustedServicePeer("192.0.2.9"));

    cfg.setOption("ypaddr", saved);
    refreshTrustedServicePeer();
}

// Workers deciding trust while listeners attach never resolve a name; only the refreshing thread does.
TEST(UserAgents, DirectoryHostIsResolvedOnlyByTheRefreshingThread) {
    config &cfg = globalConfig();
    const uniString::utf8 saved = cfg.ypAddr();
    const trustedPeerResolver_t previous = setTrustedPeerResolver(&fakeResolver);
    // Cleared without the lock because no worker has been started yet.
    askedFrom.clear();
    cfg.setOption("ypaddr", "directory.example.org");

    EXPECT_FALSE(isTrustedServicePeer("192.0.2.5")); // nothing resolved yet, and no look-up here
    refreshTrustedServicePeer();
    std::vector<std::thread> workers;
    std::atomic<int> trusted{0};
    for (int i = 0; i < 4; ++i)
        workers.emplace_back([&] {
            for (int n = 0; n < 200; ++n)
                if (isTrustedServicePeer("192.0.2.5"))
                    ++trusted;
        });
    // A change while the workers read: still only this thread looks it up.
    cfg.setOption("ypaddr", "other.example.org");
    refreshTrustedServicePeerIfDue();
    for (std::thread &t : workers)
        t.join();

    EXPECT_EQ(trusted.load(), 800);
    EXPECT_EQ(askedFrom, std::set<std::thread::id>{std::this_thread::get_id()});

    setTrustedPeerResolver(previous);
    cfg.setOption("ypaddr", saved);
    refreshTrustedServicePeer();
}
