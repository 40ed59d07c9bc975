// The metadata update: song, url and dj cleaned to valid UTF-8 (Latin-1 read as such), handed to the live
// stream (title even when empty, DJ name, the updating client as source agent) or to its XML intake, the log
// lines in order with line breaks shown as blanks, the missing-stream errors, and the empty 200 after every
// update.
#include "admin/adminTestKit.h"
#include "service/cannedReplies.h"
#include "streams/metadata.h"
#include "streams/streamTestFixture.h"

#include <gtest/gtest.h>

using namespace adminTestKit;

namespace {

// Each case goes through the one-argument call, in which a text that declares its own XML encoding
// is left alone. The other test of this function passes true to switch that off.
TEST(admincgiMetadataText, CleansToValidUtf8WithoutControlBytes) {
    struct cleanCase {
        const char *name;
        std::string in, out;
    };
    // The first input is written in two pieces because \x takes every hex digit that follows, and
    // "b" is one. A lone E9 is not valid UTF-8, so it is read as Latin-1 and becomes C3 A9. The
    // overlong pair C0 AF is invalid as well, so each byte is converted by itself, to C3 80 and C2
    // AF.
    const cleanCase cases[] = {
        {"ControlByteDropped",
         "a\x01"
         "b",
         "ab"},
        {"TabCrLfKept", "a\tb\r\nc", "a\tb\r\nc"},
        {"AsciiAndDelKept", " ~\x7f", " ~\x7f"},
        {"RawLatin1", "caf\xe9", "caf\xc3\xa9"},
        {"Utf8Latin1", "caf\xc3\xa9", "caf\xc3\xa9"},
        {"AboveLatin1Kept", "\xe2\x82\xac \xe6\x97\xa5 \xf0\x9f\x8e\xb5",
         "\xe2\x82\xac \xe6\x97\xa5 \xf0\x9f\x8e\xb5"},
        {"OverlongReadAsLatin1", "\xc0\xaf", "\xc3\x80\xc2\xaf"},
        {"XmlDeclaringLatin1KeptForTheReader", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><m>\xe9</m>",
         "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><m>\xe9</m>"},
        {"XmlWithoutDeclaredEncoding", "<?xml version=\"1.0\"?><m>\xe9\x01</m>",
         "<?xml version=\"1.0\"?><m>\xc3\xa9</m>"},
        {"Empty", "", ""},
    };
    for (const cleanCase &c : cases)
        EXPECT_EQ(protocol_admincgi::cleanMetadataText(utf8(c.in)).toStdString(), c.out) << c.name;
}

// Sends updates with the source password to a stream registered by the test, then looks at the
// stream's data and the captured log. The reply cannot tell the outcomes apart, as it is the same
// for an accepted, an empty and a rejected update.
class admincgiMetadata : public streamTestFixture {
protected:
    void SetUp() override {
        streamTestFixture::SetUp();
        loadPasswords();
    }
    // The stream starts with an agent of its own, so that a test can see whether an update
    // replaced it.
    static streamData *liveStream(unsigned long sid) {
        return streamDataTestAccess::registerStream(sid, [](streamData::streamInfo &info) {
            info.maxPayloadSize = 16377;
            info.sourceUserAgent = "ExampleEncoder/1.0";
        });
    }
    // Returns the values as they are at the time of the call, so it has to be called again after
    // each further update.
    static streamData::streamInfo infoOf(streamData *s) {
        streamData::streamInfo info;
        s->getAllInfo(info);
        return info;
    }
    // Works on a copy of the query, to which it adds the mode and the password. The sid is left to
    // the caller; without one the update goes to stream 1.
    static std::string update(const pairs &query, const pairs &headers = {}) {
        pairs q = query;
        q.push_back({"mode", "updinfo"});
        q.push_back({"pass", "srcpw"});
        return serve({q, headers});
    }
    // Belongs to the fixture, so each test starts with an empty log. texts() gives the messages of
    // one level, lines() all of them with the level in front.
    testKit::capturedLog log;
};

const std::string updated(replyMetadataUpdated);

TEST_F(admincgiMetadata, TitleUrlAndDjReachTheStream) {
    streamData *s = liveStream(1);
    EXPECT_EQ(update({{"sid", "1"}, {"song", "A - B"}, {"url", "http://u.example.org/"}, {"dj", "Deejay"}},
                     {{"user-agent", "ExamplePlayout/2.0"}}),
              updated);
    const auto info = infoOf(s);
    EXPECT_EQ(info.currentSong, "A - B");
    EXPECT_EQ(info.currentSongURL, "http://u.example.org/");
    EXPECT_EQ(info.djName, "Deejay");
    EXPECT_EQ(info.sourceUserAgent, "ExamplePlayout/2.0");
    // The order is fixed as title, url, DJ, and each value gets a line of its own.
    EXPECT_EQ(log.texts("INFO"), (std::vector<std::string>{
                                     "[ADMINCGI] Title update for stream #1 [A - B]",
                                     "[ADMINCGI] Song url update for stream #1 [http://u.example.org/]",
                                     "[ADMINCGI] DJ update for stream #1 [Deejay]",
                                 }));
    EXPECT_EQ(streamDataTestAccess::refCount(s), 1);
}

TEST_F(admincgiMetadata, DjAloneClearsTheTitleAndAgentDefaults) {
    streamData *s = liveStream(1);
    s->addV1Metadata("Old - Title", "");
    // There is no song in this request, yet the old title is cleared: an update with any value
    // sets the title, to empty if need be. The empty title gets no log line, and without a
    // user-agent header the agent falls back to a fixed text.
    EXPECT_EQ(update({{"dj", "Night Owl"}}), updated);
    const auto info = infoOf(s);
    EXPECT_EQ(info.currentSong, "");
    EXPECT_EQ(info.djName, "Night Owl");
    EXPECT_EQ(info.sourceUserAgent, "Legacy / Unknown");
    EXPECT_EQ(log.texts("INFO"), std::vector<std::string>{"[ADMINCGI] DJ update for stream #1 [Night Owl]"});
}

TEST_F(admincgiMetadata, UrlAndDjAreNeverReadAsDocuments) {
    streamData *s = liveStream(1);
    // Only a song is handed to the XML reader; a url or dj holding a declaration is plain text all the same.
    const std::string declared = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>caf\xe9";
    // Only the last letter differs from what was sent: E9 became C3 A9. The declaration is kept as
    // ordinary text although it no longer fits the bytes.
    const std::string shown = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>caf\xc3\xa9";
    EXPECT_EQ(update({{"song", "A - B"}, {"url", declared}, {"dj", declared}}), updated);
    const auto info = infoOf(s);
    EXPECT_EQ(info.currentSong, "A - B");
    EXPECT_EQ(info.currentSongURL, shown);
    EXPECT_EQ(info.djName, shown);
    // With true as the second argument the declaration is not heeded. Without it, a text like this
    // keeps its raw E9, as the table above shows.
    EXPECT_EQ(protocol_admincgi::cleanMetadataText(utf8(declared), true).toStdString(), shown);
}

TEST_F(admincgiMetadata, TheUpdatersAgentIsKeptAsValidUtf8) {
    streamData *s = liveStream(1);
    const struct {
        std::string sent, kept;
    } cases[] = {
        {"Playout caf\xc3\xa9/1.0", "Playout caf\xc3\xa9/1.0"}, // UTF-8 as it is
        {"Playout caf\xe9/1.0", "Playout caf\xc3\xa9/1.0"},     // Latin-1 read as such
    };
    // Both spellings must end as the same bytes, so the stream's agent does not depend on the
    // encoding the client used.
    for (const auto &c : cases) {
        EXPECT_EQ(update({{"song", "A - B"}}, {{"user-agent", c.sent}}), updated);
        EXPECT_EQ(infoOf(s).sourceUserAgent, c.kept) << c.sent;
    }
}

TEST_F(admincgiMetadata, NothingToUpdateLogsAndChangesNothing) {
    streamData *s = liveStream(1);
    s->addV1Metadata("Kept - Title", "");
    // With none of the three values the title stays, unlike in an update that brings just a DJ
    // name.
    EXPECT_EQ(update({}), updated);
    EXPECT_EQ(infoOf(s).currentSong, "Kept - Title");
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(admincgiMetadata, ControlBytesShowAsQuestionMarksInTheLogOnly) {
    streamData *s = liveStream(1);
    // CR, LF and DEL each become one question mark in the log, so a title cannot begin a second
    // line there. The stream keeps the bytes as they came.
    EXPECT_EQ(update({{"song", "A\r\nINFO forged\x7f"}}), updated);
    EXPECT_EQ(infoOf(s).currentSong, "A\r\nINFO forged\x7f");
    EXPECT_EQ(log.texts("INFO"),
              std::vector<std::string>{"[ADMINCGI] Title update for stream #1 [A??INFO forged?]"});
}

TEST_F(admincgiMetadata, MissingStreamLogsAfterTheUpdateLines) {
    // No stream is registered here. The title line is written before the stream is looked for, so
    // it appears even though the update is then rejected.
    EXPECT_EQ(update({{"sid", "1"}, {"song", "A - B"}}), updated);
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "INFO [ADMINCGI] Title update for stream #1 [A - B]",
                               "ERROR [ADMINCGI] Metadata update rejected as stream #1 does not exist",
                           }));
}

TEST_F(admincgiMetadata, XmlDocumentAnywhereInTheSongGoesToTheXmlIntake) {
    streamData *s = liveStream(1);
    // The artist and title elements come out joined as "Art - Song". The DJ name sent along is
    // dropped, since a song with a document takes the XML path alone.
    const std::string document =
        std::string(metadata::xmlDeclaration) + "<metadata><TPE1>Art</TPE1><TIT2>Song</TIT2></metadata>";
    EXPECT_EQ(update({{"song", document}, {"dj", "ignored"}}, {{"user-agent", "ExamplePlayout/2.0"}}),
              updated);
    const auto info = infoOf(s);
    EXPECT_EQ(info.currentSong, "Art - Song");
    EXPECT_EQ(info.djName, "");
    EXPECT_EQ(log.texts("INFO"), std::vector<std::string>{"[ADMINCGI] XML title update [" + document + "]"});

    // Empties the captured log, so that the check below sees just the lines of the second update,
    // which is sent after the stream is gone.
    log.take();
    streamDataTestAccess::reset();
    // The "<?xml" counts even behind other text and without a valid document after it. The error
    // text differs from the one for a plain title.
    EXPECT_EQ(update({{"song", "abc<?xml x"}}), updated);
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{"INFO [ADMINCGI] XML title update [abc<?xml x]",
                                        "ERROR [ADMINCGI] Title rejected. Stream does not exist"}));
}

} // namespace
