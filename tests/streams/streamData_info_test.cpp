// Stream information records: their defaults, the copies and facts getStreamInfo hands out, the active
// stream count, the directory state and the log text of a framed description.
#include "streams/streamData.h"

#include "config/config.h"
#include "service/runState.h"
#include "streamDataTestAccess.h"
#include "streamTestFixture.h"

#include <gtest/gtest.h>

using uniString::utf8;
using T = streamDataTestAccess;

namespace {

// No members of its own: setup and cleanup come from streamTestFixture. The plain TEST cases need
// no fixture, since they build only local records and register no stream.
class infoTest : public streamTestFixture {};

TEST(streamInfo, DefaultsOfEveryField) {
    const streamData::streamInfo i;
    // The list holds addresses because a braced list of the strings themselves would copy each
    // one.
    for (const utf8 *text : {&i.streamMessage, &i.djName, &i.streamName, &i.streamGenre, &i.streamURL,
                             &i.streamKVL, &i.streamPXW, &i.streamIRC, &i.contentType, &i.relayURL,
                             &i.backupURL, &i.sourceAddress, &i.backupServer, &i.authHash, &i.publicIP,
                             &i.currentSongURL, &i.currentSong, &i.nextSong, &i.sourceUserAgent})
        EXPECT_TRUE(text->empty());
    // A braced list needs one common element type, so adding a member that is not an int here
    // would not compile.
    for (int number : {i.bitrate, i.icyPrebuffer, i.maxPayloadSize, i.avgBitrate, i.maxBitrate, i.sourcePort})
        EXPECT_EQ(number, 0);
    EXPECT_EQ(i.streamMaxUser, 0u);
    EXPECT_EQ(i.streamMaxBitrate, 0u);
    EXPECT_FALSE(i.streamPublic);
    EXPECT_FALSE(i.icyReset);
    EXPECT_FALSE(i.backupActive);
    // The one flag checked here that starts out true.
    EXPECT_TRUE(i.allowPublicRelay);
    EXPECT_EQ(i.sourceType, streamData::ICY_SOURCE);
    EXPECT_EQ(i.dataType, 0x7000);
    EXPECT_TRUE(i.songHistory.empty());
    EXPECT_TRUE(i.backupServers.empty());
    EXPECT_TRUE(i.nextSongs.empty());
    EXPECT_EQ(i.publicURL, urlUtils::urlBuilder());
    // tos prints the enumerator's number, so reordering the enum would change this text.
    EXPECT_EQ(stringUtil::tos(streamData::FRAMED_SOURCE), "1");
}

TEST(streamInfo, DirectoryStateFromStatusAndListing) {
    // A private stream gives 0 whatever else holds. For a public one status 2 gives 2 and status 1
    // gives 0, listed or not; other values, such as 0 and 7, fall back to the listing and give 1
    // only when listed.
    struct Case {
        bool isPublic;
        int status;
        bool listed;
        int state;
    } cases[] = {
        {true, 2, false, 2}, {true, 2, true, 2},   {true, 1, true, 0}, {true, 1, false, 0},
        {true, 0, true, 1},  {true, 0, false, 0},  {true, 7, true, 1}, {false, 2, true, 0},
        {false, 0, true, 0}, {false, 1, false, 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(streamData::directoryState(c.isPublic, c.status, c.listed), c.state)
            << c.isPublic << " " << c.status << " " << c.listed;
}

TEST(mrdxConfigData, LogStringHasTenLinesWithoutFinalNewline) {
    // Empty strings leave nothing after the equals sign, and zero numbers are still printed, so
    // the line count does not depend on the content.
    streamData::mrdxConfigData_t empty;
    EXPECT_EQ(empty.toLogString().toStdString(),
              "mimeType=\nmaxPayloadSize=0\navgBitrate=0\nmaxBitrate=0\ndesiredBufferSize=0\n"
              "minimumBufferSize=0\nicyName=\nicyGenre=\nicyURL=\nicyPub=0");

    streamData::mrdxConfigData_t c;
    c.mimeType = "audio/aacp";
    // The largest 32-bit value must print unsigned, while maxBitrate below must keep its minus
    // sign.
    c.maxPayloadSize = 4294967295ul;
    c.avgBitrate = 64000;
    c.maxBitrate = -1;
    c.desiredBufferSize = 10;
    c.minimumBufferSize = 2;
    // A hex escape runs on for as long as hex digits follow, so the blank after a9 also ends the
    // escape.
    c.icyName = "Caf\xc3\xa9 Radio";
    c.icyGenre = "Jazz";
    c.icyURL = "http://x/";
    c.icyPub = 1;
    EXPECT_EQ(c.toLogString().toStdString(),
              "mimeType=audio/aacp\nmaxPayloadSize=4294967295\navgBitrate=64000\nmaxBitrate=-1\n"
              "desiredBufferSize=10\nminimumBufferSize=2\nicyName=Caf\xc3\xa9 Radio\nicyGenre=Jazz\n"
              "icyURL=http://x/\nicyPub=1");
}

TEST_F(infoTest, MissingStreamLeavesTheCopyAlone) {
    T::registerStream(1);
    streamData::streamInfo info;
    info.streamName = "caller's";
    streamData::extraInfo extra;
    // The flags and the state start at the opposite of what is expected, so the checks pass only
    // if getStreamInfo writes them even for an unknown id.
    extra.sourceConnected = extra.isRelay = extra.isBackup = true;
    extra.directoryState = 2;
    extra.lastDirectoryCode = 77;
    streamData::getStreamInfo(2, info, extra);
    EXPECT_EQ(info.streamName, utf8("caller's"));
    EXPECT_FALSE(extra.sourceConnected);
    EXPECT_FALSE(extra.isRelay);
    EXPECT_FALSE(extra.isBackup);
    EXPECT_EQ(extra.directoryState, 0);
    // The directory code is the exception: the call leaves the caller's value in place.
    EXPECT_EQ(extra.lastDirectoryCode, 77);
}

TEST_F(infoTest, CopyAndFactsOfALiveStream) {
    // The last two rows separate having a backup URL from using it: only the third, with
    // backupActive set, counts as a backup.
    struct Case {
        bool isPublic;
        const char *relayURL, *backupURL;
        bool backupActive, sourceLost;
    } cases[] = {
        {false, "", "", false, false},
        {true, "http://up:8000/", "", false, false},
        {false, "", "http://b/", true, false},
        {true, "", "http://b/", false, true},
    };
    for (const auto &c : cases) {
        // Every case registers id 3 again, so it has to start from a clean registry.
        T::reset();
        streamData *s = T::registerStream(3, [&](streamData::streamInfo &i) {
            i.streamName = "Station";
            i.contentType = "audio/mpeg";
            i.bitrate = 128;
            i.streamPublic = c.isPublic;
            i.relayURL = c.relayURL;
            i.backupURL = c.backupURL;
            i.backupActive = c.backupActive;
            i.songHistory.push_front({utf8("Song"), 1000});
        });
        // This extra hold keeps the stream registered after its source is lost, so the fourth case
        // still finds it in getStreamInfo.
        streamData *listener = streamData::accessStream(3);
        if (c.sourceLost)
            streamData::streamSourceLost(utf8(""), s);

        streamData::streamInfo info;
        streamData::extraInfo extra;
        extra.lastDirectoryCode = 55;
        streamData::getStreamInfo(3, info, extra);
        EXPECT_EQ(info.streamName, utf8("Station"));
        EXPECT_EQ(info.contentType, utf8("audio/mpeg"));
        EXPECT_EQ(info.bitrate, 128);
        ASSERT_EQ(info.songHistory.size(), 1u);
        EXPECT_EQ(info.songHistory.front().title, utf8("Song"));
        EXPECT_EQ(extra.sourceConnected, !c.sourceLost);
        // An empty C string has the terminator as its first character, so this compares isRelay
        // with "a relay URL is set". The backup check below also needs backupActive.
        EXPECT_EQ(extra.isRelay, *c.relayURL != 0);
        EXPECT_EQ(extra.isBackup, *c.backupURL != 0 && c.backupActive);
        // No directory listing exists, public or not.
        EXPECT_EQ(extra.directoryState, 0);
        EXPECT_EQ(extra.lastDirectoryCode, 55);

        // A copy is private to its caller.
        info.streamName = "changed";
        streamData::streamInfo again;
        s->getAllInfo(again);
        EXPECT_EQ(again.streamName, utf8("Station"));

        setRunState(1); // a backup-fed stream is kept at count 0 only while the server runs
        streamData::releaseStream(utf8(""), listener);
        // The source's hold is given up once per case; in the fourth that already happened before
        // the copy was taken.
        if (!c.sourceLost)
            streamData::streamSourceLost(utf8(""), s);
        // Zero shows that both holds, the listener's and the source's, were returned.
        EXPECT_EQ(streamData::totalStreams(), 0u);
        setRunState(0);
    }
}

TEST_F(infoTest, ActiveStreamsCountConnectedSources) {
    // With no stream to count the output argument is not written, so 42 must survive.
    unsigned long last = 42;
    EXPECT_EQ(streamData::totalActiveStreams(last), 0u);
    EXPECT_EQ(last, 42u);

    T::registerStream(1);
    streamData *two = T::registerStream(2);
    T::registerStream(3);
    streamData *listener = streamData::accessStream(2);
    streamData::streamSourceLost(utf8(""), two); // stays, without a source
    // Of ids 1, 2 and 3 the second has lost its source, which leaves two streams, and last reports
    // 3.
    EXPECT_EQ(streamData::totalActiveStreams(last), 2u);
    EXPECT_EQ(last, 3u);

    streamData *four = T::registerStream(4);
    streamData::killSource(4); // dead pool: not counted
    EXPECT_EQ(streamData::totalActiveStreams(last), 2u);
    // Stream 4 has the higher id, yet last stays 3: it is taken only from streams that are
    // counted.
    EXPECT_EQ(last, 3u);

    // Ends the two holds the test still has: the listener's on stream 2, and the source's on
    // stream 4, which is given up separately from killSource.
    streamData::releaseStream(utf8(""), listener);
    streamData::streamSourceLost(utf8(""), four);
}

} // namespace
