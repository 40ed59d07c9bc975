// A stream's directory hooks against a recording directory client (installed directoryHooks): what the add
// and the update carry, the report's rate limits, the remove, the automatic authhash creation with its
// answers and the configuration file it rewrites, the station details and the small queries.
#include "streamTestFixture.h"

#include "statsTestAccess.h"
#include "testKit/capturedLog.h"
#include "testKit/tempDir.h"

#include "foundation/monotonicClock.h"
#include "streams/clientProtocol.h"
#include "streams/directoryHooks.h"
#include "streams/stats.h"

#include <fstream>
#include <sstream>

using T = streamDataTestAccess;
using uniString::utf8;

namespace {

// What the recording client was asked, and what it answers.
struct recorder {
    // Texts are copied into std::string so that the record stays valid after the hook's arguments
    // are gone. Members are grouped by type and not in the order of the hook's parameters.
    struct addCall {
        unsigned key;
        std::string authhash, mimeType, relayURL, metadata, source;
        unsigned long sid, maxClients;
        int bitrate, autoState;
    };
    struct updateCall {
        unsigned key;
        std::string authhash, metadata, source;
        unsigned long listeners, newSessions, connects;
        long average;
    };
    std::vector<addCall> adds;
    std::vector<updateCall> updates;
    std::vector<unsigned> removes;
    std::vector<std::pair<unsigned long, std::map<utf8, utf8>>> creations; // stream, form
    // The answer to a request for an authhash; false means the client did not take it on.
    bool creationQueued = true;
    // The listing key and whether the add succeeded. Once an add succeeds, the stream keeps the
    // key and passes it to later updates and to the remove.
    std::pair<unsigned, bool> addAnswer{5, true};
    // The report interval in seconds and whether the update was queued. The stream adopts the
    // interval even when the second value is false.
    std::pair<int, bool> updateAnswer{120, true};
    // Says whether an answer can be fetched at all. An answer can also be there with reply code 0,
    // which means that the directory has not replied yet.
    bool hasResult = true;
    directoryHooks::authhashResult result;
    int erased = 0;
    // What the station query returns. Only 2 stands for a listing whose details may be copied.
    int listingState = 0;
    directoryHooks::stationInfo station;
};
// Shared by all the hooks, which capture nothing and read it at the time of the call. A test can
// therefore change an answer between two steps without installing the hooks again.
recorder rec;

// Builds the client that is installed for each test. The add, update, remove and creation hooks
// record what they were asked, and every reply is fixed in rec or computed from the key.
directoryHooks recordingHooks() {
    directoryHooks h;
    h.add = [](unsigned key, const utf8 &authhash, unsigned long sid, int bitrate, const urlUtils::urlBuilder &,
               unsigned long maxClients, const utf8 &mime, const utf8 &relay, const utf8 &metadata,
               const utf8 &source, int autoState) {
        // The values follow the member order of addCall, texts first, so a new member has to be
        // added at the same place in both.
        rec.adds.push_back({key, authhash.toStdString(), mime.toStdString(), relay.toStdString(),
                            metadata.toStdString(), source.toStdString(), sid, maxClients, bitrate, autoState});
        return rec.addAnswer;
    };
    h.update = [](unsigned key, const utf8 &authhash, unsigned long listeners, long average,
                  unsigned long newSessions, unsigned long connects, const urlUtils::urlBuilder &,
                  const utf8 &metadata, const utf8 &source) {
        rec.updates.push_back({key, authhash.toStdString(), metadata.toStdString(), source.toStdString(),
                               listeners, newSessions, connects, average});
        return rec.updateAnswer;
    };
    h.remove = [](unsigned key, const utf8 &, const urlUtils::urlBuilder &) { rec.removes.push_back(key); };
    h.runAuthHashAction = [](unsigned long sid, const std::map<utf8, utf8> &params) {
        rec.creations.emplace_back(sid, params);
        return rec.creationQueued;
    };
    h.getAuthHashResult = [](unsigned long, directoryHooks::authhashResult &out, bool erase) {
        if (!rec.hasResult)
            return false;
        out = rec.result;
        // Reading without erase leaves the answer in place. With erase it can be fetched only
        // once, and the count shows whether the stream cleaned up after itself.
        if (erase) {
            ++rec.erased;
            rec.hasResult = false;
        }
        return true;
    };
    h.getStationInfo = [](unsigned, directoryHooks::stationInfo &out, int &status, int &code) {
        // The details are handed out for state 2 alone, while status and code are set every time.
        if (rec.listingState == 2)
            out = rec.station;
        status = 0;
        code = 200;
        return rec.listingState;
    };
    // Different factors for the two numbers, so that a mix-up shows: key 5 gives 50 here and 500
    // for the server.
    h.getStnId = [](unsigned key) { return static_cast<int>(key) * 10; };
    h.getServerId = [](unsigned key) { return static_cast<int>(key) * 100; };
    return h;
}

// Twenty letters and digits, the form a usable authhash must have.
const char *validHash = "Abcdefghij0123456789";

// A listener without behaviour of its own. The statistics calls take a pointer, and the object's
// address tells one listener from another.
struct testListener : clientProtocol {};

class streamDirectoryTest : public streamTestFixture {
protected:
    void SetUp() override {
        // The base fixture comes first, then the statistics and the recorder start empty, and only
        // then do the hooks go in. No call can reach a recorder that still holds an earlier test's
        // data.
        streamTestFixture::SetUp();
        statsTestAccess::reset();
        rec = recorder();
        m_previous = setDirectoryHooks(recordingHooks());
    }
    void TearDown() override {
        // The previous hooks go back before the base fixture tears down, so nothing that happens
        // there is sent to the recorder.
        setDirectoryHooks(m_previous);
        statsTestAccess::reset();
        streamTestFixture::TearDown();
    }
    // Registers a stream directly, without going through source creation, as a public station
    // ready for listing. An empty authhash is what sends addToDirectory into the automatic
    // creation.
    static streamData *publicStream(unsigned long sid, const char *authhash = validHash,
                                    unsigned long maxUser = 0) {
        streamData *s = T::registerStream(sid, [&](streamData::streamInfo &i) {
            i.streamPublic = true;
            i.authHash = authhash;
            i.streamMaxUser = maxUser;
            i.contentType = "audio/mpeg";
            i.avgBitrate = 128000;
            i.sourceUserAgent = "ExampleEncoder/1.0";
            i.streamName = "Example FM";
            i.streamGenre = "Jazz";
            i.streamURL = "http://example.org/";
            i.maxPayloadSize = 16377;
        });
        T::setupBuffers(s);
        return s;
    }

    testKit::capturedLog log;
    directoryHooks m_previous;
};

TEST_F(streamDirectoryTest, AddCarriesTheStreamAndTheListenerLimit) {
    struct Case {
        unsigned long streamMax;
        const char *maxuser; // empty: unset
        unsigned long expected;
    };
    // The smaller of the two limits is sent: 10 against 50 gives 10, and 100 against 50 gives 50.
    // A stream limit of 0 means none of its own, and with maxuser unset the result is 32.
    const Case cases[] = {{0, "", 32}, {10, "50", 10}, {100, "50", 50}};
    for (const Case &c : cases) {
        clean();
        // Each case registers stream 1 again and expects exactly one add, so the count has to
        // start from zero.
        rec = recorder();
        if (*c.maxuser)
            setOption("maxuser", c.maxuser);
        streamData *s = publicStream(1, validHash, c.streamMax);
        s->addToDirectory();
        ASSERT_EQ(rec.adds.size(), 1u);
        EXPECT_EQ(rec.adds[0].maxClients, c.expected) << c.streamMax;
    }
    // This is the add of the last case, since the recorder was replaced on every round. Its key is
    // 0 because the stream had no listing when it asked.
    const recorder::addCall &a = rec.adds[0];
    EXPECT_EQ(a.key, 0u);
    EXPECT_EQ(a.authhash, validHash);
    EXPECT_EQ(a.sid, 1u);
    EXPECT_EQ(a.bitrate, 128000);
    EXPECT_EQ(a.mimeType, "audio/mpeg");
    EXPECT_EQ(a.source, "ExampleEncoder/1.0");
    EXPECT_EQ(a.metadata, ""); // no title yet
    EXPECT_EQ(a.autoState, 0);
    // The authhash is valid and the client would answer with key 5, so only the missing public
    // flag can explain that no add arrives and the key stays 0.
    streamData *s = T::registerStream(2, [](streamData::streamInfo &i) { i.authHash = validHash; });
    s->addToDirectory(); // not public: never listed
    EXPECT_EQ(rec.adds.size(), 1u);
    EXPECT_EQ(T::directory(s).listingKey, 0u);
}

TEST_F(streamDirectoryTest, ReportsAddThenUpdateAtMostOncePerMinimumInterval) {
    streamData *s = publicStream(1);
    testListener old, fresh;
    ASSERT_TRUE(stats::addClient(1, &old, "h", "10.0.0.1", 1, "ExamplePlayer/1.0", false, streamData::ICY_SOURCE,
                                 false));
    ASSERT_TRUE(stats::addClient(1, &fresh, "h", "10.0.0.2", 1, "ExamplePlayer/1.0", false,
                                 streamData::ICY_SOURCE, false));
    // One listener has been connected for about 600 seconds and the other has just arrived, so
    // exactly one passes the 300 seconds that make a new session.
    statsTestAccess::setConnectTime(1, &old, monotonicClock::seconds() - 600);
    rec.addAnswer = {0, false}; // the metadata's add finds no listing yet
    // New metadata tries an add by itself. The & has to be escaped because the title is placed
    // inside XML.
    s->addV1Metadata("Artist - Song & More", "");
    ASSERT_EQ(rec.adds.size(), 1u);
    EXPECT_EQ(rec.adds[0].metadata, "<title seq=\"1\">Artist - Song &amp; More</title>");

    // The first write after the minimum interval adds the listing and, the title being new, updates it.
    rec.addAnswer = {5, true};
    T::setLastReportTime(s, monotonicClock::seconds() - 100);
    // A single call does both steps: the add delivers key 5, and the update that follows already
    // uses it.
    s->reportToDirectory();
    s->reportToDirectory(); // a second write right after: nothing
    ASSERT_EQ(rec.adds.size(), 2u);
    ASSERT_EQ(rec.updates.size(), 1u);
    const recorder::updateCall &u = rec.updates[0];
    EXPECT_EQ(u.key, 5u);
    EXPECT_EQ(u.listeners, 2u);
    EXPECT_EQ(u.newSessions, 1u); // the listener past 300 seconds
    EXPECT_EQ(u.connects, 2u);    // both are new to the directory
    // Times of about 600 and 0 seconds average to 300. It is a lower bound because the clock runs
    // on during the test.
    EXPECT_GE(u.average, 300);
    EXPECT_EQ(u.metadata, "<title seq=\"1\">Artist - Song &amp; More</title>");
    EXPECT_EQ(T::directory(s).reportInterval, 120);
    // The title is remembered as it came, without XML escaping, to be compared with the next one.
    EXPECT_EQ(T::directory(s).lastReportedTitle, "Artist - Song & More");

    // Same title, report interval not over: nothing; interval over: the figures again, each listener once.
    T::setLastReportTime(s, monotonicClock::seconds() - 60);
    s->reportToDirectory();
    EXPECT_EQ(rec.updates.size(), 1u);
    T::setLastReportTime(s, monotonicClock::seconds() - 200);
    s->reportToDirectory();
    ASSERT_EQ(rec.updates.size(), 2u);
    // Both listeners were counted in the first update, so the second reports neither a new session
    // nor a new connect for them.
    EXPECT_EQ(rec.updates[1].newSessions, 0u);
    EXPECT_EQ(rec.updates[1].connects, 0u);

    // An update that was not queued moves nothing, so the next write tries again.
    rec.updateAnswer = {30, false};
    const time_t before = monotonicClock::seconds() - 200;
    T::setLastReportTime(s, before);
    s->reportToDirectory();
    EXPECT_EQ(T::directory(s).lastReportTime, before);
    EXPECT_EQ(T::directory(s).reportInterval, 30);
    // The listeners are local objects whose addresses were handed to the statistics, so they are
    // taken out before they go out of scope.
    stats::removeClient(1, &old);
    stats::removeClient(1, &fresh);
}

TEST_F(streamDirectoryTest, ExtensionTextIsSentOnlyWhenItIsXml) {
    struct Case {
        const char *extension, *expected;
    };
    // Well-formed text goes out as it is, minus the blanks around it. The unclosed title is
    // dropped and replaced by one built from the StreamTitle value "Now".
    const Case cases[] = {
        {"  <title seq=\"1\">A</title><soon>B</soon> ", "<title seq=\"1\">A</title><soon>B</soon>"},
        {"<title>unclosed", "<title seq=\"1\">Now</title>"},
    };
    for (const Case &c : cases) {
        clean();
        rec = recorder();
        streamData *s = publicStream(1);
        T::queueV1(s, {utf8("StreamTitle='Now';"), utf8(c.extension)});
        s->addToDirectory();
        ASSERT_EQ(rec.adds.size(), 1u);
        EXPECT_EQ(rec.adds[0].metadata, c.expected);
    }
}

// Ending the source already removes the listing, so the explicit remove that follows finds none.
// The list holds key 5 once, not twice.
TEST_F(streamDirectoryTest, KillRemovesTheListingOnce) {
    streamData *s = publicStream(1);
    s->addToDirectory();
    ASSERT_EQ(T::directory(s).listingKey, 5u);
    EXPECT_EQ(streamData::getStnId(1), 50);
    EXPECT_EQ(streamData::getServerId(1), 500);
    // No stream 2 exists here, and the query answers 0 for it.
    EXPECT_EQ(streamData::getStnId(2), 0);
    streamData::killSource(1);
    s->removeFromDirectory();
    EXPECT_EQ(rec.removes, std::vector<unsigned>{5});
    directoryHooks::updateInfo info;
    // Filled beforehand so that the test can see the failed query clear it and not merely leave it
    // alone.
    info.version = "x";
    EXPECT_FALSE(streamData::getUpdateInfo(info));
    EXPECT_TRUE(info.version.empty());
}

TEST_F(streamDirectoryTest, StationDetailsAreCopiedOnlyFromAListedListing) {
    streamData *s = publicStream(1);
    rec.station.name = "Directory FM";
    rec.station.backupServers = {"b.example.org"};
    int status = -1, code = 0;
    // State 1 is passed on to the caller, but the stream keeps its own name, "Example FM". The
    // directory's name takes its place only once the state is 2.
    rec.listingState = 1;
    EXPECT_EQ(s->refreshStationInfo(status, code), 1);
    EXPECT_EQ(T::directory(s).listingKey, 0u);
    streamData::streamInfo info;
    s->getAllInfo(info);
    EXPECT_EQ(info.streamName, "Example FM");
    rec.listingState = 2;
    EXPECT_TRUE(s->stationInfoApplied(status, code));
    s->getAllInfo(info);
    EXPECT_EQ(info.streamName, "Directory FM");
    EXPECT_EQ(info.backupServers, std::vector<utf8>{"b.example.org"});
}

TEST_F(streamDirectoryTest, AStreamWithoutAuthhashAsksTheDirectoryForOne) {
    testKit::tempDir dir;
    // The new authhash is saved by rewriting the loaded configuration file, so the test needs a
    // real file that it can read back afterwards.
    const std::string file = dir.write("qv_serv.conf", "portbase=8000\nstreamid_1=1\n");
    ASSERT_TRUE(globalConfig().load(file, true));
    setOption("ypdeveloperkey", "DevKey0123456789");
    streamData *s = publicStream(1, "");

    // Each call to addToDirectory moves the creation on by one step: the first sends the request,
    // later ones look for the answer, and the add is made only after that has been settled.
    s->addToDirectory();
    ASSERT_EQ(rec.creations.size(), 1u);
    EXPECT_EQ(rec.creations[0].first, 1u);
    // The developer key comes from the configuration; name, genre and website come from the
    // stream's information.
    const std::map<utf8, utf8> form = {{"veld", "1"},
                                       {"k", "DevKey0123456789"},
                                       {"stationname", "Example FM"},
                                       {"genre", "Jazz"},
                                       {"website", "http://example.org/"}};
    EXPECT_EQ(rec.creations[0].second, form);
    // State 1 means that a request is under way, and 2 that the matter is closed, whether or not
    // an authhash came of it.
    EXPECT_EQ(T::directory(s).authhashState, 1);

    s->addToDirectory(); // no answer yet
    EXPECT_EQ(T::directory(s).authhashState, 1);
    EXPECT_TRUE(rec.adds.empty());

    const std::string created = "NewHash0123456789abc";
    // Two codes have to be good: the reply code of the request itself and the statusCode inside
    // the body. The authhash has the required 20 characters.
    rec.result.replyCode = 200;
    rec.result.replyBody = "<response><statusCode>200</statusCode><data><authhash>" + created +
                           "</authhash></data></response>";
    s->addToDirectory();
    EXPECT_EQ(T::directory(s).authhashState, 2);
    EXPECT_EQ(rec.erased, 1);
    EXPECT_TRUE(rec.adds.empty()); // the add follows at the next attempt
    std::vector<testKit::logLine> expected = {
        {"INFO", "[CONFIG] Created authhash for stream #1 [saved to the configuration file]"}};
    // The whole log is compared, so saving the authhash may write this one line and nothing else.
    EXPECT_EQ(log.entries(), expected);
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_NE(text.str().find("streamauthhash_1=" + created), std::string::npos) << text.str();
    EXPECT_EQ(globalConfig().stream_authHash(1).toStdString(), created);

    // The add goes out with the created authhash, so the stream took it over without being
    // registered again.
    s->addToDirectory();
    ASSERT_EQ(rec.adds.size(), 1u);
    EXPECT_EQ(rec.adds[0].authhash, created);
}

TEST_F(streamDirectoryTest, AnAutomaticCreationNoLongerWantedIsDroppedAndNeverApplied) {
    struct Case {
        const char *what;
        void (*step)(streamData *s); // after the creation was queued (or refused)
        // Whether the client accepts the request. When it does not, there is no answer to discard,
        // and erased stays at 0.
        bool queued;
        int erased;
        std::string listedWith; // the add that follows
    };
    // Every step has to leave state 2, so that an answer arriving later is no longer looked at.
    // Only the authhash set through applyStreamConfig appears in the following add; the other
    // cases list the stream with an empty one.
    const Case cases[] = {
        {"refused by the client", [](streamData *s) { s->addToDirectory(); }, false, 0, ""},
        {"the stream ends", [](streamData *s) { s->removeFromDirectory(); }, true, 1, ""},
        {"an authhash came another way", [](streamData *s) { s->applyStreamConfig(1, validHash, "", 0, 0); },
         true, 1, validHash},
        {"autoauthhash turned off",
         [](streamData *s) {
             setOption("autoauthhash", "0");
             s->addToDirectory();
         },
         true, 1, ""},
    };
    for (const Case &c : cases) {
        clean();
        rec = recorder();
        rec.creationQueued = c.queued;
        // An answer record exists but its code is 0, so the stream is still waiting when the step
        // runs.
        rec.result.replyCode = 0; // still waiting for the directory
        streamData *s = publicStream(1, "");
        s->addToDirectory();
        ASSERT_EQ(rec.creations.size(), 1u) << c.what;
        c.step(s);
        EXPECT_EQ(T::directory(s).authhashState, 2) << c.what;
        EXPECT_EQ(rec.erased, c.erased) << c.what;
        // A late answer finds nobody waiting: nothing is written.
        rec.hasResult = true;
        rec.result.replyCode = 200;
        rec.result.replyBody = std::string("<response><statusCode>200</statusCode><data><authhash>") +
                               "Late0123456789abcdef</authhash></data></response>";
        s->addToDirectory();
        EXPECT_TRUE(globalConfig().stream_authHash(1).empty()) << c.what;
        ASSERT_FALSE(rec.adds.empty()) << c.what;
        // The last add is checked, not their number, because the step itself may already have made
        // one.
        EXPECT_EQ(rec.adds.back().authhash, c.listedWith) << c.what;
        EXPECT_EQ(rec.creations.size(), 1u) << c.what;
    }
}

TEST_F(streamDirectoryTest, AFailedAuthhashCreationEndsInThePlainAdd) {
    struct Case {
        const char *what;
        bool hasResult;
        int replyCode;
        std::string body;
        // The lines expected after the common first warning, in the order they are logged. They
        // stay empty for cases that end in the error message or in no message.
        std::vector<std::string> warnings; // after the "Unable ..." line
        bool unusable = false;             // one ERROR instead: the answer holds no usable authhash
        bool requestFailed = false;        // an attempt failed in transport
        int standing = 200;                // the code the pages read while the stream has no listing
    };
    const std::string unusable = "[YP] Unable to automatically create an authhash for stream #1: the "
                                 "Directory's answer holds no usable authhash (20 letters or digits). "
                                 "Nothing was saved.";
    // The refused case shows that the two codes are separate: the request succeeded with 200 and
    // the body carries 403, so the standing stays 200. Only a failed request makes it -1.
    // "Ab-Cd-Ef" fails on its hyphens and length, the 21 characters on length alone, and both end
    // in the same error as a reply without an authhash.
    const Case cases[] = {
        {"never queued", false, 0, "", {}},
        {"given up", true, -1, "", {"[YP] YP2 error code is -1 []"}, false, true, -1},
        {"refused",
         true,
         200,
         "<response><statusCode>403</statusCode><statusText>No</statusText><statusDetailText>Bad key"
         "</statusDetailText></response>",
         {"[YP] Error code is 403 [No]", "[YP] Detailed error message is: Bad key"}},
        {"not storable", true, 200,
         "<response><statusCode>200</statusCode><data><authhash>bad hash!</authhash></data></response>",
         {},
         true},
        // Storable in a file, but the listing would refuse it: the same rule decides both.
        {"wrong form",
         true,
         200,
         "<response><statusCode>200</statusCode><data><authhash>Ab-Cd-Ef</authhash></data></response>",
         {},
         true},
        {"21 characters",
         true,
         200,
         "<response><statusCode>200</statusCode><data><authhash>Abcdefghij0123456789x</authhash></data>"
         "</response>",
         {},
         true},
        {"no authhash",
         true,
         200,
         "<response><statusCode>200</statusCode><data></data></response>",
         {},
         true},
        {"not xml", true, 200, "<response>", {}},
    };
    for (const Case &c : cases) {
        clean();
        rec = recorder();
        // Empties the log so that only this case's messages are compared.
        log.take();
        streamData *s = publicStream(1, "");
        s->addToDirectory();
        // Set after the first call, which only sends the request. The second call is the one that
        // meets this result.
        rec.hasResult = c.hasResult;
        rec.result.replyCode = c.replyCode;
        rec.result.replyBody = c.body;
        rec.result.requestFailed = c.requestFailed;
        rec.listingState = 0;
        s->addToDirectory();
        EXPECT_EQ(T::directory(s).authhashState, 2) << c.what;
        std::vector<std::string> warnings = log.texts("WARN");
        if (c.unusable) {
            EXPECT_TRUE(warnings.empty()) << c.what;
            EXPECT_EQ(log.texts("ERROR"), std::vector<std::string>{unusable}) << c.what;
            EXPECT_TRUE(globalConfig().stream_authHash(1).empty()) << c.what;
        } else if (c.hasResult) {
            ASSERT_FALSE(warnings.empty()) << c.what;
            EXPECT_EQ(warnings[0], "[YP] Unable to automatically create an authhash for stream #1") << c.what;
            // The common first line is taken off so that the rest can be compared with the case's
            // own list.
            warnings.erase(warnings.begin());
            // The text after the prefix comes from the XML parser, so only its number of lines and
            // its beginning are checked.
            if (std::string(c.what) == "not xml") {
                ASSERT_EQ(warnings.size(), 1u);
                EXPECT_EQ(warnings[0].rfind("[YP] [XML] ", 0), 0u) << warnings[0];
            } else {
                EXPECT_EQ(warnings, c.warnings) << c.what;
            }
        } else {
            EXPECT_TRUE(warnings.empty()) << c.what;
        }
        // No listing: what the creation request met is the stream's standing, not another stream's answer.
        streamData::streamInfo info;
        streamData::extraInfo extra;
        streamData::getStreamInfo(1, info, extra);
        EXPECT_EQ(extra.lastDirectoryCode, c.standing) << c.what;
        EXPECT_EQ(info.authHash, "") << c.what;
        // The third call makes the first add, which shows that the second ended the creation
        // without listing the stream. The add carries an empty authhash and state 2, and no
        // further creation is requested.
        s->addToDirectory();
        ASSERT_EQ(rec.adds.size(), 1u) << c.what;
        EXPECT_EQ(rec.adds[0].authhash, "") << c.what;
        EXPECT_EQ(rec.adds[0].autoState, 2) << c.what;
        EXPECT_EQ(rec.creations.size(), 1u) << c.what;
    }
}

} // namespace
