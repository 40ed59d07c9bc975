// The stream registry: counted references, deletion at the last release, source loss with and without
// autodump, kills, relay states, enumeration, request paths and the small setters.
#include "streams/streamData.h"

#include "config/config.h"
#include "service/runState.h"
#include "streamDataTestAccess.h"
#include "streamTestFixture.h"
#include "testKit/capturedLog.h"

#include <gtest/gtest.h>

#include <poll.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using testKit::capturedLog;
using uniString::utf8;
using T = streamDataTestAccess;

namespace {

// The tests look at the registry from several sides, because its tables may disagree on purpose: a
// killed stream has left the id map but still counts in totalStreams until its last holder
// releases it.
class registryTest : public streamTestFixture {
protected:
    static bool registered(unsigned long sid) { return streamData::getStreamIds().count(sid) != 0; }
    // A result of 0 is ambiguous, as it comes back both for a stored 0 and for a missing entry.
    // Only notFound tells the two apart, so the tests check both.
    static int relayState(unsigned long sid, bool &notFound) {
        return streamData::getRelayStatus(sid, notFound);
    }
};

// ---- source loss and the last release ------------------------------------------

struct lifetimeCase {
    const char *name;
    int listeners;
    int globalAutodump; // autodumpusers
    // With -1 the option is never assigned and the global setting decides. A value of 0 or 1
    // overrides the global one in either direction, as the last two rows of the table show.
    int streamAutodump; // streamautodumpusers_5: -1 not set
    // This is an expected result, not an input: it equals streamAutodump when that is set, else
    // globalAutodump. Rows without listeners return before it is read.
    bool dumped;        // the source's loss dumps the stream
};

class sourceLoss : public registryTest, public ::testing::WithParamInterface<lifetimeCase> {};

// The source holds one reference and each listener one more. With two listeners the count goes
// from 3 to 2 when the source is lost, then to 1 and 0 as they release. A dump changes where the
// stream can be found, not who holds it, so both kinds of row end with the same releases.
TEST_P(sourceLoss, StreamLivesUntilItsLastReferenceUnlessDumped) {
    const lifetimeCase c = GetParam();
    const unsigned long sid = 5;
    setOption("autodumpusers", c.globalAutodump ? "1" : "0");
    if (c.streamAutodump >= 0)
        globalConfig().assign_stream_autoDumpUsers(sid, utf8(c.streamAutodump ? "1" : "0"));

    streamData *source = T::registerStream(sid);
    // The stream has no relay URL, so this entry exists just to be watched: it shows at the end
    // whether the stream was deleted while live or after a dump.
    streamData::setRelayStatus(sid, 1);
    std::vector<streamData *> listeners;
    for (int i = 0; i < c.listeners; ++i) {
        bool connected = false;
        // Each successful lookup adds a reference to the same object, which is why every pointer
        // must equal source and must be released once later.
        listeners.push_back(streamData::accessStreamWithStatus(sid, connected));
        ASSERT_EQ(listeners.back(), source);
        EXPECT_TRUE(connected);
    }

    streamData::streamSourceLost(utf8("[SRC] "), source);
    bool notFound = true;
    // Here the source's reference was the last one, so the count went from 1 to 0 and the object
    // is gone. The source pointer dangles from now on, and this branch may use registry queries by
    // id only.
    if (c.listeners == 0) {
        // Nothing of the object is left, and no lookup sees it.
        EXPECT_EQ(streamData::totalStreams(), 0u);
        EXPECT_EQ(T::sourceConnectedEntries(), 0u);
        EXPECT_FALSE(registered(sid));
        EXPECT_EQ(streamData::getStreamStartTime(sid), 0);
        // This holds for the autodump row as well. A stream held by its source alone takes the
        // relay status with it, unlike a dumped stream that listeners still hold.
        EXPECT_EQ(relayState(sid, notFound), 0);
        EXPECT_TRUE(notFound);
        return;
    }
    EXPECT_EQ(streamData::totalStreams(), 1u);
    EXPECT_FALSE(streamData::isStreamSourceConnected(source));
    EXPECT_EQ(source->isDead(), c.dumped);
    EXPECT_EQ(registered(sid), !c.dumped);
    EXPECT_EQ(T::hasStartTime(sid), !c.dumped);
    // This lookup takes a reference when it succeeds: with two listeners the count goes from 2 to
    // 3. It has to be given back before the count is compared below. A dumped stream yields
    // nullptr and leaves nothing to release.
    EXPECT_EQ(streamData::accessStream(sid), c.dumped ? nullptr : source);
    if (!c.dumped)
        streamData::releaseStream(utf8("[PAGE] "), source); // the lookup just above
    EXPECT_EQ(T::refCount(source), c.listeners);

    // The total is checked before each release, so a stream deleted too early, with listeners
    // left, fails here. Dumped streams count in the total too, which makes the check valid for
    // both kinds of row.
    for (std::size_t i = 0; i < listeners.size(); ++i) {
        EXPECT_EQ(streamData::totalStreams(), 1u);
        streamData::releaseStream(utf8("[DST] "), listeners[i]);
    }
    EXPECT_EQ(streamData::totalStreams(), 0u);
    EXPECT_EQ(T::sourceConnectedEntries(), 0u);
    EXPECT_FALSE(registered(sid));
    EXPECT_EQ(streamData::getStreamStartTime(sid), 0);
    // A dump keeps the relay state; deleting a live stream takes it along.
    EXPECT_EQ(relayState(sid, notFound), c.dumped ? 1 : 0);
    EXPECT_EQ(notFound, !c.dumped);
}

// The name generator turns the name field into the suffix of the test name. GoogleTest needs these
// to be unique and made of letters, digits and underscores, so a new row must not use spaces.
INSTANTIATE_TEST_SUITE_P(registry, sourceLoss,
                         ::testing::Values(lifetimeCase{"TwoListenersNoAutodump", 2, 0, -1, false},
                                           lifetimeCase{"SourceAlone", 0, 0, -1, false},
                                           lifetimeCase{"SourceAloneWithAutodump", 0, 1, -1, true},
                                           lifetimeCase{"TwoListenersGlobalAutodump", 2, 1, -1, true},
                                           lifetimeCase{"StreamSettingOverridesGlobalOn", 1, 1, 0, false},
                                           lifetimeCase{"StreamSettingOverridesGlobalOff", 1, 0, 1, true}),
                         [](const auto &info) { return std::string(info.param.name); });

// The relay of a relayed stream keeps reconnecting after the stream has gone with its last listener: its
// status 1 stays; any other status, and every status of a stream without a relay, goes with the stream.
TEST_F(registryTest, LastReleaseKeepsOnlyARunningRelaysStatus) {
    // The kept column is true for just one combination: a relay URL together with status 1. The
    // other rows each change one of the two and lose the entry.
    struct Case {
        const char *name;
        bool relayed;
        int state;
        bool kept;
    } cases[] = {
        {"relay runs", true, 1, true},
        {"relay asked to stop", true, 2, false},
        {"relay not wanted", true, 0, false},
        {"no relay", false, 1, false},
    };
    for (const Case &c : cases) {
        streamData *source = T::registerStream(6, [&](streamData::streamInfo &info) {
            if (c.relayed)
                info.relayURL = "http://upstream.example.org:8000/";
        });
        // This second reference keeps the stream alive through the loss of its source, so that the
        // listener's release is the one that deletes it and decides about the status.
        streamData *listener = streamData::accessStream(6);
        streamData::setRelayStatus(6, c.state);
        streamData::streamSourceLost(utf8("[RELAY] "), source);
        streamData::setRelayStatus(6, c.state); // a new relay connector made meanwhile
        streamData::releaseStream(utf8("[DST] "), listener);
        EXPECT_EQ(streamData::totalStreams(), 0u) << c.name;
        bool notFound = false;
        EXPECT_EQ(relayState(6, notFound), c.kept ? c.state : 0) << c.name;
        // For the row with state 0 the returned value is 0 whether or not the entry survived. Only
        // this check proves that the entry was removed.
        EXPECT_EQ(notFound, !c.kept) << c.name;
        streamData::setRelayStatus(6, 0);
    }
}

// A listener that caught up sleeps on its signal; losing the source (or dumping the stream) must wake it.
TEST_F(registryTest, SourceLossWakesEveryWaitingListener) {
    // The timeout of 0 makes poll answer at once, so a missing wakeup fails an expectation instead
    // of hanging the test. Polling does not read from the descriptor, so the signal stays pending.
    const auto readable = [](int fd) {
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, 0) == 1;
    };
    for (const bool autodump : {false, true}) {
        setOption("autodumpusers", autodump ? "1" : "0");
        streamData *source = T::registerStream(4);
        streamData *listener = streamData::accessStream(4);
        streamData::wakeSignal_t v1, v2;
        // Waiting from the current total means that the listener has consumed everything so far.
        // The signals must therefore stay quiet after scheduling, and the two assertions below
        // make sure that a later wakeup comes from the source loss.
        listener->scheduleV1Wakeup(&v1, listener->getV1Total());
        listener->scheduleV2Wakeup(&v2, listener->getV2Total());
        ASSERT_FALSE(readable(v1.readEnd()));
        ASSERT_FALSE(readable(v2.readEnd()));

        streamData::streamSourceLost(utf8("[SRC] "), source);
        EXPECT_TRUE(readable(v1.readEnd())) << autodump;
        EXPECT_TRUE(readable(v2.readEnd())) << autodump;
        EXPECT_EQ(listener->isDead(), autodump);

        // The stream was given the addresses of two local signals. They are withdrawn while both
        // sides still exist: the release below drops the last reference and deletes the stream,
        // and the signals end with this loop pass.
        listener->cancelV1Wakeup(&v1);
        listener->cancelV2Wakeup(&v2);
        streamData::releaseStream(utf8("[DST] "), listener);
    }
}

TEST_F(registryTest, UnbalancedReleaseThrowsAndChangesNothing) {
    streamData *live = T::registerStream(2);
    // The stray object shares id 2 with the live stream on purpose. A release must recognise the
    // object itself, since a match by id alone would take a reference from the wrong stream.
    streamData *stray = T::makeUnregistered(2);
    try {
        streamData::releaseStream(utf8("[DST 1.2.3.4:5] "), stray);
        FAIL() << "no exception";
    } catch (const std::logic_error &e) {
        // The caller's log prefix is put in front of the fixed text, so the exception names the
        // connection whose release was unbalanced.
        EXPECT_STREQ(e.what(), "[DST 1.2.3.4:5] Fatal internal error. Stream reference counts corrupted");
    }
    // The source's way of giving back its reference obeys the same rule as a listener's. The
    // checks that follow show that stream 2 kept its count of 1 and its connected source.
    EXPECT_THROW(streamData::streamSourceLost(utf8(""), stray), std::logic_error);
    // The registry never owned this object and refused both releases, so the test has to free it
    // itself.
    T::destroyUnregistered(stray);
    EXPECT_EQ(streamData::totalStreams(), 1u);
    EXPECT_EQ(T::refCount(live), 1);
    EXPECT_TRUE(streamData::isSourceConnected(2));
    // The registry lock was released as the exception left.
    EXPECT_EQ(streamData::accessStream(2), live);
    // Gives back the lookup just above, which leaves the count at the source's own reference.
    streamData::releaseStream(utf8(""), live);
}

// Normally a count of 0 deletes the stream. Here the record has a backup URL and an active backup,
// so the stream stays registered with no holder at all, and a later lookup can raise the count
// from 0 to 1 again.
TEST_F(registryTest, BackupFedStreamStaysAtCountZeroWhileServerRuns) {
    streamData *s = T::registerStream(4, [](streamData::streamInfo &i) {
        i.backupURL = "http://backup.example:8000/";
        i.backupActive = true;
    });
    streamData::streamSourceLost(utf8(""), s);
    // Reading through s at count 0 is valid only because the stream is kept. For an ordinary
    // stream this pointer would already dangle.
    EXPECT_EQ(T::refCount(s), 0);
    EXPECT_TRUE(registered(4));
    EXPECT_TRUE(streamData::isBackupStream(4));

    // A listener comes and goes: still kept.
    ASSERT_EQ(streamData::accessStream(4), s);
    streamData::releaseStream(utf8(""), s);
    EXPECT_EQ(streamData::totalStreams(), 1u);

    // Once the server stops, the last release deletes it.
    setRunState(1);
    // The change of run state deletes nothing by itself, as this lookup still finds the stream. It
    // is the release from 1 to 0 that now deletes instead of keeping.
    ASSERT_EQ(streamData::accessStream(4), s);
    streamData::releaseStream(utf8(""), s);
    EXPECT_EQ(streamData::totalStreams(), 0u);
}

// Nothing holds a stream kept at count 0, so whatever takes it out of the table frees it: a kill, a new
// source's stream under its id, or the kill of every source at shutdown.
TEST_F(registryTest, ABackupFedStreamAtCountZeroIsFreedWhenItLeavesTheTable) {
    const char *ways[] = {"kill", "replaced", "kill all"};
    for (const char *way : ways) {
        SCOPED_TRACE(way);
        streamData *s = T::registerStream(4, [](streamData::streamInfo &i) {
            i.backupURL = "http://backup.example:8000/";
            i.backupActive = true;
        });
        streamData::streamSourceLost(utf8(""), s);
        ASSERT_EQ(streamData::totalStreams(), 1u);
        // Copied into a string so that the comparisons below look at the text and not at pointers.
        const std::string w = way;
        if (w == "kill")
            streamData::killSource(4);
        else if (w == "kill all")
            streamData::killAllSources();
        else {
            const streamData::headerMap_t heads{{utf8("content-type"), utf8("audio/mpeg")}};
            // The new source registers under the id that the kept stream still occupies, which
            // pushes the old stream out of the table.
            streamData *next = streamData::createStreamV1(utf8(""), 4, utf8(""), utf8(""), heads,
                                                          utf8("10.0.0.5"), 8000, urlUtils::urlBuilder(),
                                                          utf8(""), utf8(""), 0, 0, true, false);
            ASSERT_NE(next, nullptr);
            // A total of 2 would mean that the old stream had moved to the dead pool. With its
            // count at 0 no release would ever come to free it from there.
            EXPECT_EQ(streamData::totalStreams(), 1u);
            // The new stream is not fed by a backup, so losing its source takes it from 1 to 0 and
            // deletes it in the usual way.
            streamData::streamSourceLost(utf8(""), next);
        }
        EXPECT_EQ(streamData::totalStreams(), 0u);
    }
}

TEST_F(registryTest, DebugLineOnlyForDeletedLiveStreams) {
    setOption("streamdatadebug", "1");
    capturedLog log;
    streamData *three = T::registerStream(3);
    streamData::streamSourceLost(utf8("[SRC 10.0.0.1:4000] "), three);

    // A stream that went to the dead pool first is deleted silently.
    streamData *four = T::registerStream(4);
    // The extra reference lets the stream outlive both the kill and the loss of its source, so its
    // deletion happens in the dead pool at the listener's release.
    streamData *listener = streamData::accessStream(4);
    streamData::killSource(4);
    streamData::streamSourceLost(utf8("[SRC x] "), four);
    streamData::releaseStream(utf8("[DST y] "), listener);
    EXPECT_EQ(streamData::totalStreams(), 0u);

    // Comparing the whole list proves two things at once: deleting live stream 3 wrote exactly one
    // line with the caller's prefix, and deleting stream 4 wrote none.
    EXPECT_EQ(log.lines(), std::vector<std::string>{"DEBUG [SRC 10.0.0.1:4000] Cleaning up stream ID 3"});
}

TEST_F(registryTest, NoDebugLineWithoutTheSwitch) {
    capturedLog log;
    streamData::streamSourceLost(utf8("[SRC] "), T::registerStream(3));
    EXPECT_TRUE(log.lines().empty());
}

// ---- lookups --------------------------------------------------------------------

TEST_F(registryTest, LookupsOfMissingStreamsHoldNothingAndCreateNothing) {
    // One stream is present so that the misses run against a registry in use. The last two checks
    // show that they neither added an id nor touched its count.
    streamData *one = T::registerStream(1);
    EXPECT_EQ(streamData::accessStream(7), nullptr);
    // Starts as true to show that a miss does not write the flag. Callers must test the returned
    // pointer before they rely on it.
    bool connected = true;
    EXPECT_EQ(streamData::accessStreamWithStatus(7, connected), nullptr);
    EXPECT_TRUE(connected); // left untouched
    EXPECT_FALSE(streamData::isSourceConnected(7));
    EXPECT_FALSE(streamData::isRelayStream(7));
    EXPECT_FALSE(streamData::isBackupStream(7));
    EXPECT_EQ(streamData::getStreamContentType(7), utf8(""));
    EXPECT_EQ(streamData::getStreamStartTime(7), 0);
    // Makes sure that the query above did not insert an entry, as a read through operator[] of a
    // std::map would.
    EXPECT_FALSE(T::hasStartTime(7));
    EXPECT_EQ(streamData::getStreamIds(), (std::map<unsigned long, unsigned long>{{1, 1}}));
    EXPECT_EQ(T::refCount(one), 1);
}

TEST_F(registryTest, RelayAndBackupTestsReadTheRecord) {
    // A relay URL alone makes a relay stream. A backup stream needs both parts: a URL without the
    // active flag, or the flag without a URL, gives false.
    struct Case {
        const char *relayURL, *backupURL;
        bool backupActive, isRelay, isBackup;
    } cases[] = {
        {"", "", false, false, false},
        {"http://up:8000/", "", false, true, false},
        {"", "http://b:8000/", false, false, false},
        {"", "http://b:8000/", true, false, true},
        {"", "", true, false, false},
    };
    for (const auto &c : cases) {
        T::reset();
        streamData *s = T::registerStream(2, [&](streamData::streamInfo &i) {
            i.relayURL = c.relayURL;
            i.backupURL = c.backupURL;
            i.backupActive = c.backupActive;
            i.contentType = "audio/aacp";
        });
        EXPECT_EQ(streamData::isRelayStream(2), c.isRelay) << c.relayURL;
        EXPECT_EQ(streamData::isBackupStream(2), c.isBackup) << c.backupURL << c.backupActive;
        EXPECT_EQ(streamData::getStreamContentType(2), utf8("audio/aacp"));
        EXPECT_GT(streamData::getStreamStartTime(2), 0);
        EXPECT_EQ(s->getID(), 2u);
    }
}

// ---- kills ----------------------------------------------------------------------

TEST_F(registryTest, KillSourceStopsRelaysAndKillsTheStream) {
    // Without a stream, a kill can only ask the connecting relay to stop: status 1 becomes 2,
    // while 2, 0 and a missing entry stay as they are. With a stream, the status entry is removed
    // altogether.
    struct Case {
        const char *name;
        bool stream;
        int state; // -1: no entry
        int after;
        bool notFound;
    } cases[] = {
        {"connecting relay", false, 1, 2, false}, {"stop already asked", false, 2, 2, false},
        {"no relay wanted", false, 0, 0, false},  {"nothing at all", false, -1, 0, true},
        {"relayed stream", true, 1, 0, true},     {"direct stream", true, -1, 0, true},
    };
    for (const auto &c : cases) {
        T::reset();
        const unsigned long sid = 6;
        streamData *s = c.stream ? T::registerStream(sid) : nullptr;
        if (c.state >= 0)
            streamData::setRelayStatus(sid, c.state);
        streamData::killSource(sid);
        // Starts as the opposite of the expected value, so the check below fails unless the call
        // really writes it.
        bool notFound = !c.notFound;
        EXPECT_EQ(streamData::getRelayStatus(sid, notFound), c.after) << c.name;
        EXPECT_EQ(notFound, c.notFound) << c.name;
        if (s) {
            EXPECT_TRUE(s->isDead()) << c.name;
            // The killed stream reports id 0 from now on. The pointer is still good, because the
            // kill does not give back the source's reference.
            EXPECT_EQ(s->getID(), 0u) << c.name;
            EXPECT_FALSE(registered(sid)) << c.name;
            EXPECT_FALSE(T::hasStartTime(sid)) << c.name;
            EXPECT_EQ(streamData::accessStream(sid), nullptr) << c.name;
            // Its source sees the kill and gives it back: that deletes it.
            streamData::streamSourceLost(utf8(""), s);
            EXPECT_EQ(streamData::totalStreams(), 0u) << c.name;
        }
    }
}

// ---- relay status steps ----------------------------------------------------------

TEST_F(registryTest, RelayStatusStepsTestAndChangeInOneStep) {
    struct Case {
        const char *name;
        int before; // -1: no entry
        // Renewing turns 0 into 1 but neither creates a missing entry nor cancels a requested
        // stop. Claiming leaves 1 in every row and returns true only if there was no entry or a 0.
        // For status 2 it returns false and still sets 1, which withdraws the stop.
        int afterRenew, afterClaim;
        bool claimed;
    } cases[] = {
        {"no entry", -1, -1, 1, true},
        {"none wanted", 0, 1, 1, true},
        {"running", 1, 1, 1, false},
        {"stop requested", 2, 2, 1, false},
    };
    // Folds a missing entry into -1, so that results compare directly with the columns of the
    // table.
    const auto status = [](unsigned long sid) {
        bool notFound = false;
        const int v = streamData::getRelayStatus(sid, notFound);
        return notFound ? -1 : v;
    };
    for (const auto &c : cases) {
        T::reset();
        if (c.before >= 0)
            streamData::setRelayStatus(7, c.before);
        streamData::renewRelayStatus(7);
        EXPECT_EQ(status(7), c.afterRenew) << c.name;

        // The claim must start from the row's own state. With before at 0, the renewal has already
        // made it 1, and the claim would then return false.
        T::reset();
        if (c.before >= 0)
            streamData::setRelayStatus(7, c.before);
        EXPECT_EQ(streamData::claimRelayStart(7), c.claimed) << c.name;
        EXPECT_EQ(status(7), c.afterClaim) << c.name;
    }
}

TEST_F(registryTest, KillAllSourcesEmptiesTheIdMapOnly) {
    streamData *a = T::registerStream(1);
    streamData *b = T::registerStream(2);
    streamData *listener = streamData::accessStream(2);
    streamData::setRelayStatus(2, 1);
    streamData::killSource(1); // a already in the dead pool
    streamData::killAllSources();

    EXPECT_TRUE(streamData::getStreamIds().empty());
    EXPECT_EQ(streamData::getStreamIdByIndex(0), 0u);
    // Both streams have left the id map, but their sources have not released them yet, so they are
    // still counted.
    EXPECT_EQ(streamData::totalStreams(), 2u);
    EXPECT_TRUE(a->isDead());
    EXPECT_TRUE(b->isDead());
    // Killing a single source removes the start time and the relay status of its stream. Killing
    // all of them leaves both in place.
    EXPECT_GT(streamData::getStreamStartTime(2), 0);
    bool notFound = true;
    EXPECT_EQ(streamData::getRelayStatus(2, notFound), 1);

    streamData::streamSourceLost(utf8(""), a);
    streamData::streamSourceLost(utf8(""), b);
    // Stream a had only its source and is deleted. Stream b goes from 2 to 1 and waits for its
    // listener.
    EXPECT_EQ(streamData::totalStreams(), 1u);
    streamData::releaseStream(utf8(""), listener);
    EXPECT_EQ(streamData::totalStreams(), 0u);
}

// ---- enumeration ------------------------------------------------------------------

TEST_F(registryTest, EnumerationIsAscendingAndSkipsTheDeadPool) {
    // Registered out of order, 9 before 3, so that the ascending results below cannot come from
    // the order of insertion.
    T::registerStream(9);
    T::registerStream(3);
    streamData *dead = T::registerStream(5);
    streamData *held = streamData::accessStream(5);
    streamData::killSource(5);
    EXPECT_EQ(streamData::getStreamIds(), (std::map<unsigned long, unsigned long>{{3, 3}, {9, 9}}));
    EXPECT_EQ(streamData::getStreamIdByIndex(0), 3u);
    EXPECT_EQ(streamData::getStreamIdByIndex(1), 9u);
    // An index past the end gives 0, which ends a walk by index. The dead stream 5 takes up no
    // index, although the total still counts it.
    EXPECT_EQ(streamData::getStreamIdByIndex(2), 0u);
    EXPECT_EQ(streamData::totalStreams(), 3u);
    streamData::releaseStream(utf8(""), held);
    streamData::streamSourceLost(utf8(""), dead);
}

// ---- request paths ------------------------------------------------------------------

TEST(streamPaths, PathGivesStreamId) {
    using paths = std::map<unsigned long, utf8>;
    // A configured path is tried first and matches exactly or when followed by a slash or
    // semicolon: "/live;stream.mp3" gives 2, but "/lively" does not, and case matters. Next comes
    // the numbered form, where the leading digits count: "/stream/12abc" gives 12, while a missing
    // or overflowing number gives 0. Everything else falls back to stream 1.
    struct Case {
        paths configured;
        const char *path;
        unsigned long sid;
        // Concerns the numbered form only: "/stream/3" sets it and "/stream/3/" does not, while
        // the configured "/live" never does.
        bool noTrailingSlash;
    } cases[] = {
        {{}, "/", 1, false},
        {{}, "/stream/3/", 3, false},
        {{}, "/stream/3", 3, true},
        {{}, "/stream/x/", 0, false},
        {{}, "/stream/", 0, true},
        {{}, "/stream/12abc", 12, true},
        {{}, "/stream/99999999999999999999/", 0, false},
        {{}, "/index.html", 1, false},
        {{{1, ""}, {2, "/live"}}, "/live", 2, false},
        {{{1, ""}, {2, "/live"}}, "/live/", 2, false},
        {{{1, ""}, {2, "/live"}}, "/live;stream.mp3", 2, false},
        {{{1, ""}, {2, "/live"}}, "/lively", 1, false},
        {{{1, ""}, {2, "/live"}}, "/", 1, false},
        {{{1, ""}, {2, "/live"}}, "/stream/4", 4, true},
        {{{1, ""}, {2, "/live"}}, "/Live", 1, false},
        {{{3, "/"}, {4, "/x"}}, "/", 3, false},
        {{{2, "/stream/7/"}}, "/stream/7/", 2, false}, // a configured path wins over the number
        {{{2, "/a"}, {3, "/b"}}, "/stream/5/", 5, false},
        {{{2, "/a"}, {3, "/b"}}, "/b/x", 3, false},
    };
    for (const auto &c : cases) {
        bool noTrailingSlash = false;
        EXPECT_EQ(streamData::getStreamIdFromPath(utf8(c.path), noTrailingSlash, c.configured), c.sid)
            << c.path;
        EXPECT_EQ(noTrailingSlash, c.noTrailingSlash) << c.path;
        // The function only ever sets this flag, so a caller has to initialise it to false before
        // each call.
        bool stays = true; // never cleared here
        streamData::getStreamIdFromPath(utf8(c.path), stays, c.configured);
        EXPECT_TRUE(stays) << c.path;
    }
}

// Without a map argument the lookup takes its paths from the global configuration, pairing each
// stream id with the path option of the same suffix. The numbered form and the fallback to 1 work
// as before.
TEST(StreamPathsFromConfiguration, TheGlobalRecordsGiveThePaths) {
    config &cfg = globalConfig();
    cfg.setOption("streamid_2", "2");
    cfg.setOption("streamid_3", "3");
    cfg.setOption("streampath_2", "/two");
    cfg.setOption("streampath_3", "/three");
    struct Case {
        const char *path;
        unsigned long sid;
    } cases[] = {{"/two", 2}, {"/three;stream.mp3", 3}, {"/stream/7/", 7}, {"/", 1}, {"/other", 1}};
    for (const auto &c : cases) {
        bool noTrailingSlash = false;
        EXPECT_EQ(streamData::getStreamIdFromPath(utf8(c.path), noTrailingSlash), c.sid) << c.path;
    }
    // This test has no fixture and writes to the process-wide configuration, so the paths are
    // removed again before later tests can see them.
    cfg.clearAll();
    bool noTrailingSlash = false;
    EXPECT_EQ(streamData::getStreamIdFromPath(utf8("/stream/4"), noTrailingSlash), 4u);
    EXPECT_TRUE(noTrailingSlash);
}

// ---- reload and setters ----------------------------------------------------------------

TEST_F(registryTest, ReloadStoresAuthhashLimitsAndPathOnly) {
    // The old values differ from the ones applied below, which lets the checks tell replaced
    // fields from the stream name that must survive.
    streamData *s = T::registerStream(5, [](streamData::streamInfo &i) {
        i.authHash = "old-hash";
        i.publicURL.path = "/stream/5/";
        i.streamName = "Name";
    });
    s->applyStreamConfig(5, utf8("new-hash"), utf8("/elsewhere"), 50, 128);
    streamData::streamInfo info;
    s->getAllInfo(info);
    EXPECT_EQ(info.authHash, utf8("new-hash"));
    EXPECT_EQ(info.streamMaxUser, 50u);
    EXPECT_EQ(info.streamMaxBitrate, 128u);
    // The directory and the pages are given the new path at once, not only after the next source.
    EXPECT_EQ(info.publicURL.path, utf8("/elsewhere"));
    EXPECT_EQ(info.streamName, utf8("Name"));
    // Applying a configuration to a running stream neither takes nor drops a reference.
    EXPECT_EQ(T::refCount(s), 1);
}

TEST_F(registryTest, SettersWriteUnderTheirRules) {
    // A non-empty agent replaces the old one for an ICY source, or for a framed source when
    // forced. An empty agent is ignored even with force.
    struct Case {
        streamData::source_t type;
        const char *agent;
        bool force;
        const char *expected;
    } cases[] = {
        {streamData::ICY_SOURCE, "enc/2", false, "enc/2"},
        {streamData::FRAMED_SOURCE, "enc/2", false, "enc/1"},
        {streamData::FRAMED_SOURCE, "enc/2", true, "enc/2"},
        {streamData::ICY_SOURCE, "", true, "enc/1"},
    };
    for (const auto &c : cases) {
        T::reset();
        streamData *s = T::registerStream(1, [&](streamData::streamInfo &i) {
            i.sourceType = c.type;
            i.sourceUserAgent = "enc/1";
            i.djName = "DJ One";
        });
        s->updateSourceUserAgent(utf8(c.agent), c.force);
        // An empty DJ name is ignored, so "DJ One" must survive this call; the non-empty name
        // further down does replace it.
        s->setDJName(utf8(""));
        s->setStreamMessage(utf8("hello"));
        streamData::streamInfo info;
        s->getAllInfo(info);
        EXPECT_EQ(info.sourceUserAgent, utf8(c.expected)) << c.type << c.agent << c.force;
        EXPECT_EQ(info.djName, utf8("DJ One"));
        EXPECT_EQ(info.streamMessage, utf8("hello"));
        s->setDJName(utf8("DJ Two"));
        s->getAllInfo(info);
        EXPECT_EQ(info.djName, utf8("DJ Two"));
    }
}

// ---- many threads --------------------------------------------------------------------

TEST_F(registryTest, ConcurrentListenersAndKillsBalanceTheirReferences) {
    constexpr int rounds = 200;
    std::atomic<bool> stop{false};
    std::vector<std::thread> listeners;
    for (int t = 0; t < 4; ++t)
        listeners.emplace_back([&, t] {
            // Threads 0 and 2 use stream 1, threads 1 and 3 use stream 2, so each stream has two
            // competing listeners.
            const unsigned long sid = 1 + t % 2;
            while (!stop.load()) {
                bool connected = false;
                // A lookup may miss between a kill and the next registration, and then there is
                // nothing to release. After a hit the reference keeps s valid even if the main
                // thread kills the stream meanwhile.
                if (streamData *s = streamData::accessStreamWithStatus(sid, connected)) {
                    streamData::streamInfo info;
                    streamData::extraInfo extra;
                    streamData::getStreamInfo(sid, info, extra);
                    (void)s->isDead();
                    streamData::releaseStream(utf8(""), s);
                }
                unsigned long last = 0;
                streamData::totalActiveStreams(last);
                streamData::getStreamIds();
            }
        });
    for (int i = 0; i < rounds; ++i) {
        streamData *a = T::registerStream(1);
        streamData *b = T::registerStream(2);
        // Odd rounds kill by id and even rounds kill everything at once, so both ways run against
        // the listeners' lookups.
        if (i % 2) {
            streamData::killSource(1);
            streamData::killSource(2);
        } else {
            streamData::killAllSources();
        }
        // A kill does not return the source's reference, so each registration needs exactly one
        // such call, after which a listener may still be the last holder.
        streamData::streamSourceLost(utf8(""), a);
        streamData::streamSourceLost(utf8(""), b);
    }
    stop.store(true);
    for (auto &t : listeners)
        t.join();
    // Valid only after the joins, because until then a listener may still hold the last reference
    // to a dead stream.
    EXPECT_EQ(streamData::totalStreams(), 0u);
}

} // namespace
