// Stream creation: what a source gets for its stream ID (new, reused, replaced, taken over, refused) and the
// stream information its ICY headers or framed description set up.
#include "streams/streamData.h"

#include "config/config.h"
#include "service/runState.h"
#include "streamDataTestAccess.h"
#include "streamTestFixture.h"
#include "testKit/capturedLog.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

using testKit::capturedLog;
using uniString::utf8;
using T = streamDataTestAccess;
using headers_t = streamData::headerMap_t;

namespace {

// Every create, lost and release call gets this same text, so a test can build the log lines it
// expects by putting the level in front of it and the message behind.
const char prefix[] = "[SRC 10.0.0.5 sid=1] ";

// The arguments that vary between tests. Tests fill them by position, so the order of the members
// matters: {4} sets only the stream ID and leaves a direct, real source without backup URL.
struct sourceArgs {
    unsigned long sid = 1;
    const char *backupURL = "";
    const char *relayURL = "";
    bool isBackup = false;
};

class creationTest : public streamTestFixture {
protected:
    // Connects an ICY source and returns the stream with one reference taken for that source, or
    // null when the source is refused. The two zeros leave the listener and bitrate limits at 0,
    // and the true before isBackup allows public relaying.
    static streamData *icySource(const headers_t &h, const sourceArgs &a = {}) {
        return streamData::createStreamV1(utf8(prefix), a.sid, utf8(""), utf8(""), h, utf8("10.0.0.5"), 8000,
                                          urlUtils::urlBuilder(), utf8(a.relayURL), utf8(a.backupURL), 0, 0,
                                          true, a.isBackup);
    }
    // Same fixed arguments as icySource, but the format comes from a description instead of a
    // header map. A test can therefore mix both kinds on one stream ID and see only the effect of
    // the protocol.
    static streamData *framedSource(const streamData::mrdxConfigData_t &d, const sourceArgs &a = {}) {
        return streamData::createStreamV2(utf8(prefix), a.sid, utf8(""), utf8(""), d, utf8("10.0.0.5"), 8000,
                                          urlUtils::urlBuilder(), utf8(a.relayURL), utf8(a.backupURL), 0, 0,
                                          true, a.isBackup);
    }
    // Reads a copy of the stream's current information by ID, so it follows whichever object holds
    // that ID now. The lookup result is not checked, so callers make sure first that the stream
    // exists.
    static streamData::streamInfo infoOf(unsigned long sid) {
        streamData::streamInfo info;
        streamData::extraInfo extra;
        streamData::getStreamInfo(sid, info, extra);
        return info;
    }
    // Gives 1 while a relay or backup source should go on feeding the stream, and 0 otherwise. The
    // notFound flag is dropped, so the value alone does not prove that the stream exists.
    static int relayState(unsigned long sid) {
        bool notFound = false;
        return streamData::getRelayStatus(sid, notFound);
    }
    // The source leaves while a listener holds the stream, so the object stays and waits for a source.
    static streamData *leaveWithListener(streamData *s) {
        // The listener's reference has to be taken before the source gives up its own. In the
        // other order the source's reference would be the last one, and there would be no stream
        // left to hold. The caller owns the returned reference.
        streamData *held = streamData::accessStream(s->getID());
        streamData::streamSourceLost(utf8(prefix), s);
        return held;
    }
};

// The two header sets differ in bitrate alone, so going from one to the other is a change of
// format and infoOf(1).bitrate tells which source's figures are in force.
const headers_t mp3At128 = {{utf8("content-type"), utf8("audio/mpeg")}, {utf8("icy-br"), utf8("128")}};
const headers_t mp3At64 = {{utf8("content-type"), utf8("audio/mpeg")}, {utf8("icy-br"), utf8("64")}};

// ---- the create / reuse / replace / take over / refuse matrix ---------------------------------------

TEST_F(creationTest, NoStreamGivesANewOneWithTheSourcesReference) {
    streamData *s = icySource(mp3At128);
    ASSERT_NE(s, nullptr);
    // The one reference belongs to the source itself; no listener is needed for the stream to
    // exist.
    EXPECT_EQ(T::refCount(s), 1);
    EXPECT_TRUE(streamData::isSourceConnected(1));
    EXPECT_EQ(relayState(1), 0);
    EXPECT_NE(streamData::getStreamStartTime(1), 0);
}

TEST_F(creationTest, ReturningSourceOfTheSameFormatReusesTheStreamWithANewStartTime) {
    streamData *first = icySource(mp3At128);
    leaveWithListener(first);
    ASSERT_FALSE(streamData::isSourceConnected(1));
    // Backdates the start. Two connections close together could otherwise get equal times, and the
    // check below could not tell a renewed start time from a kept one.
    T::setStartTime(1, 1000);

    // The count goes from 1 (the listener alone) to 2, and the pointer stays the same, so the
    // waiting listener goes on with the object it already holds.
    streamData *again = icySource(mp3At128);
    EXPECT_EQ(again, first);
    EXPECT_EQ(T::refCount(first), 2) << "the listener's and the new source's";
    EXPECT_TRUE(streamData::isSourceConnected(1));
    EXPECT_GT(streamData::getStreamStartTime(1), 1000);
    EXPECT_FALSE(first->isDead());
}

// A listener may still be reading the old format, so the old object is not altered. It gives up
// its ID, which the new stream takes, and lives on until its last reference is released.
TEST_F(creationTest, FormatChangeWithoutBackupUrlMovesTheOldStreamToTheDeadPool) {
    setOption("streamdatadebug", "1");
    streamData *first = icySource(mp3At128);
    streamData *held = leaveWithListener(first);
    // Capturing begins only now, because creating the first stream logs a "Creating new stream"
    // line of its own that would spoil the exact comparison below.
    capturedLog log;

    streamData *second = icySource(mp3At64);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second, first);
    EXPECT_TRUE(held->isDead());
    // A stream in the dead pool has ID 0, so lookups for ID 1 reach only the new stream, as the
    // bitrate of 64 confirms.
    EXPECT_EQ(held->getID(), 0u);
    EXPECT_EQ(infoOf(1).bitrate, 64);
    EXPECT_EQ(T::refCount(second), 1);
    EXPECT_EQ(streamData::totalStreams(), 2u) << "the old one waits for its listener";

    // The ring set-up logs its own lines in between.
    std::vector<std::string> creationLines;
    for (const std::string &line : log.lines())
        if (line.find("stream") != std::string::npos)
            creationLines.push_back(line);
    // The order counts as well: the old stream has to leave ID 1 before a new one is created for
    // it.
    const std::vector<std::string> expected = {
        std::string("DEBUG ") + prefix +
            "Source has changed. Moving old stream 1 to dead pool and creating a new one.",
        std::string("DEBUG ") + prefix + "Creating new stream for ID 1"};
    EXPECT_EQ(creationLines, expected);

    // This gives back the listener's reference, the last one on the old stream, and the total
    // falls from 2 to 1. The total thus includes streams in the dead pool.
    streamData::releaseStream(utf8(prefix), held);
    EXPECT_EQ(streamData::totalStreams(), 1u);
}

// With a backup URL set, a new format does not replace the object: the listener's stream stays
// alive and takes over the bitrate of 64. Apart from the URL, the steps match those of the
// replacement test before it.
TEST_F(creationTest, FormatChangeWithBackupUrlReusesTheStreamInTheNewFormat) {
    const sourceArgs withBackup{1, "http://backup.example:8000/", "", false};
    streamData *first = icySource(mp3At128, withBackup);
    leaveWithListener(first);

    streamData *second = icySource(mp3At64, withBackup);
    EXPECT_EQ(second, first);
    EXPECT_FALSE(first->isDead());
    EXPECT_EQ(infoOf(1).bitrate, 64);
    EXPECT_EQ(relayState(1), 0);
    EXPECT_TRUE(streamData::isSourceConnected(1));
}

// A backup URL alone is not enough for reuse. The second source has the same URL, but the stream
// was last fed by a backup, so the change from 128 to 64 replaces it as if no URL were set.
TEST_F(creationTest, FormatChangeOnAStreamLastFedByItsBackupReplacesIt) {
    const sourceArgs backup{1, "http://backup.example:8000/", "", true};
    streamData *first = icySource(mp3At128, backup);
    streamData *held = leaveWithListener(first);

    streamData *second = icySource(mp3At64, {1, "http://backup.example:8000/", "", false});
    EXPECT_NE(second, first);
    EXPECT_TRUE(held->isDead());
    // The replaced stream is held only by the listener's reference, which the test has to give
    // back itself.
    streamData::releaseStream(utf8(prefix), held);
}

// The first source is still connected when the second arrives. The two flags say which of them is
// the backup, and refused says whether the second gets null.
struct refusalCase {
    const char *name;
    bool firstIsBackup;
    bool secondIsBackup;
    bool refused;
};

class fedStream : public creationTest, public ::testing::WithParamInterface<refusalCase> {};

TEST_P(fedStream, OnlyARealSourceTakesOverAndOnlyFromTheBackup) {
    const refusalCase &c = GetParam();
    const char *backupURL = "http://backup.example:8000/";
    streamData *first = icySource(mp3At128, {1, backupURL, "", c.firstIsBackup});
    ASSERT_NE(first, nullptr);
    // Taken before the second source connects, this shows that a feeding backup has state 1, so
    // the 0 checked after the takeover is a real change.
    EXPECT_EQ(relayState(1), c.firstIsBackup ? 1 : 0);

    // The second source brings 64 against the first one's 128, so the bitrate shows whether any of
    // its figures reached the stream.
    streamData *second = icySource(mp3At64, {1, backupURL, "", c.secondIsBackup});
    if (c.refused) {
        EXPECT_EQ(second, nullptr);
        // A refusal must not leave a reference behind. The count stays at 1, or the stream would
        // outlive its only source.
        EXPECT_EQ(T::refCount(first), 1);
        EXPECT_EQ(infoOf(1).bitrate, 128) << "a refused source changes nothing";
        return;
    }
    // A takeover keeps the object and its listeners and switches format in place. For a while two
    // sources hold references, and the state of 0 is what makes the backup let go of its own.
    EXPECT_EQ(second, first);
    EXPECT_FALSE(infoOf(1).backupActive);
    EXPECT_FALSE(streamData::isBackupStream(1));
    EXPECT_EQ(relayState(1), 0) << "tells the backup source to stop";
    EXPECT_EQ(T::refCount(first), 2) << "the backup source keeps its own until it ends";
    EXPECT_EQ(infoOf(1).bitrate, 64);
}

// All four combinations of the two flags. Only a real source arriving on a backup gets through; a
// backup never displaces a source, not even another backup.
const refusalCase refusalCases[] = {
    {"SecondRealSource", false, false, true},
    {"BackupOnARealSource", false, true, true},
    {"BackupOnABackup", true, true, true},
    {"RealSourceOnTheBackup", true, false, false},
};

// The case name becomes the end of the test's name, so it has to be unique within the table and
// made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(creation, fedStream, ::testing::ValuesIn(refusalCases),
                         [](const auto &info) { return std::string(info.param.name); });

// A connected source keeps its stream even against a source of exactly the same format, whichever
// protocol the newcomer speaks. Neither attempt changes the reference count.
TEST_F(creationTest, SecondSourceWithoutBackupUrlIsRefused) {
    streamData *first = icySource(mp3At128);
    EXPECT_EQ(icySource(mp3At128), nullptr);
    streamData::mrdxConfigData_t d;
    d.mimeType = "audio/mpeg";
    // These figures equal those of the connected ICY stream, so the refusal comes from the stream
    // being in use and not from a difference in format.
    d.maxPayloadSize = 16377;
    d.avgBitrate = d.maxBitrate = 128000;
    EXPECT_EQ(framedSource(d), nullptr);
    EXPECT_EQ(T::refCount(first), 1);
}

// An ICY stream counts as having a payload size of 16377 and equal average and maximum bitrates of
// 1000 times icy-br. For 128 that is 128000, which this description repeats, so the object is
// reused.
TEST_F(creationTest, MatchingFramedSourceTakesOverAnIcyStream) {
    streamData *first = icySource(mp3At128);
    leaveWithListener(first);
    streamData::mrdxConfigData_t d;
    d.mimeType = "audio/mpeg";
    d.maxPayloadSize = 16377;
    d.avgBitrate = 128000;
    d.maxBitrate = 128000;

    EXPECT_EQ(framedSource(d), first);
    EXPECT_EQ(infoOf(1).sourceType, streamData::FRAMED_SOURCE);

    // Once framed, an ICY source of the same figures no longer matches.
    streamData::streamSourceLost(utf8(prefix), first);
    streamData *icy = icySource(mp3At128);
    EXPECT_NE(icy, first);
    EXPECT_EQ(infoOf(1).sourceType, streamData::ICY_SOURCE);
}

TEST_F(creationTest, FramedSourceOfOtherFiguresReplacesTheStream) {
    streamData *first = icySource(mp3At128);
    streamData *held = leaveWithListener(first);
    streamData::mrdxConfigData_t d;
    d.mimeType = "audio/mpeg";
    // Only the payload size differs, 8192 against the ICY stream's 16377. That is enough to count
    // as another format although type and bitrates agree.
    d.maxPayloadSize = 8192;
    d.avgBitrate = d.maxBitrate = 128000;
    EXPECT_NE(framedSource(d), first);
    EXPECT_TRUE(held->isDead());
    streamData::releaseStream(utf8(prefix), held);
}

// The state is what relayState should report right after creation. The relay URL and the backup
// flag are set separately, as each of them can raise it.
struct relayCase {
    const char *name;
    const char *relayURL;
    bool isBackup;
    int state;
};

class newStreamRelayState : public creationTest, public ::testing::WithParamInterface<relayCase> {};

TEST_P(newStreamRelayState, FollowsTheKindOfSource) {
    const relayCase &c = GetParam();
    ASSERT_NE(icySource(mp3At128, {3, "http://b.example/", c.relayURL, c.isBackup}), nullptr);
    EXPECT_EQ(relayState(3), c.state);
    // Being a relay depends on the relay URL alone. A backup source also has state 1 but is not a
    // relay stream, so the two queries cannot replace each other.
    EXPECT_EQ(streamData::isRelayStream(3), c.relayURL[0] != '\0');
}

const relayCase relayCases[] = {
    {"DirectSource", "", false, 0},
    {"Relay", "http://upstream.example:8000/", false, 1},
    {"BackupSource", "", true, 1},
};

INSTANTIATE_TEST_SUITE_P(creation, newStreamRelayState, ::testing::ValuesIn(relayCases),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- set-up from ICY headers ----------------------------------------------------------------------

struct icySetupCase {
    const char *name;
    headers_t headers;
    // The type expected after set-up, which can differ from the header: "audio/aac" is stored as
    // "audio/aacp", and "mp3" as "audio/mpeg".
    const char *contentType;
    int dataType;
    int bitrate;
    bool streamPublic;
};

class icySetup : public creationTest, public ::testing::WithParamInterface<icySetupCase> {};

// The average and maximum are expected at 1000 times the bitrate, since icy-br counts in
// thousands. The payload size is 16377 in every case, as these headers have no say in it.
TEST_P(icySetup, HeadersBecomeTheStreamInformation) {
    const icySetupCase &c = GetParam();
    ASSERT_NE(icySource(c.headers), nullptr);
    const streamData::streamInfo info = infoOf(1);
    EXPECT_EQ(info.contentType, c.contentType);
    EXPECT_EQ(info.dataType, c.dataType);
    EXPECT_EQ(info.bitrate, c.bitrate);
    EXPECT_EQ(info.avgBitrate, c.bitrate * 1000);
    EXPECT_EQ(info.maxBitrate, c.bitrate * 1000);
    EXPECT_EQ(info.streamPublic, c.streamPublic);
    EXPECT_EQ(info.maxPayloadSize, 16377);
    EXPECT_EQ(info.sourceType, streamData::ICY_SOURCE);
}

// Builds a header map from plain literals. Names are used exactly as written, and a name given
// twice keeps its last value.
headers_t h(std::initializer_list<std::pair<const char *, const char *>> lines) {
    headers_t out;
    for (const auto &[k, v] : lines)
        out[utf8(k)] = utf8(v);
    return out;
}

// The huge bitrate stops at 2147483 because the stored average is 1000 times that: 2147483000
// still fits a 32-bit int, while 2147484000 would not. " 128,64" gives 128, so a leading blank is
// skipped and reading ends at the comma. "Audio/AAC" is recognised in any case but keeps its
// spelling. An empty content type stays empty, whereas a missing one becomes "audio/mpeg".
const icySetupCase icySetupCases[] = {
    {"NoHeaders", {}, "audio/mpeg", 0x7000, 0, false},
    {"Aac", h({{"content-type", "audio/aac"}}), "audio/aacp", 0x8003, 0, false},
    {"Ogg", h({{"content-type", "audio/ogg"}}), "audio/ogg", 0x8004, 0, false},
    {"ApplicationOgg", h({{"content-type", "application/ogg"}}), "application/ogg", 0x8004, 0, false},
    {"Mp3Word", h({{"content-type", "mp3"}}), "audio/mpeg", 0x7000, 0, false},
    {"AudioMp3", h({{"content-type", "audio/mp3"}}), "audio/mpeg", 0x7000, 0, false},
    {"CaseKept", h({{"content-type", "Audio/AAC"}}), "Audio/AAC", 0x8003, 0, false},
    {"EmptyType", h({{"content-type", ""}}), "", 0x7000, 0, false},
    {"Bitrate", h({{"icy-br", " 128,64"}}), "audio/mpeg", 0x7000, 128, false},
    {"NegativeBitrate", h({{"icy-br", "-64"}}), "audio/mpeg", 0x7000, 0, false},
    {"HugeBitrate", h({{"icy-br", "99999999999999999999"}}), "audio/mpeg", 0x7000, 2147483, false},
    {"PubOne", h({{"icy-pub", "1"}}), "audio/mpeg", 0x7000, 0, true},
    {"PubYes", h({{"icy-pub", "yes"}}), "audio/mpeg", 0x7000, 0, true},
    {"PubZero", h({{"icy-pub", "0"}}), "audio/mpeg", 0x7000, 0, false},
    {"PubNo", h({{"icy-pub", "No"}}), "audio/mpeg", 0x7000, 0, false},
    {"PubFalse", h({{"icy-pub", "false"}}), "audio/mpeg", 0x7000, 0, false},
    {"PubEmpty", h({{"icy-pub", ""}}), "audio/mpeg", 0x7000, 0, false},
};

INSTANTIATE_TEST_SUITE_P(creation, icySetup, ::testing::ValuesIn(icySetupCases),
                         [](const auto &info) { return std::string(info.param.name); });

// Calls the creation directly, because icySource fixes the values tested here. The numbers 4321,
// 50 and 320 all differ, so swapped arguments would show up.
TEST_F(creationTest, IcySetupFillsEveryDescriptiveFieldAndTheSourceFacts) {
    const headers_t headers = h({{"icy-name", "Night Radio"},
                                 {"icy-genre", "Jazz"},
                                 {"icy-url", "http://radio.example/"},
                                 {"icy-kvl", "kvl"},
                                 {"icy-pxw", "pxw"},
                                 {"icy-irc", "#radio"},
                                 {"icy-reset", "1"},
                                 {"icy-prebuffer", "300"}});
    const urlUtils::urlBuilder url(utf8("radio.example"), "8000", utf8("/live"));
    ASSERT_NE(streamData::createStreamV1(utf8(prefix), 2, utf8("DJ Ann"), utf8("hash-1"), headers,
                                         utf8("10.0.0.5"), 4321, url, utf8(""), utf8("http://b.example/"), 50,
                                         320, false, false),
              nullptr);
    const streamData::streamInfo info = infoOf(2);
    EXPECT_EQ(info.streamName, "Night Radio");
    EXPECT_EQ(info.streamGenre, "Jazz");
    EXPECT_EQ(info.streamURL, "http://radio.example/");
    EXPECT_EQ(info.streamKVL, "kvl");
    EXPECT_EQ(info.streamPXW, "pxw");
    EXPECT_EQ(info.streamIRC, "#radio");
    EXPECT_TRUE(info.icyReset);
    EXPECT_EQ(info.icyPrebuffer, 300);
    EXPECT_EQ(info.djName, "DJ Ann");
    EXPECT_EQ(info.authHash, "hash-1");
    EXPECT_EQ(info.publicURL, url);
    EXPECT_EQ(info.sourceAddress, "10.0.0.5");
    EXPECT_EQ(info.sourcePort, 4321);
    // The backup URL is stored although no backup is feeding the stream; backupActive, checked
    // below, is a separate fact.
    EXPECT_EQ(info.backupURL, "http://b.example/");
    EXPECT_EQ(info.streamMaxUser, 50u);
    EXPECT_EQ(info.streamMaxBitrate, 320u);
    EXPECT_FALSE(info.allowPublicRelay);
    EXPECT_FALSE(info.backupActive);
}

// Among the texts checked, only the genre has a default, "Misc". A missing name stays empty and is
// not filled in.
TEST_F(creationTest, MissingHeadersGiveTheDefaults) {
    ASSERT_NE(icySource({}), nullptr);
    const streamData::streamInfo info = infoOf(1);
    EXPECT_EQ(info.streamName, "");
    EXPECT_EQ(info.streamGenre, "Misc");
    EXPECT_FALSE(info.icyReset);
    EXPECT_EQ(info.icyPrebuffer, 0);
}

TEST_F(creationTest, NegativePrebufferIsZero) {
    ASSERT_NE(icySource(h({{"icy-prebuffer", "-5"}})), nullptr);
    EXPECT_EQ(infoOf(1).icyPrebuffer, 0);
}

TEST_F(creationTest, EmptyContentTypeIsAcceptedWithAWarning) {
    capturedLog log;
    // The whole log is compared, so the creation may write nothing but this warning. Stream 4 is
    // used to show that the message names the actual ID.
    ASSERT_NE(icySource(h({{"content-type", ""}}), {4}), nullptr);
    const auto lines = log.lines();
    EXPECT_EQ(lines, std::vector<std::string>{
                         "WARN Content type of stream 4 is empty. Intro and backup files may not work."});
}

// The last field is the outcome after both settings and the source's icy-pub have been weighed
// against each other.
struct publicCase {
    const char *name;
    const char *global;    // publicserver, "" leaves it unset
    const char *ownStream; // streampublicserver_2, "" leaves it unset
    const char *icyPub;
    bool streamPublic;
};

class publicServer : public creationTest, public ::testing::WithParamInterface<publicCase> {};

TEST_P(publicServer, SettingOverridesTheSourceOwnSlotFirst) {
    const publicCase &c = GetParam();
    // An empty entry means that the option is not set at all, so the first case runs on the
    // built-in default and not on an empty value.
    if (c.global[0])
        setOption("publicserver", c.global);
    if (c.ownStream[0])
        setOption("streampublicserver_2", c.ownStream);
    // The source connects to stream 2 to match the number in streampublicserver_2.
    ASSERT_NE(icySource(h({{"icy-pub", c.icyPub}}), {2}), nullptr);
    EXPECT_EQ(infoOf(2).streamPublic, c.streamPublic);
}

// The stream's own setting wins over the global one: global "never" with own "always" makes a
// source with icy-pub 0 public. An own "default" also outranks the global "never" and returns the
// choice to the source. Case does not matter in the values.
const publicCase publicCases[] = {
    {"DefaultFollowsTheSource", "", "", "1", true},
    {"AlwaysWithPrivateSource", "always", "", "0", true},
    {"NeverWithPublicSource", "Never", "", "1", false},
    {"StreamNeverInUpperCase", "", "NEVER", "1", false},
    {"StreamAlwaysOverGlobalNever", "never", "always", "0", true},
    {"StreamDefaultKeepsTheSourcesChoice", "never", "default", "1", true},
};

INSTANTIATE_TEST_SUITE_P(creation, publicServer, ::testing::ValuesIn(publicCases),
                         [](const auto &info) { return std::string(info.param.name); });

// The setting is bound to its number: "never" for stream 2 leaves stream 3 with the source's own
// choice.
TEST_F(creationTest, OtherStreamsSettingDoesNotApply) {
    setOption("streampublicserver_2", "never");
    ASSERT_NE(icySource(h({{"icy-pub", "1"}}), {3}), nullptr);
    EXPECT_TRUE(infoOf(3).streamPublic);
}

// ---- set-up from a framed description ------------------------------------------------------------

TEST_F(creationTest, FramedSetupTakesTheDescription) {
    streamData::mrdxConfigData_t d;
    d.mimeType = "audio/aacp";
    d.maxPayloadSize = 4096;
    // The bitrate comes from the average and is rounded down: 64999 gives 64, while the exact
    // figure is kept in avgBitrate. The maximum differs on purpose, since 96000 would have given
    // 96.
    d.avgBitrate = 64999;
    d.maxBitrate = 96000;
    d.icyName = "Framed";
    d.icyGenre = "Talk";
    d.icyURL = "http://f.example/";
    d.icyPub = 1;
    ASSERT_NE(framedSource(d), nullptr);
    const streamData::streamInfo info = infoOf(1);
    EXPECT_EQ(info.streamName, "Framed");
    EXPECT_EQ(info.streamGenre, "Talk");
    EXPECT_EQ(info.streamURL, "http://f.example/");
    EXPECT_EQ(info.bitrate, 64);
    EXPECT_EQ(info.avgBitrate, 64999);
    EXPECT_EQ(info.maxBitrate, 96000);
    EXPECT_EQ(info.maxPayloadSize, 4096);
    EXPECT_EQ(info.contentType, "audio/aacp");
    EXPECT_EQ(info.dataType, 0x8003);
    EXPECT_TRUE(info.streamPublic);
    EXPECT_EQ(info.sourceType, streamData::FRAMED_SOURCE);
    EXPECT_EQ(info.streamKVL, "");
    EXPECT_FALSE(info.icyReset);
}

// asked is the size in the source's description, used is the size the stream ends up with, and
// warned tells whether the adjustment has to be logged.
struct payloadCase {
    const char *name;
    unsigned long asked;
    int used;
    bool warned;
};

class framedPayload : public creationTest, public ::testing::WithParamInterface<payloadCase> {};

TEST_P(framedPayload, SizeOutsideWhatFramingCarriesIsClampedAndComparedClamped) {
    const payloadCase &c = GetParam();
    streamData::mrdxConfigData_t d;
    d.mimeType = "audio/mpeg";
    d.maxPayloadSize = c.asked;
    d.avgBitrate = d.maxBitrate = 128000;
    // Must exist before the first creation, which is where the warning appears. The lines are read
    // before the source returns, so only that creation is counted.
    capturedLog log;
    streamData *first = framedSource(d);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(infoOf(1).maxPayloadSize, c.used);
    const auto lines = log.lines();
    EXPECT_EQ(lines.size(), c.warned ? 1u : 0u);
    if (c.warned) {
        EXPECT_EQ(lines[0].rfind("WARN ", 0), 0u) << lines[0];
    }

    // The same source returning with the same figure is the same format.
    leaveWithListener(first);
    // The asked size has to be clamped before it is compared. With 20000 the stream holds 16377,
    // and comparing the raw figure would see a change of format on every reconnect and build a new
    // stream each time.
    EXPECT_EQ(framedSource(d), first);
}

// The limits themselves, 256 and 16377, pass without a warning. 255 is raised to 256 and 20000
// lowered to 16377, each with one.
const payloadCase payloadCases[] = {
    {"Zero", 0, 256, true},           {"JustBelow", 255, 256, true},    {"Smallest", 256, 256, false},
    {"Largest", 16377, 16377, false}, {"TooLarge", 20000, 16377, true},
};

INSTANTIATE_TEST_SUITE_P(creation, framedPayload, ::testing::ValuesIn(payloadCases),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
