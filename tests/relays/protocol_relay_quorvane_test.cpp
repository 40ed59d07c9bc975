// The ICY relay reader against a fake upstream writing in odd sizes: audio reaches the ring byte for byte and
// the inline blocks become titles; the answer checks (icy-metaint, a backup's type and bitrate, the limit);
// and what a lost upstream, a takeover and a kill do with the stream reference and the next connector.
#include "relays/icyUpstreamKit.h"

#include "foundation/logSafeText.h"
#include "service/sliceBudget.h"
#include "service/threadedRunner.h"
#include "streams/streamData.h"
#include "testKit/mpegFrames.h"

#include <chrono>
#include <string>
#include <thread>
#include <vector>

using namespace icyUpstreamKit;
using relayTestKit::backupsStarted;
using relayTestKit::fakeUpstream;

namespace {

// The answer of a plain MP3 upstream. The bitrate is named in kbit/s and is compared and handed on
// in bit/s, so 128 turns up below as 128000. There is no icy-metaint here, so a reader given this
// map unchanged takes the whole body as audio.
const std::map<std::string, std::string> mp3At128 = {{"content-type", "audio/mpeg"}, {"icy-br", "128"}};

// Takes the base map by value, so the shared constant stays as it is. On a duplicate key the entry
// from more wins: adding content-type "mp3" to mp3At128 replaces audio/mpeg and keeps icy-br.
std::map<std::string, std::string> with(std::map<std::string, std::string> headers,
                                        const std::map<std::string, std::string> &more) {
    for (const auto &[k, v] : more)
        headers[k] = v;
    return headers;
}

// Counts the titles entered, which the current title can't tell: a title entered twice and one
// entered once look the same there.
int songCount(unsigned long sid) { return static_cast<int>(infoOf(sid).songHistory.size()); }

// A worker for the connectors a reader starts; stopped and joined with the test.
struct worker {
    worker() { runner->start(); }
    // The order matters: the thread is told to stop and then waited for before the runner it works
    // on is deleted.
    ~worker() {
        runner->stop(true);
        runner->join();
        delete runner;
    }
    threadedRunner *runner = new threadedRunner;
};

class icyRelayReader : public readerTest {
protected:
    // Stream 1 relayed from relaySource, its reader on up with the 128 kbit/s answer and the stream made.
    drivenReader relayedFrom(fakeUpstream &relaySource, fakeIcyUpstream &up, int reconnectSeconds) {
        // The relay URL names a port the test itself listens on, so a connector started later
        // shows as a connection that can be accepted. The reader under test doesn't use that port;
        // it reads from up.
        configure("streamid_1=1\nstreamrelayurl_1=" + relaySource.url() +
                  "\nrelayreconnecttime=" + std::to_string(reconnectSeconds) + "\n");
        drivenReader reader(up, record(1), mp3At128);
        reader.settle();
        return reader;
    }
};

// Each case sends its block through the same 250 bytes of audio. The ring, the stream's title and
// URL, the number of updates and the ERROR lines are then compared whole, so an extra line or a
// stray metadata byte fails the case as well as a missing one.
TEST_F(icyRelayReader, AudioReachesTheRingExactlyAndBlocksBecomeTitles) {
    struct Case {
        const char *name;
        std::string block; // the block's text; "<zero>" for the length byte 0
        std::string title, url;
        int updates;       // titles entered
        std::string error; // the block as the ERROR line shows it, empty for none
    } cases[] = {
        {"title and URL", "StreamTitle='Song A';StreamUrl='http://example.org/a';", "Song A",
         "http://example.org/a", 1, ""},
        {"URL only", "StreamUrl='http://example.org/u';", "", "http://example.org/u", 1, ""},
        {"neither", "Nothing here", "", "", 0, "Nothing here"},
        {"unterminated title", "StreamTitle='Song", "", "", 0, "StreamTitle='Song"},
        {"length 0", "<zero>", "", "", 0, ""},
        {"length 255", "StreamTitle='Long';" + std::string(4080 - 19, 'x'), "Long", "", 1, ""},
    };
    for (const Case &c : cases) {
        // The stream and the log outlive a case. Without the reset and the take below, the counts
        // and lines of one case would run into the next.
        streamDataTestAccess::reset();
        configureRelay();
        log.take();
        fakeIcyUpstream up;
        drivenReader reader(up, record(1), with(mp3At128, {{"icy-metaint", "100"}}));
        reader.settle();
        ASSERT_EQ(log.texts("INFO"),
                  std::vector<std::string>{prefix() + "Connected to Quorvane 1 source relay."})
            << c.name;

        // A block is a length byte counting units of 16 bytes, then the text padded to that size.
        // The largest, 255, means 255 * 16 = 4080 bytes, which is why that case adds 4080 - 19
        // filler characters to the 19 of "StreamTitle='Long';".
        const std::string block = c.block == "<zero>" ? std::string(1, '\0') : metadataBlock(c.block);
        const std::string audio = audioBytes(250);
        // Two blocks due within 250 bytes: the case's, then an empty one.
        reader.feedOddSized(up, interleave(audio, 100, {block}));
        EXPECT_FALSE(reader.driver->done) << c.name;
        // Neither a length byte nor any block text may be in the ring, and no audio byte may be
        // missing around the blocks.
        EXPECT_EQ(v1RingBytes(1), audio) << c.name;

        const auto info = infoOf(1);
        EXPECT_EQ(plain(info.currentSong), c.title) << c.name;
        EXPECT_EQ(plain(info.currentSongURL), c.url) << c.name;
        // This tells "URL only" from "neither": both leave the title empty, but a URL alone still
        // counts as one update.
        EXPECT_EQ(songCount(1), c.updates) << c.name;
        std::vector<std::string> errors;
        if (!c.error.empty()) {
            // The reader logs the block with its padding but without the length byte, so the
            // expected text is built the same way: "Nothing here" has 12 characters and is padded
            // to 16 before logExcerpt shortens or escapes it.
            const std::string padded = metadataBlock(c.error).substr(1);
            const std::string shown = prefix() + "Bad metadata string [" + logExcerpt(padded) + "]";
            // An unterminated title is reported, then the block that gave nothing.
            errors.assign(c.error.find("itle='") != std::string::npos ? 2 : 1, shown);
        }
        EXPECT_EQ(log.texts("ERROR"), errors) << c.name;
    }
}

// The reader has to keep a half-read block between passes. The cut falls after 8192 audio bytes,
// the length byte and 7 characters of text, so the first write ends in "StreamT".
TEST_F(icyRelayReader, BlockSplitAcrossWritesIsOneUpdate) {
    configureRelay();
    fakeIcyUpstream up;
    drivenReader reader(up, record(1), with(mp3At128, {{"icy-metaint", "8192"}}));
    reader.settle();
    const std::string audio = audioBytes(3 * 8192);
    const std::string bytes =
        interleave(audio, 8192, {metadataBlock("StreamTitle='First';StreamUrl='http://example.org/1';")});
    // The first block cut in the middle of its text, with a pause in between.
    const std::size_t cut = 8192 + 1 + 7;
    ASSERT_TRUE(up.send(bytes.substr(0, cut)));
    reader.settle();
    // Half a block must not be taken as a title; the update comes once the whole announced length
    // is in.
    EXPECT_EQ(songCount(1), 0);
    reader.feedOddSized(up, bytes.substr(cut));
    EXPECT_EQ(v1RingBytes(1), audio);
    EXPECT_EQ(plain(infoOf(1).currentSong), "First");
    EXPECT_EQ(plain(infoOf(1).currentSongURL), "http://example.org/1");
    EXPECT_EQ(songCount(1), 1);
    EXPECT_TRUE(log.texts("ERROR").empty());
}

// With an interval of 1 the reader switches between audio and length byte all the time, so a small
// amount of data costs a great many turns. The slice budget has to end such a run, or one upstream
// could keep the worker from its other connections.
TEST_F(icyRelayReader, UpstreamCuttingEveryByteGivesTheWorkerBackAfterAShareOfReads) {
    configureRelay();
    fakeIcyUpstream up;
    drivenReader reader(up, record(1), with(mp3At128, {{"icy-metaint", "1"}}));
    reader.settle();
    // A block after every audio byte: many more reads than one slice may make, all there at once.
    const std::string audio = audioBytes(4 * sliceBudget::turnsPerSlice);
    ASSERT_TRUE(up.send(interleave(audio, 1, {})));
    // A single step and not settle(), because settle() would run on past the point where the slice
    // ends.
    reader.driver->step();
    // The rest of the data is already waiting, so the reader must ask to be run again at once. The
    // passes that follow then have to go on from the exact place, which the ring comparison shows.
    EXPECT_TRUE(reader.driver->last.runSoon);
    reader.settle();
    EXPECT_FALSE(reader.driver->done);
    EXPECT_EQ(v1RingBytes(1), audio);
}

// The bytes of a well-formed block are sent in the middle of the audio. With no interval agreed
// they are audio like the rest and must reach the ring, length byte and padding included.
TEST_F(icyRelayReader, WithoutAMetaIntervalEveryByteIsAudio) {
    configureRelay();
    fakeIcyUpstream up;
    drivenReader reader(up, record(1), mp3At128);
    reader.settle();
    const std::string bytes = audioBytes(5000) + metadataBlock("StreamTitle='Not a title';") + audioBytes(40);
    reader.feedOddSized(up, bytes);
    EXPECT_EQ(v1RingBytes(1), bytes);
    EXPECT_EQ(songCount(1), 0);
}

// The bound is inclusive: 1048576 (1024 * 1024) passes and 1048577 fails. A missing header and "0"
// are accepted, but a header that is there with an empty value is refused, as is a number with
// letters after it.
TEST_F(icyRelayReader, MetaIntervalMustBeAPlainNumberUpToOneMebibyte) {
    struct Case {
        const char *value; // nullptr: no header
        bool accepted;
    } cases[] = {{nullptr, true},  {"0", true},    {"8192", true},         {"1048576", true},
                 {"-5", false},    {"abc", false}, {"99999999999", false}, {"1048577", false},
                 {"12abc", false}, {"", false}};
    for (const Case &c : cases) {
        const std::string name = c.value ? c.value : "absent";
        streamDataTestAccess::reset();
        // The unusual 9 seconds make sure that the timeout checked at the end comes from the
        // configuration.
        configureRelay("relayreconnecttime=9\n");
        log.take();
        fakeIcyUpstream up;
        auto headers = mp3At128;
        if (c.value)
            headers["icy-metaint"] = c.value;
        drivenReader reader(up, record(1), headers);
        reader.settle();
        EXPECT_EQ(streamData::isSourceConnected(1), c.accepted) << name;
        if (c.accepted) {
            EXPECT_TRUE(log.texts("ERROR").empty()) << name;
            continue;
        }
        EXPECT_EQ(log.texts("ERROR"),
                  std::vector<std::string>{prefix() + "Bad icy-metaint value [" + c.value + "]"})
            << name;
        // A bad interval is treated as a failure to be retried: the reader waits for the reconnect
        // time. That differs from a refused type or bitrate, which ends the reader with no wait.
        ASSERT_TRUE(reader.waitingToFail()) << name;
        EXPECT_EQ(reader.driver->last.timeoutSeconds, 9) << name;
    }
}

// The announced bitrate is in kbit/s, while the expected one and the limits are in bit/s: "129"
// becomes 129000 and breaks a limit of 128000, "128" just meets it. An expected bitrate of 0 or an
// empty expected type switches that comparison off. The match with the lost source is asked of
// backups alone; the limit holds for relays too. A stream's own limit goes before the global one
// unless it is 0.
TEST_F(icyRelayReader, BackupAnswerMustMatchTheLostSourceAndEveryAnswerTheLimit) {
    struct Case {
        const char *name;
        bool isBackup;
        std::string type, br; // what the upstream announces ("" : no header)
        int expectedBitrate;
        std::string expectedType;
        std::string limits; // configuration lines
        std::string error;  // empty: accepted
    } cases[] = {
        {"mp3 is audio/mpeg", true, "mp3", "128", 128000, "audio/mpeg", "", ""},
        {"no type is audio/mpeg", true, "", "128", 128000, "audio/mpeg", "", ""},
        {"audio/aac is audio/aacp", true, "audio/aac", "64", 64000, "audio/aacp", "", ""},
        {"nothing expected", true, "audio/ogg", "", 0, "", "", ""},
        {"other type", true, "audio/aacp", "128", 128000, "audio/mpeg", "",
         "Backup source rejected. The content type does not match the original stream source - detected "
         "`audio/aacp' instead of `audio/mpeg'."},
        {"128 for 64", true, "audio/mpeg", "128", 64000, "audio/mpeg", "",
         "Backup source rejected. The bitrate does not match the original stream source - detected "
         "128000bps instead of 64000bps."},
        {"relay skips the match", false, "audio/aacp", "128", 64000, "audio/mpeg", "", ""},
        {"limit exact", false, "audio/mpeg", "128", 0, "", "maxbitrate=128000\n", ""},
        {"limit + 1", false, "audio/mpeg", "129", 0, "", "maxbitrate=128000\n",
         "Relay source rejected. Only bitrates up to 128000bps are allowed - detected 129000bps."},
        {"stream limit first", true, "audio/mpeg", "65", 0, "",
         "maxbitrate=128000\nstreammaxbitrate_1=64000\n",
         "Backup source rejected. Only bitrates up to 64000bps are allowed - detected 65000bps."},
        {"stream limit 0 is the global one", false, "audio/mpeg", "129", 0, "",
         "maxbitrate=128000\nstreammaxbitrate_1=0\n",
         "Relay source rejected. Only bitrates up to 128000bps are allowed - detected 129000bps."},
    };
    for (const Case &c : cases) {
        streamDataTestAccess::reset();
        // The list of started backups is shared by the cases, so it is emptied before each one to
        // keep the check for "none started" meaningful.
        backupsStarted().clear();
        configure("streamid_1=1\n" + c.limits); // no relay URL: a backup starts no relay beside it
        log.take();
        fakeIcyUpstream up;
        std::map<std::string, std::string> headers;
        if (!c.type.empty())
            headers["content-type"] = c.type;
        if (!c.br.empty())
            headers["icy-br"] = c.br;
        worker w; // a connector started by mistake would show here
        drivenReader reader(up, record(1), headers, c.isBackup, c.expectedBitrate, c.expectedType);
        reader.settle();
        if (c.error.empty()) {
            // No bitrate named: the stream comes once its audio has told it.
            if (c.br.empty()) {
                EXPECT_FALSE(streamData::isSourceConnected(1)) << c.name;
                // The bitrate is learnt from a number of whole frames; one more than wanted is
                // sent so that the learner surely has enough.
                ASSERT_TRUE(up.send(testKit::mpegFrames(bitrateLearner::framesWanted + 1, 96)));
                reader.settle();
            }
            EXPECT_TRUE(streamData::isSourceConnected(1)) << c.name;
            EXPECT_TRUE(log.texts("ERROR").empty()) << c.name;
            continue;
        }
        // Refused without any retry: no stream, no connector, no "Disconnected" line.
        EXPECT_TRUE(reader.driver->done) << c.name;
        EXPECT_FALSE(streamData::isSourceConnected(1)) << c.name;
        EXPECT_EQ(log.texts("ERROR"), std::vector<std::string>{prefix(c.isBackup) + c.error}) << c.name;
        // The reader is ended before the last checks, so that a handover or a log line made during
        // its closing would be caught too.
        reader.driver->end();
        EXPECT_TRUE(backupsStarted().empty()) << c.name;
        EXPECT_TRUE(log.texts("INFO").empty()) << c.name;
        bool notFound = false;
        EXPECT_NE(streamData::getRelayStatus(1, notFound), 1) << c.name; // no relay connector was made
    }
}

// The stream can't be made before its bitrate is known, so the reader holds back audio and titles
// until enough frames are in. The limit is then checked against the learnt value: 96 kbit/s is
// 96000, over a limit of 64000. If a stream already waits for a source, its 128 kbit/s stands and
// nothing needs to be learnt.
TEST_F(icyRelayReader, UpstreamWithoutABitrateGetsTheOneItsAudioCarries) {
    struct Case {
        const char *name;
        std::string limits;
        bool waitingStream; // a stream of the same type, at 128 kbit/s, waits for its source
        int bitrate;        // the stream's, kbit/s; 0: no stream
    } cases[] = {
        {"learnt from the frames", "", false, 96},
        {"learnt bitrate over the limit", "maxbitrate=64000\n", false, 0},
        {"a waiting stream keeps its own", "", true, 128},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        streamDataTestAccess::reset();
        globalConfig().clearAll(); // no limit left from the case before
        configureRelay(c.limits);
        log.take();
        streamData *waiting = nullptr;
        if (c.waitingStream) {
            // This first reader serves to make the stream. It lives in this block alone and is
            // gone before the second upstream answers.
            fakeIcyUpstream first;
            drivenReader before(first, record(1), mp3At128);
            before.settle();
            // This reference keeps the stream alive when the first reader gives up its own.
            // Without it there would be no waiting stream for the second reader to join.
            waiting = streamData::accessStream(1); // a listener stays on it
            ASSERT_NE(waiting, nullptr);
            before.driver->end();
            ASSERT_FALSE(streamData::isSourceConnected(1));
            log.take();
        }
        fakeIcyUpstream up;
        drivenReader reader(up, record(1), {{"content-type", "audio/mpeg"}, {"icy-metaint", "1000"}});
        reader.settle();
        // A waiting stream is joined on the answer alone; otherwise there must be no connected
        // source yet.
        EXPECT_EQ(streamData::isSourceConnected(1), c.waitingStream) << "made before any audio";

        // The frames with a title block inside them, in odd sizes; the title arrives before the stream.
        const std::string audio = testKit::mpegFrames(bitrateLearner::framesWanted + 2, 96);
        // The block comes after 1000 bytes of audio, while the bitrate may still be unknown. The
        // title therefore has to be kept and entered once the stream exists.
        reader.feedOddSized(up, interleave(audio, 1000, {metadataBlock("StreamTitle='Early';")}));
        if (c.bitrate == 0) {
            EXPECT_TRUE(reader.driver->done);
            EXPECT_FALSE(streamData::isSourceConnected(1));
            EXPECT_EQ(log.texts("ERROR"),
                      std::vector<std::string>{prefix() +
                                               "Relay source rejected. Only bitrates up to 64000bps "
                                               "are allowed - detected 96000bps."});
            EXPECT_EQ(relayStatus(1), 0);
            continue;
        }
        ASSERT_TRUE(streamData::isSourceConnected(1));
        const auto info = infoOf(1);
        EXPECT_EQ(info.bitrate, c.bitrate);
        // The two fields differ in unit: bitrate is in kbit/s and avgBitrate in bit/s, so 96 goes
        // with 96000.
        EXPECT_EQ(info.avgBitrate, c.bitrate * 1000);
        EXPECT_EQ(plain(info.currentSong), "Early");
        // Every audio byte reaches the ring, in order, none held back by the learning.
        EXPECT_EQ(v1RingBytes(1), audio);
        EXPECT_EQ(log.count(prefix() + "The upstream names no bitrate: 96 kbps, measured from its audio."),
                  c.waitingStream ? 0 : 1);
        if (waiting)
            streamData::releaseStream("[test] ", waiting);
    }
}

// The public flag follows the configuration and not the upstream's icy-pub: it stays true against
// "0" and false against "1". A stream's own setting overrides the global one. For the user agent,
// server is preferred to icy-notice2 where both are sent, and the text is cut at the first <BR>.
TEST_F(icyRelayReader, AnswerSetsPublicFlagAndUserAgent) {
    struct Case {
        const char *name;
        std::string config;
        std::map<std::string, std::string> headers;
        bool isPublic;
        std::string agent;
    } cases[] = {
        {"unset allows, upstream says private",
         "",
         {{"icy-pub", "0"}, {"server", "ExampleCaster/2.0"}},
         true,
         "ExampleCaster/2.0"},
        {"global off",
         "allowpublicrelay=0\n",
         {{"icy-pub", "1"}, {"icy-notice2", "ExampleCaster/1.0<BR>x"}},
         false,
         "ExampleCaster/1.0"},
        {"stream on over global off",
         "allowpublicrelay=0\nstreamallowpublicrelay_1=1\n",
         {{"icy-notice2", "Notice<BR>two"}, {"server", "ExampleServer/3.1<BR>tail"}},
         true,
         "ExampleServer/3.1"},
    };
    for (const Case &c : cases) {
        streamDataTestAccess::reset();
        configureRelay("publicserver=\n" + c.config);
        fakeIcyUpstream up;
        drivenReader reader(up, record(1), with(mp3At128, c.headers));
        reader.settle();
        const auto info = infoOf(1);
        EXPECT_EQ(info.streamPublic, c.isPublic) << c.name;
        EXPECT_EQ(plain(info.sourceUserAgent), c.agent) << c.name;
        EXPECT_EQ(plain(info.relayURL), "http://127.0.0.1:8000/") << c.name;
        EXPECT_EQ(info.backupActive, false) << c.name;
        reader.driver->end();
    }
}

// Follows the stream reference through a loss. The reader gives it back when the upstream closes,
// waits without it, and starts the next connector when the wait is over. Neither the wait's end
// nor end() may release or log a second time, or the listener's reference would be taken away with
// it.
TEST_F(icyRelayReader, LostUpstreamWithoutBackupWaitsThenStartsTheRelayAgain) {
    fakeUpstream relaySource;
    fakeIcyUpstream up;
    drivenReader reader = relayedFrom(relaySource, up, 7);
    streamData *listener = streamData::accessStream(1); // a listener's reference, kept through the end
    ASSERT_NE(listener, nullptr);
    // This upstream sends for a moment only, too short to count as steady, so the loss takes the
    // path with the reconnect wait.
    ASSERT_TRUE(up.send(audioBytes(300)));
    up.close();
    reader.settle();
    ASSERT_TRUE(reader.waitingToFail());
    EXPECT_EQ(reader.driver->last.timeoutSeconds, 7);
    EXPECT_TRUE(log.texts("ERROR").empty()); // a lost upstream is not an error line
    // The stream is given back, and the loss logged, at once; only the next connector waits.
    EXPECT_EQ(log.texts("INFO").back(), prefix() + "Disconnected from Quorvane 1 source relay.");
    EXPECT_EQ(streamDataTestAccess::refCount(listener), 1); // the reader's one release
    EXPECT_FALSE(streamData::isSourceConnected(1));
    // A pass that comes early (other connections woke the worker) still waits.
    reader.settle();
    ASSERT_TRUE(reader.waitingToFail());
    // The early pass waits for what is left of the 7 seconds, never for 0, which would make the
    // wait spin.
    EXPECT_GE(reader.driver->last.timeoutSeconds, 1);

    // The worker has to run before the wait ends, because the new connector needs a thread to work
    // on.
    worker w;
    // The option is read again at each pass, so setting it to 0 ends a wait that has already
    // begun, without sleeping for 7 seconds.
    globalConfig().setOption("relayreconnecttime", "0"); // the wait is over
    reader.settle();                                     // state_Fail
    EXPECT_TRUE(reader.driver->done);
    reader.driver->end();
    EXPECT_EQ(log.count(prefix() + "Disconnected from Quorvane 1 source relay."), 1);
    EXPECT_EQ(streamDataTestAccess::refCount(listener), 1);

    // A connection on the relay's own port is the proof that a connector was really started and
    // not just logged.
    const int fd = relaySource.acceptNext();
    EXPECT_GE(fd, 0);
    if (fd >= 0)
        ::close(fd);
    EXPECT_EQ(log.count("[RELAY 127.0.0.1:" + std::to_string(relaySource.port()) +
                        " sid=1] Connecting to source relay..."),
              1); // restoring 0
    EXPECT_TRUE(backupsStarted().empty());
    streamData::releaseStream("[test] ", listener);
}

// During the wait the reader no longer holds the stream, so it must learn of the kill in some
// other way before it starts a relay. The worker runs here as well; without it a connector started
// by mistake would go unnoticed.
TEST_F(icyRelayReader, SourceKilledWhileTheReaderWaitsStartsNoRelay) {
    fakeUpstream relaySource;
    fakeIcyUpstream up;
    drivenReader reader = relayedFrom(relaySource, up, 7);
    up.close();
    reader.settle();
    ASSERT_TRUE(reader.waitingToFail());
    streamData::killSource(1); // the administrator's kick, while the relay waits to reconnect

    worker w;
    globalConfig().setOption("relayreconnecttime", "0");
    reader.settle();
    EXPECT_TRUE(reader.driver->done);
    reader.driver->end();
    // No connection came within the time allowed, so the reader ended without starting a relay.
    EXPECT_EQ(relaySource.acceptNext(1000), -1);
}

// An upstream that has sent audio for long enough earns an immediate reconnect. The reconnect time
// is set to 30 seconds, longer than the test waits for a connection, so a relay that used it would
// fail here.
TEST_F(icyRelayReader, SteadyUpstreamLostStartsTheRelayAtOnceAndItBacksOff) {
    fakeUpstream relaySource;
    fakeIcyUpstream up;
    drivenReader reader = relayedFrom(relaySource, up, 30);
    ASSERT_TRUE(up.send(audioBytes(300)));
    reader.settle();
    // Audio for longer than an upstream needs to count as steady.
    std::this_thread::sleep_for(std::chrono::milliseconds(1000 * upstreamLoss::steadySeconds + 100));
    // Audio after the pause makes the time between first and last audio longer than steadySeconds;
    // the pause alone would only show an idle connection.
    ASSERT_TRUE(up.send(audioBytes(300)));
    up.close();
    reader.settle();
    EXPECT_FALSE(reader.waitingToFail()); // no reconnect wait: the failure state comes at the next pass
    EXPECT_EQ(log.texts("INFO").back(), prefix() + "Disconnected from Quorvane 1 source relay.");
    EXPECT_FALSE(streamData::isSourceConnected(1));

    worker w;
    reader.settle();
    EXPECT_TRUE(reader.driver->done);
    reader.driver->end();
    const std::string relayPrefix = "[RELAY 127.0.0.1:" + std::to_string(relaySource.port()) + " sid=1] ";
    // The new relay asks at once; its failed attempt waits 1 s, not relayreconnecttime.
    for (int attempt = 1; attempt <= 2; ++attempt) {
        const int fd = relaySource.acceptNext(10000);
        ASSERT_GE(fd, 0) << attempt;
        // The request is read before the answer goes out, since closing a socket with unread data
        // can reset the connection and lose the 503 on the way.
        fakeUpstream::readHead(fd);
        fakeUpstream::send(fd, "HTTP/1.1 503 Service Unavailable\r\n\r\n");
        ::close(fd);
    }
    // One line of each kind means that a single connector made both attempts and counted them. Two
    // separate connectors would log the first line twice.
    EXPECT_EQ(log.count(relayPrefix + "Connecting to source relay..."), 1);
    EXPECT_EQ(log.count(relayPrefix + "Connecting to source relay [attempt #2]"), 1);
}

// With a backup configured there is no wait: the reader is done in the same settle() that sees the
// close. The backup is given the figures of the lost source in their normal form, so the announced
// "mp3" and "128" arrive as audio/mpeg and 128000, ready to be matched with the backup's answer.
TEST_F(icyRelayReader, LostUpstreamWithBackupHandsOverOnce) {
    configureRelay("streambackupurl_1=http://backup.example.org:8010/\n");
    fakeIcyUpstream up;
    drivenReader reader(up, record(1), with(mp3At128, {{"content-type", "mp3"}}));
    reader.settle();
    streamData *listener = streamData::accessStream(1);
    ASSERT_NE(listener, nullptr);
    // One reference belongs to the reader and one to the listener. The handover must give back the
    // first, and end() must not do it again.
    ASSERT_EQ(streamDataTestAccess::refCount(listener), 2);
    up.close();
    reader.settle();
    EXPECT_TRUE(reader.driver->done);
    EXPECT_EQ(streamDataTestAccess::refCount(listener), 1);
    EXPECT_FALSE(streamData::isSourceConnected(1));
    reader.driver->end();
    EXPECT_EQ(streamDataTestAccess::refCount(listener), 1);

    // The list is compared whole because a handover has its own line; a "Disconnected" line beside
    // it would be wrong.
    EXPECT_EQ(log.texts("INFO"),
              (std::vector<std::string>{prefix() + "Connected to Quorvane 1 source relay.",
                                        prefix() +
                                            "Quorvane 1 source relay disconnected - trying source backup."}));
    ASSERT_EQ(backupsStarted().size(), 1u);
    EXPECT_EQ(backupsStarted()[0].streamID, 1u);
    EXPECT_EQ(backupsStarted()[0].backupURL, "http://backup.example.org:8010/");
    EXPECT_EQ(backupsStarted()[0].bitrate, 128000);
    EXPECT_EQ(backupsStarted()[0].contentType, "audio/mpeg");
    streamData::releaseStream("[test] ", listener);
}

// A close in the middle of a block takes the retry path even though a backup URL is set. The 9
// bytes kept of the block are its length byte and "StreamTi", so the reader is still waiting for
// text when the upstream goes, and the unfinished title is dropped.
TEST_F(icyRelayReader, CloseInsideABlockNeverHandsOver) {
    configureRelay("streambackupurl_1=http://backup.example.org:8010/\nrelayreconnecttime=5\n");
    fakeIcyUpstream up;
    drivenReader reader(up, record(1), with(mp3At128, {{"icy-metaint", "16"}}));
    reader.settle();
    ASSERT_TRUE(up.send(audioBytes(16) + metadataBlock("StreamTitle='Cut").substr(0, 9)));
    reader.settle();
    up.close();
    reader.settle();
    ASSERT_TRUE(reader.waitingToFail());
    EXPECT_EQ(reader.driver->last.timeoutSeconds, 5);
    EXPECT_TRUE(backupsStarted().empty());
    EXPECT_EQ(songCount(1), 0);
}

// A backup URL is of use only if something is installed to start backups. With no starter the
// reader must fall back to the wait and must not log a handover that can't happen.
TEST_F(icyRelayReader, WithoutABackupStarterTheBackupURLTakesTheRetryPath) {
    backupSourceStarter::install(nullptr);
    configureRelay("streambackupurl_1=http://backup.example.org:8010/\n");
    fakeIcyUpstream up;
    drivenReader reader(up, record(1), mp3At128);
    reader.settle();
    up.close();
    reader.settle();
    EXPECT_TRUE(reader.waitingToFail());
    EXPECT_EQ(log.count(prefix() + "Quorvane 1 source relay disconnected - trying source backup."), 0);
}

// A lost backup doesn't hand over at once as a relay does; it waits and then starts the backup
// again. No expected figures were given to this reader, so it passes on those of its own answer:
// 48 as 48000, and audio/aac as audio/aacp.
TEST_F(icyRelayReader, FailedBackupReaderStartsTheBackupWithItsOwnFigures) {
    configureRelay("streambackupurl_1=http://backup.example.org:8010/\n");
    fakeIcyUpstream up;
    drivenReader reader(up, record(1), {{"content-type", "audio/aac"}, {"icy-br", "48"}}, true);
    reader.settle();
    ASSERT_TRUE(streamData::isBackupStream(1));
    up.close();
    reader.settle();
    ASSERT_TRUE(reader.waitingToFail());
    reader.settle();
    EXPECT_TRUE(reader.driver->done);
    ASSERT_EQ(backupsStarted().size(), 1u);
    EXPECT_EQ(backupsStarted()[0].bitrate, 48000);
    EXPECT_EQ(backupsStarted()[0].contentType, "audio/aacp");
    reader.driver->end();
    EXPECT_EQ(log.texts("INFO").back(), prefix(true) + "Disconnected from Quorvane 1 source backup.");
}

TEST_F(icyRelayReader, ReturningSourceEndsTheBackupReaderWithAPlainRelease) {
    configure("streamid_1=1\nstreambackupurl_1=http://backup.example.org:8010/\n");
    fakeIcyUpstream up;
    drivenReader reader(up, record(1), mp3At128, true, 128000, "audio/mpeg");
    reader.settle();
    ASSERT_EQ(log.texts("INFO"),
              std::vector<std::string>{prefix(true) + "Connected to Quorvane 1 source backup."});
    ASSERT_TRUE(streamData::isBackupStream(1));

    // The stream's own encoder comes back and takes the stream over.
    streamData *source = streamData::createStreamV1(
        "[SRC 127.0.0.1 sid=1] ", 1, "", "", {{"content-type", "audio/mpeg"}, {"icy-br", "128"}}, "127.0.0.1",
        40000, urlUtils::urlBuilder(), "", "http://backup.example.org:8010/", 0, 0, true, false);
    ASSERT_NE(source, nullptr);
    // The value 2 stands while the backup reader is still attached, and it is back to 0 once that
    // reader has left. Until then the stream carries two references, the encoder's and the
    // reader's.
    EXPECT_EQ(source->getSourceTakeover(), 2);
    EXPECT_EQ(streamDataTestAccess::refCount(source), 2);

    // New audio wakes the reader, which then finds that the stream was taken over and leaves.
    ASSERT_TRUE(up.send(audioBytes(10)));
    reader.settle();
    EXPECT_TRUE(reader.driver->done);
    reader.driver->end();
    EXPECT_EQ(log.texts("INFO").back(),
              prefix(true) + "Disconnected from Quorvane 1 source backup - original source connected.");
    // The reader gives back its own reference and nothing more: the stream stays connected for the
    // encoder, and no further backup is started.
    EXPECT_EQ(streamDataTestAccess::refCount(source), 1);
    EXPECT_TRUE(streamData::isSourceConnected(1));
    EXPECT_EQ(source->getSourceTakeover(), 0);
    EXPECT_EQ(log.count(prefix(true) + "Quorvane 1 source relay disconnected - trying source backup."), 0);
    EXPECT_TRUE(backupsStarted().empty());
    streamData::streamSourceLost("[SRC 127.0.0.1 sid=1] ", source);
}

// While a backup plays, the relay is tried beside it so that the real source can return. The
// worker is made before the reader because this connector starts as soon as the backup's stream is
// up, not after a loss.
TEST_F(icyRelayReader, BackupOfARelayedStreamTriesTheRelayBesideIt) {
    fakeUpstream relaySource;
    configure("streamid_1=1\nstreamrelayurl_1=" + relaySource.url() +
              "\nstreambackupurl_1=http://backup.example.org:8010/\n");
    worker w;
    fakeIcyUpstream up;
    drivenReader reader(up, record(1), mp3At128, true);
    reader.settle();
    ASSERT_TRUE(streamData::isBackupStream(1));
    const int fd = relaySource.acceptNext();
    EXPECT_GE(fd, 0);
    if (fd >= 0)
        ::close(fd);
    // The wording differs from the "Connecting to source relay..." of a relay started after a
    // loss, and shows that the connector knows a backup is active.
    EXPECT_EQ(log.count("[RELAY 127.0.0.1:" + std::to_string(relaySource.port()) +
                        " sid=1] Trying to restore connection to source relay..."),
              1);
}

// Here the kill comes while the reader still holds the stream. The next audio makes it notice, and
// it ends with no wait and no backup.
TEST_F(icyRelayReader, KilledStreamEndsTheReader) {
    configureRelay();
    fakeIcyUpstream up;
    drivenReader reader(up, record(1), mp3At128);
    reader.settle();
    streamData::killSource(1);
    ASSERT_TRUE(up.send(audioBytes(10)));
    reader.settle();
    EXPECT_TRUE(reader.driver->done);
    reader.driver->end();
    EXPECT_TRUE(backupsStarted().empty());
}

} // namespace
