// The listener table: admission against the stream maximum, maxuser and the reserved list, the figures the
// directory and pages read, kicks, and the totals that must stay right when listeners misbehave.
#include "streams/stats.h"

#include "config/config.h"
#include "foundation/monotonicClock.h"
#include "statsTestAccess.h"
#include "streamDataTestAccess.h"
#include "streams/clientProtocol.h"
#include "testKit/capturedLog.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <thread>
#include <vector>

using testKit::capturedLog;
using uniString::utf8;
using S = statsTestAccess;

namespace {

// A listener without behaviour of its own. These tests need just its address as the table's key,
// its uid() and its m_kicked flag.
struct testListener : clientProtocol {};

// The listener table, the stream registry and the configuration are shared by the whole process,
// so each test starts and ends by emptying them. TearDown runs before the fixture's members are
// destroyed, so the table has dropped its pointers before the listeners are freed.
class statsTest : public ::testing::Test {
protected:
    void SetUp() override { clean(); }
    void TearDown() override { clean(); }
    static void clean() {
        S::reset();
        streamDataTestAccess::reset();
        globalConfig().clearAll();
    }
    static void setOption(const char *key, const char *value) {
        globalConfig().setOption<utf8>(utf8(key), utf8(value));
    }
    // Registers a live stream with its own listener maximum, set before the stream becomes
    // visible; 0 means no maximum.
    static void liveStreamWithMaximum(unsigned long sid, unsigned long maxUser) {
        streamDataTestAccess::registerStream(sid,
                                             [&](streamData::streamInfo &i) { i.streamMaxUser = maxUser; });
    }
    // Makes a listener that the fixture owns. Each one is allocated separately because the table
    // holds the raw pointer, which must stay valid when the vector grows.
    testListener *listener() {
        m_listeners.push_back(std::make_unique<testListener>());
        return m_listeners.back().get();
    }
    bool add(unsigned long sid, testListener *l, bool reserved = false, const char *address = "10.0.0.1",
             const char *agent = "player/1.0", bool trusted = false) {
        return stats::addClient(sid, l, utf8("host"), utf8(address), 5000, utf8(agent), reserved,
                                streamData::ICY_SOURCE, trusted);
    }
    struct figures {
        unsigned listeners = 0, connects = 0, newListeners = 0, peak = 0, unique = 0, hits = 0;
        unsigned long average = 0;
    };
    // Reads all figures of a stream in one call. With markCounted the listeners reported as new or
    // as connects are marked, so a later call does not report them again; the default only looks.
    static figures figuresOf(unsigned long sid, bool markCounted = false) {
        figures f;
        stats::getStats(sid, f.listeners, f.average, f.connects, f.newListeners, f.peak, f.unique, f.hits,
                        markCounted);
        return f;
    }
    std::vector<std::unique_ptr<testListener>> m_listeners;
};

// ---- limits --------------------------------------------------------------------------

struct limitCase {
    // Becomes the last part of the test's name, so it must be unique and made of letters and
    // digits.
    const char *name;
    unsigned long streamMaximum; // 0: none
    unsigned admitted;           // listeners of stream 1 admitted before the first refusal
};

class admissionLimit : public statsTest, public ::testing::WithParamInterface<limitCase> {};

// With a stream maximum of 5, five listeners get in and the sixth is refused: listeners and peak
// stay at 5, while hits reads 6. No maxuser is set here, and the server-wide limit is then 32.
TEST_P(admissionLimit, RefusesPastTheSmallerLimitAndStillCountsTheHit) {
    const limitCase &c = GetParam();
    liveStreamWithMaximum(1, c.streamMaximum);
    for (unsigned i = 0; i < c.admitted; ++i)
        ASSERT_TRUE(add(1, listener())) << "listener " << i + 1;
    EXPECT_FALSE(add(1, listener()));

    const figures f = figuresOf(1);
    EXPECT_EQ(f.listeners, c.admitted);
    EXPECT_EQ(f.hits, c.admitted + 1);
    EXPECT_EQ(f.peak, c.admitted);
    EXPECT_EQ(S::total(), c.admitted);

    // A stream maximum binds only its own stream; the server-wide one binds everyone.
    const bool otherStreamAdmits = c.admitted < 32;
    // After 5 admissions the server still has room, so stream 2 accepts. After 32 it is full, so
    // stream 2 refuses, yet the attempt counts as a hit there either way.
    EXPECT_EQ(add(2, listener()), otherStreamAdmits);
    EXPECT_EQ(figuresOf(2).hits, 1u);
}

// The last case sets 40 for the stream, above the server's 32, to show that the smaller of the two
// decides.
const limitCase limitCases[] = {
    {"NoStreamMaximum", 0, 32},
    {"StreamMaximumFive", 5, 5},
    {"StreamMaximumAboveMaxuser", 40, 32},
};

INSTANTIATE_TEST_SUITE_P(stats, admissionLimit, ::testing::ValuesIn(limitCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(statsTest, ServerWideMaximumCountsEveryStream) {
    // Spreads 32 listeners over streams 1 to 3 as 11, 11 and 10, so no single stream is near the
    // limit and just their sum can cause the refusal.
    for (unsigned i = 0; i < 32; ++i)
        ASSERT_TRUE(add(1 + i % 3, listener()));
    EXPECT_FALSE(add(7, listener()));
    // Stream 7 never had a listener, but the refused attempt is still recorded as its hit.
    EXPECT_EQ(figuresOf(7).hits, 1u);
    EXPECT_EQ(figuresOf(7).listeners, 0u);
}

// ---- reserved listeners -------------------------------------------------------------------

TEST_F(statsTest, ReservedNewcomerKicksOneUnreservedListenerOfItsOwnStreamFirst) {
    // One listener in stream 1 and two in stream 2 fill the server. An unreserved fourth is
    // refused before the reserved one tries.
    setOption("maxuser", "3");
    testListener *other = listener();
    ASSERT_TRUE(add(1, other));
    testListener *a = listener();
    testListener *b = listener();
    ASSERT_TRUE(add(2, a));
    ASSERT_TRUE(add(2, b));
    ASSERT_FALSE(add(2, listener()));

    testListener *vip = listener();
    EXPECT_TRUE(add(2, vip, true));
    EXPECT_FALSE(other->m_kicked.load());
    // For two booleans "not equal" means that one is true and the other false. Which of the two is
    // chosen is left open.
    EXPECT_NE(a->m_kicked.load(), b->m_kicked.load()) << "exactly one of the stream's listeners";
    EXPECT_EQ(figuresOf(2).listeners, 3u) << "over the limit until the kicked one leaves";
    // The kicked listener still counts: other, a, b and the newcomer make 4, one above maxuser.
    EXPECT_EQ(S::total(), 4u);

    std::vector<stats::clientData_t> records;
    stats::getClientData(2, records);
    int kicked = 0;
    for (const auto &r : records)
        kicked += r.kicked;
    EXPECT_EQ(kicked, 1);

    // The stream's remaining unreserved listener goes next; then the other stream's.
    EXPECT_TRUE(add(2, listener(), true));
    // A listener that is already kicked is not picked again, so the second reserved newcomer has
    // to take the other one.
    EXPECT_TRUE(a->m_kicked.load() && b->m_kicked.load());
    EXPECT_FALSE(other->m_kicked.load());
}

TEST_F(statsTest, ReservedNewcomerKicksElsewhereWhenItsStreamHasOnlyKickedUnreservedListeners) {
    setOption("maxuser", "2");
    testListener *other = listener();
    testListener *mine = listener();
    ASSERT_TRUE(add(1, other));
    ASSERT_TRUE(add(2, mine));
    // A kick marks the listener but leaves its record, so the server stays full and stream 2 has
    // nobody left to kick.
    stats::kickAllClients(2);

    EXPECT_TRUE(add(2, listener(), true));
    EXPECT_TRUE(other->m_kicked.load());
}

// Being reserved does not lift the limit by itself; it needs an unreserved listener to displace.
// Without one the newcomer is refused, nobody is kicked, and the attempt makes the third hit.
TEST_F(statsTest, ReservedNewcomerIsRefusedWhenEveryListenerIsReserved) {
    setOption("maxuser", "2");
    testListener *a = listener();
    testListener *b = listener();
    ASSERT_TRUE(add(1, a, true));
    ASSERT_TRUE(add(1, b, true));
    EXPECT_FALSE(add(1, listener(), true));
    EXPECT_FALSE(a->m_kicked.load() || b->m_kicked.load());
    EXPECT_EQ(figuresOf(1).hits, 3u);
}

// Two listeners in different streams share an address, and a third has another one in stream 3, so
// both the stream and the address must match for a mark to change.
TEST_F(statsTest, ReservedMarksChangeInTheNamedStreamOrEveryStream) {
    ASSERT_TRUE(add(1, listener(), false, "10.0.0.9"));
    ASSERT_TRUE(add(3, listener(), false, "10.0.0.9"));
    ASSERT_TRUE(add(3, listener(), false, "10.0.0.10"));
    auto reservedIn = [](unsigned long sid) {
        std::vector<stats::clientData_t> out;
        stats::getClientData(sid, out);
        // A multiset keeps repeats, so a record marked twice over or a second marked record with
        // the same address would show up in the comparison.
        std::multiset<std::string> r;
        for (const auto &c : out)
            if (c.reserved)
                r.insert(c.address.toStdString());
        return r;
    };
    stats::updateRipClients(3, utf8("10.0.0.9"), true);
    EXPECT_TRUE(reservedIn(1).empty());
    EXPECT_EQ(reservedIn(3), std::multiset<std::string>{"10.0.0.9"});

    // Stream 0 stands for every stream: the mark now reaches stream 1 too, and the next call
    // clears it in both.
    stats::updateRipClients(0, utf8("10.0.0.9"), true);
    EXPECT_EQ(reservedIn(1), std::multiset<std::string>{"10.0.0.9"});
    stats::updateRipClients(0, utf8("10.0.0.9"), false);
    EXPECT_TRUE(reservedIn(1).empty() && reservedIn(3).empty());
}

// ---- the product's own tools --------------------------------------------------------------

struct agentCase {
    const char *name;
    const char *agent;
    bool trusted;
    // Whether the listener ends up in the table and in the figures; it is admitted in every case.
    bool recorded;
};

class officialAgent : public statsTest, public ::testing::WithParamInterface<agentCase> {};

// The call returns true whether or not the listener is recorded, so the figures and the total are
// what tell the two outcomes apart.
TEST_P(officialAgent, PassesUncountedOnlyFromATrustedPeer) {
    const agentCase &c = GetParam();
    testListener *l = listener();
    EXPECT_TRUE(add(1, l, false, "10.0.0.1", c.agent, c.trusted));
    const figures f = figuresOf(1);
    EXPECT_EQ(f.listeners, c.recorded ? 1u : 0u);
    EXPECT_EQ(f.hits, c.recorded ? 1u : 0u);
    EXPECT_EQ(S::total(), c.recorded ? 1u : 0u);
}

// Both the agent and the trust are needed: a trusted ordinary player is recorded, and so is an
// untrusted puller. The upper-case entry shows that case is ignored, the sender entry that further
// text may follow the name.
const agentCase agentCases[] = {
    {"PullerTrusted", "Quorvane Metadata Puller", true, false},
    {"PullerUntrusted", "Quorvane Metadata Puller", false, true},
    {"TesterTrusted", "QUORVANE DIRECTORY TESTER", true, false},
    {"SenderTrusted", "Quorvane-to-VELD Message Sender [message:hi]", true, false},
    {"PlayerTrusted", "player/1.0", true, true},
};

INSTANTIATE_TEST_SUITE_P(stats, officialAgent, ::testing::ValuesIn(agentCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(statsTest, OfficialAgentFromATrustedPeerPassesAFullServer) {
    // One ordinary listener fills the server. The trusted tool passes without taking a place,
    // while the same agent from an untrusted peer is held to the limit and refused.
    setOption("maxuser", "1");
    ASSERT_TRUE(add(1, listener()));
    EXPECT_TRUE(add(1, listener(), false, "127.0.0.1", "quorvane metadata puller", true));
    EXPECT_FALSE(add(1, listener(), false, "10.0.0.7", "quorvane metadata puller", false));
}

// ---- records and figures -----------------------------------------------------------------

TEST_F(statsTest, RecordsKeepWhatTheListenerGaveAndComeOldestFirst) {
    testListener *a = listener();
    testListener *b = listener();
    testListener *c = listener();
    ASSERT_TRUE(stats::addClient(4, a, utf8("a.example"), utf8("10.1.0.1"), 4001, utf8(""), false,
                                 streamData::ICY_SOURCE, false));
    ASSERT_TRUE(stats::addClient(4, b, utf8("b.example"), utf8("10.1.0.2"), 4002, utf8("ua-b"), true,
                                 streamData::FRAMED_SOURCE, false));
    ASSERT_TRUE(stats::addClient(4, c, utf8("c.example"), utf8("10.1.0.3"), 4003, utf8("ua-c"), false,
                                 static_cast<streamData::source_t>(2), false));
    // The ages are taken from the same clock as the connect times, so the offsets below are real
    // ages in seconds.
    const time_t now = monotonicClock::seconds();
    // The ages are 10, 30 and 20 seconds, so oldest first means b, c, a. That differs from the
    // order of adding, which would otherwise pass the test by accident.
    ASSERT_TRUE(S::setConnectTime(4, a, now - 10));
    ASSERT_TRUE(S::setConnectTime(4, b, now - 30));
    ASSERT_TRUE(S::setConnectTime(4, c, now - 20));

    std::vector<stats::clientData_t> out;
    stats::getClientData(4, out);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0].owner, b);
    EXPECT_EQ(out[1].owner, c);
    EXPECT_EQ(out[2].owner, a);

    const stats::clientData_t &rb = out[0];
    EXPECT_EQ(rb.hostName, "b.example");
    EXPECT_EQ(rb.address, "10.1.0.2");
    EXPECT_EQ(rb.port, 4002);
    EXPECT_EQ(rb.userAgent, "ua-b");
    EXPECT_TRUE(rb.reserved);
    EXPECT_FALSE(rb.kicked);
    EXPECT_EQ(rb.type, streamData::FRAMED_SOURCE);
    EXPECT_EQ(rb.uid, b->uid());
    // The source type is handed through as a plain number and comes back unchanged.
    EXPECT_EQ(out[1].type, 2);
    // An empty user agent is replaced by this marker in the record.
    EXPECT_EQ(out[2].userAgent, "**EMPTY**");

    std::set<uint32_t> uids;
    for (const auto &r : out) {
        EXPECT_NE(r.uid, 0u);
        uids.insert(r.uid);
    }
    // The set drops repeats, so three members mean three different IDs.
    EXPECT_EQ(uids.size(), 3u);

    std::vector<stats::clientData_t> none;
    stats::getClientData(99, none);
    EXPECT_TRUE(none.empty());
}

// The two reports are marked separately for each listener: first as new, then, once it has stayed
// more than five minutes, as a connect.
TEST_F(statsTest, DirectoryCountsEachListenerOnceAsNewAndOnceAsAConnectAfterFiveMinutes) {
    testListener *young = listener();
    testListener *old = listener();
    ASSERT_TRUE(add(1, young, false, "10.0.0.1"));
    ASSERT_TRUE(add(1, old, false, "10.0.0.2"));
    const time_t now = monotonicClock::seconds();
    ASSERT_TRUE(S::setConnectTime(1, young, now - 300 + 5)); // stays below 300 s however slow the test
    ASSERT_TRUE(S::setConnectTime(1, old, now - 301));

    // This call marks nothing, which is why the first marking call below returns the same counts.
    figures f = figuresOf(1);
    EXPECT_EQ(f.newListeners, 2u);
    EXPECT_EQ(f.connects, 1u);
    EXPECT_EQ(f.unique, 2u);
    // The mean of 295 and 301 is 298 seconds. It is a lower bound because the clock may move on
    // between setting the times and reading them.
    EXPECT_GE(f.average, (295u + 301u) / 2);

    f = figuresOf(1, true);
    EXPECT_EQ(f.newListeners, 2u);
    EXPECT_EQ(f.connects, 1u);
    f = figuresOf(1, true);
    EXPECT_EQ(f.newListeners, 0u);
    EXPECT_EQ(f.connects, 0u);

    // The young listener was marked as new but not as a connect, so it is still due here. The old
    // one was reported already and does not raise the count to 2.
    ASSERT_TRUE(S::setConnectTime(1, young, now - 400));
    f = figuresOf(1, true);
    EXPECT_EQ(f.connects, 1u) << "the young listener becomes a connect once it passes 300 s";
    EXPECT_EQ(figuresOf(1, true).connects, 0u);
}

TEST_F(statsTest, UnknownStreamHasZeroFigures) {
    figures f;
    // Nonzero start values prove that getStats writes every output for an unknown stream and does
    // not just leave the caller's variables alone.
    f.listeners = f.connects = f.newListeners = f.peak = f.unique = f.hits = 7;
    f.average = 7;
    stats::getStats(42, f.listeners, f.average, f.connects, f.newListeners, f.peak, f.unique, f.hits, true);
    EXPECT_EQ(f.listeners + f.connects + f.newListeners + f.peak + f.unique + f.hits, 0u);
    EXPECT_EQ(f.average, 0u);
}

TEST_F(statsTest, UniqueClientsCountDistinctAddressesOverEveryStream) {
    ASSERT_TRUE(add(1, listener(), false, "10.0.0.1"));
    ASSERT_TRUE(add(1, listener(), false, "10.0.0.1"));
    ASSERT_TRUE(add(2, listener(), false, "10.0.0.1"));
    ASSERT_TRUE(add(2, listener(), false, "10.0.0.2"));
    EXPECT_EQ(figuresOf(1).unique, 1u);
    EXPECT_EQ(stats::getTotalUniqueClients(), 2);
}

TEST_F(statsTest, TotalChangesOnlyOnRealInsertsAndErases) {
    testListener *a = listener();
    testListener *b = listener();
    ASSERT_TRUE(add(1, a));
    ASSERT_TRUE(add(1, b));
    EXPECT_EQ(S::total(), 2u);

    ASSERT_TRUE(add(1, a, false, "10.0.0.5")); // the same listener again: its record is replaced
    EXPECT_EQ(S::total(), 2u);
    EXPECT_EQ(figuresOf(1).listeners, 2u);

    testListener *stranger = listener();
    // Removing a listener that is not in the named stream must leave the total alone, whether it
    // was never added or belongs to another stream.
    stats::removeClient(1, stranger);
    stats::removeClient(9, a); // the wrong stream
    EXPECT_EQ(S::total(), 2u);

    stats::removeClient(1, a);
    // The second removal finds no record, so the total drops by one for the pair of calls and not
    // by two.
    stats::removeClient(1, a);
    EXPECT_EQ(S::total(), 1u);
    stats::removeClient(1, b);
    EXPECT_EQ(S::total(), 0u);
    // The total is unsigned: subtracting from 0 would give 4294967295 and make the server look
    // full.
    stats::removeClient(1, b);
    EXPECT_EQ(S::total(), 0u) << "never wraps below zero";
    // The peak keeps the highest count reached, even after both listeners have gone.
    EXPECT_EQ(figuresOf(1).peak, 2u);
}

// Four threads add and remove listeners 200 times each, two threads to a stream. A lost or doubled
// update of the total would leave it different from zero.
TEST_F(statsTest, ConcurrentListenersLeaveTheTotalAtZero) {
    constexpr int threads = 4, rounds = 200;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([t] {
            for (int i = 0; i < rounds; ++i) {
                // The listener lives on the thread's stack, so it must be out of the table before
                // the round ends. With one listener per thread at most 4 are present, which stays
                // below the limit of 32.
                testListener l;
                if (stats::addClient(1 + t % 2, &l, utf8("h"), utf8("10.0.0.1"), 1, utf8("ua"), false,
                                     streamData::ICY_SOURCE, false))
                    stats::removeClient(1 + t % 2, &l);
            }
        });
    for (auto &w : workers)
        w.join();
    EXPECT_EQ(S::total(), 0u);
    EXPECT_EQ(figuresOf(1).listeners + figuresOf(2).listeners, 0u);
}

// Before the reset the peak and the hits are both 3. Two listeners remain, so both figures restart
// at 2 and not at zero.
TEST_F(statsTest, ResetRestartsPeakAndHitsFromTheCurrentCount) {
    testListener *a = listener();
    ASSERT_TRUE(add(1, a));
    ASSERT_TRUE(add(1, listener()));
    ASSERT_TRUE(add(1, listener()));
    stats::removeClient(1, a);
    stats::resetStats(1);
    const figures f = figuresOf(1);
    EXPECT_EQ(f.peak, 2u);
    EXPECT_EQ(f.hits, 2u);
    stats::resetStats(5); // no entry: nothing happens
    // Resetting stream 5 must not create an entry for it; stream 1 stays the one entry in the
    // table.
    EXPECT_EQ(S::entries(), 1u);
}

// ---- kicks ---------------------------------------------------------------------------------

TEST_F(statsTest, KicksReachOnlyTheNamedStreamAndTheMatchingListeners) {
    testListener *a = listener(); // stream 1, 10.0.0.1
    testListener *b = listener(); // stream 1, 10.0.0.2
    testListener *c = listener(); // stream 2, 10.0.0.1
    ASSERT_TRUE(add(1, a, false, "10.0.0.1"));
    ASSERT_TRUE(add(1, b, false, "10.0.0.2"));
    ASSERT_TRUE(add(2, c, false, "10.0.0.1"));

    // Listener c has the same address but is in stream 2, so it has to stay untouched.
    stats::kickClientByAddress(1, utf8("10.0.0.1"));
    EXPECT_TRUE(a->m_kicked.load());
    EXPECT_FALSE(b->m_kicked.load());
    EXPECT_FALSE(c->m_kicked.load());

    stats::kickClientByUID(1, static_cast<int>(c->uid())); // c is not in stream 1
    EXPECT_FALSE(c->m_kicked.load());
    stats::kickClientByUID(2, static_cast<int>(c->uid()));
    EXPECT_TRUE(c->m_kicked.load());

    // Kicking just sets flags; the records remain, so the total is still 3 afterwards.
    stats::kickAllClients(1);
    EXPECT_TRUE(b->m_kicked.load());
    EXPECT_EQ(S::total(), 3u) << "kicked listeners stay until they remove themselves";
}

TEST_F(statsTest, KickNonReservedFromAnyStream) {
    testListener *a = listener();
    testListener *b = listener();
    ASSERT_TRUE(add(1, a, true));
    ASSERT_TRUE(add(2, b));
    // The second argument widens the search. With false only stream 1 is looked at, and its one
    // listener is reserved; with true the unreserved b in stream 2 is found.
    EXPECT_FALSE(stats::kickNonRipClientFromAnyStream(1, false));
    EXPECT_TRUE(stats::kickNonRipClientFromAnyStream(1, true));
    EXPECT_TRUE(b->m_kicked.load());
    EXPECT_FALSE(a->m_kicked.load());
    EXPECT_FALSE(stats::kickNonRipClientFromAnyStream(1, true)) << "b is kicked already";
}

// ---- log lines -----------------------------------------------------------------------------

TEST_F(statsTest, PeakLineNamesEveryStreamAndTheSum) {
    // The 23 and 5 listeners stay within the default limit of 32, so all are admitted and the
    // peaks add up to the 28 in the log line.
    for (int i = 0; i < 23; ++i)
        ASSERT_TRUE(add(1, listener()));
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(add(2, listener()));
    capturedLog log;
    stats::logPeakNumbers();
    EXPECT_EQ(log.lines(), std::vector<std::string>{"INFO [STATS] Peak numbers: #1:23,#2:5,Total: 28"});
}

TEST_F(statsTest, PeakLineIsSilentWhenEveryPeakIsZero) {
    {
        // This capture ends with the inner block, before the second one below starts.
        capturedLog log;
        stats::logPeakNumbers();
        EXPECT_TRUE(log.lines().empty());
    }
    testListener *a = listener();
    ASSERT_TRUE(add(1, a));
    stats::removeClient(1, a);
    // With nobody left the peak restarts at 0, but stream 1 still has its entry. Silence therefore
    // depends on the peaks, not on an empty table.
    stats::resetStats(1);
    capturedLog log;
    stats::logPeakNumbers();
    EXPECT_TRUE(log.lines().empty());
}

// With statsdebug on, each real change logs the total after it: two adds and one removal give 1,
// 2, 1.
TEST_F(statsTest, DebugLinesFollowTheTotal) {
    setOption("statsdebug", "1");
    testListener *a = listener();
    capturedLog log;
    ASSERT_TRUE(add(1, a));
    ASSERT_TRUE(add(1, listener()));
    stats::removeClient(1, a);
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"DEBUG [STATS] System wide client total now 1",
                                                     "DEBUG [STATS] System wide client total now 2",
                                                     "DEBUG [STATS] System wide client total now 1"}));
}

// ---- listener identity ---------------------------------------------------------------------

TEST(clientProtocolIdentity, EachListenerGetsItsOwnNonZeroNumber) {
    testListener a, b;
    EXPECT_NE(a.uid(), 0u);
    EXPECT_NE(a.uid(), b.uid());
    EXPECT_FALSE(a.m_kicked.load());
    // The table holds listeners as clientProtocol pointers, so the number read through the base
    // must be the same one.
    clientProtocol *base = &b;
    EXPECT_EQ(base->uid(), b.uid());
}

} // namespace
