// Metadata queues and their lookup across the 32-bit wrap, the trim that keeps the entry in force at the
// ring's oldest byte, title updates in v1 form with their pending v2 messages, the song history, the
// current title, clearing, and the framed metadata intake (XML titles, other title forms, artwork).
#include "streams/streamData.h"

#include "config/config.h"
#include "framing/framedMessage.h"
#include "streamDataTestAccess.h"
#include "streamTestFixture.h"
#include "streams/metadata.h"
#include "testKit/capturedLog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

using testKit::capturedLog;
using uniString::utf8;
using T = streamDataTestAccess;
using bytes = std::vector<unsigned char>;

namespace {

// Builds expected bytes with the formatter itself, so the tests check which title is queued, not
// the framing. The default maxPayload has to match the maxPayloadSize that makeStream sets, or the
// comparison could fail on the limit alone.
bytes framedTitle(const utf8 &xml, size_t maxPayload = 16377) {
    bytes out;
    formMetadataMessages(xml.data(), xml.size(), 0x3902, maxPayload, out, 1);
    return out;
}

bytes asBytes(const std::string &s) { return bytes(s.begin(), s.end()); }

// The blank after the type is part of the match, so "ERROR" does not count a line starting with
// "ERRORS". A line shorter than the prefix simply compares unequal.
std::size_t countType(const std::vector<std::string> &lines, const std::string &type) {
    return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string &l) {
        return l.compare(0, type.size() + 1, type + " ") == 0;
    }));
}

// The order is that of the stored history, newest title first.
std::vector<std::string> historyTitles(streamData *s) {
    streamData::streamInfo info;
    s->getAllInfo(info);
    std::vector<std::string> out;
    for (const auto &h : info.songHistory)
        out.push_back(h.title.toStdString());
    return out;
}

// Returns a snapshot: a later update shows up only in a new call.
streamData::streamInfo infoOf(streamData *s) {
    streamData::streamInfo info;
    s->getAllInfo(info);
    return info;
}

class metadataTest : public streamTestFixture {
protected:
    // A stream with a framed stream's payload limit; rings only when asked for.
    static streamData *makeStream(bool rings = false, bool streamPublic = false) {
        // The id is always 1, so a test that builds several streams in a loop calls clean() before
        // each one.
        streamData *s = T::registerStream(1, [&](streamData::streamInfo &info) {
            info.maxPayloadSize = 16377;
            info.dataType = 0x7000;
            info.streamPublic = streamPublic;
        });
        // The metadata queues work without the rings; tests that read the ring or depend on its
        // size pass true. Buffer options have to be set before this point.
        if (rings)
            T::setupBuffers(s);
        return s;
    }
};

// ---- lookup and trim ---------------------------------------------------------------------------------

struct lookupCase {
    std::vector<uint32_t> entries; // positions, oldest first; entry i holds the byte i
    uint32_t asked;
    int expected; // index of the entry in force, -1 for none
};

TEST_F(metadataTest, LookupFindsTheEntryInForceAcrossTheWrap) {
    // An entry holds from its own position up to the next entry's. Past the wrap the next position
    // is the smaller number: with 4294967000, 4294967200 and 200, byte 4294967250 belongs to entry
    // 1, because entry 2 only begins at 200 on the far side of zero.
    const lookupCase cases[] = {
        {{100, 5000}, 4999, 0},
        {{100, 5000}, 5000, 1},
        {{100, 5000}, 70000, 1},
        {{100, 5000}, 50, -1},
        {{100, 5000}, 4294967295u, 1}, // the newest when not wrapped
        {{4294967000u, 200}, 4294967100u, 0},
        {{4294967000u, 200}, 300, 1},
        {{4294967000u, 200}, 100, -1},
        {{4294967000u, 200}, 4294966000u, 1},
        {{4294967000u, 4294967200u, 200}, 4294967250u, 1},
        {{4294967000u, 4294967200u, 10, 200}, 150, 2},
        {{}, 0, -1},
    };
    for (const auto &c : cases) {
        streamData::framedMetadataQueue_t queue;
        for (std::size_t i = 0; i < c.entries.size(); ++i)
            queue.emplace_back(c.entries[i], bytes{static_cast<unsigned char>(i)});
        const bytes found = T::findIn(queue, c.asked);
        // An empty result means no entry. It cannot be mistaken for entry 0, whose content is one
        // zero byte.
        if (c.expected < 0)
            EXPECT_TRUE(found.empty()) << "asked " << c.asked;
        else
            EXPECT_EQ(found, bytes{static_cast<unsigned char>(c.expected)}) << "asked " << c.asked;
    }
}

TEST_F(metadataTest, TrimKeepsTheNewestEntryOlderThanTheRing) {
    // Set before makeStream(true), which sets up the rings, so that the ring is exactly 131072
    // bytes and the positions below can be worked out.
    setOption("buffertype", "0");
    setOption("fixedbuffersize", "131072");
    streamData *s = makeStream(true);
    // The totals are moved by hand, without audio. All three positions still lie inside the ring,
    // so no entry may be trimmed yet.
    for (uint32_t total : {0u, 1000u, 2000u}) {
        T::presetTotals(s, total);
        T::queueV1(s, {utf8("t") + std::to_string(total), utf8()});
    }
    EXPECT_EQ(T::v1Queue(s).size(), 3u);

    T::presetTotals(s, 200000); // the ring now holds 68928 .. 199999
    T::queueV1(s, {utf8("new"), utf8()});
    const auto queue = T::v1Queue(s);
    // The oldest byte is 200000 - 131072 = 68928, and entries 0, 1000 and 2000 all lie before it.
    // The one at 2000 is still in force there, so it stays and the first two go. Dropping all
    // three would leave a reader at the oldest byte without a title.
    ASSERT_EQ(queue.size(), 2u);
    EXPECT_EQ(queue[0].first, 2000u);
    EXPECT_EQ(s->getV1Metadata(200000 - 131072).metadataText, "t2000");
    // An entry takes effect at its own position: byte 199999 still has the old title, byte 200000
    // the new one.
    EXPECT_EQ(s->getV1Metadata(199999).metadataText, "t2000");
    EXPECT_EQ(s->getV1Metadata(200000).metadataText, "new");
}

TEST_F(metadataTest, UpdatesWithoutAudioKeepTheQueueBounded) {
    streamData *s = makeStream(true);
    T::presetTotals(s, 5000);
    T::queueV1(s, {utf8("old"), utf8()});
    T::presetTotals(s, 6000);
    // The total stays at 6000 through all 5000 updates. Trimming by age could not remove them, as
    // none falls behind the ring, so each update has to replace the entry at the same position.
    for (int i = 0; i < 5000; ++i)
        s->addV1Metadata(utf8("Title ") + std::to_string(i), "");
    const auto v1 = T::v1Queue(s);
    ASSERT_EQ(v1.size(), 2u);
    EXPECT_EQ(v1[1].second.metadataText, "StreamTitle='Title 4999';");
    // The entry at 5000 was put into the v1 queue only, so the v2 queue holds just the newest
    // title.
    EXPECT_EQ(T::v2Queue(s).size(), 1u);
    EXPECT_EQ(s->getV1Metadata(5999).metadataText, "old");
    EXPECT_EQ(s->getV1Metadata(6000).metadataText, "StreamTitle='Title 4999';");
}

TEST_F(metadataTest, TrimAcrossTheWrapKeepsEntriesOnBothSides) {
    setOption("buffertype", "0");
    setOption("fixedbuffersize", "65536");
    streamData *s = makeStream(true);
    // From here to 200 is 296 bytes up to the wrap and 200 after it, 496 in all, well inside a
    // ring of 65536. The oldest byte is 200 - 65536, which wraps to 4294901960, so the entry at
    // 4294967000 must stay although its number is larger than the new total.
    T::presetTotals(s, 4294967000u);
    T::queueV1(s, {utf8("before"), utf8()});
    T::presetTotals(s, 200);
    T::queueV1(s, {utf8("after"), utf8()});
    ASSERT_EQ(T::v1Queue(s).size(), 2u);
    EXPECT_EQ(s->getV1Metadata(4294967100u).metadataText, "before");
    EXPECT_EQ(s->getV1Metadata(300).metadataText, "after");
}

// ---- title updates in v1 form ------------------------------------------------------------------------

TEST_F(metadataTest, V1UpdateQueuesTheStreamTitleTextUnescaped) {
    // An empty URL leaves out the StreamUrl part altogether. Markup characters stay as they are in
    // the v1 text; only the v2 form is turned into XML.
    struct textCase {
        const char *title, *url, *expected;
    } const cases[] = {
        {"Artist - Song", "", "StreamTitle='Artist - Song';"},
        {"A - S", "x", "StreamTitle='A - S';StreamUrl='x';"},
        {"R&B <live>", "", "StreamTitle='R&B <live>';"},
    };
    for (const auto &c : cases) {
        clean();
        streamData *s = makeStream();
        s->addV1Metadata(c.title, c.url);
        // The largest position finds the newest entry as long as the queue has not wrapped, so
        // many tests use it to ask for the latest title.
        const auto v1 = s->getV1Metadata(4294967295u);
        EXPECT_EQ(v1.metadataText, c.expected);
        EXPECT_TRUE(v1.extensionText.empty());
        const auto info = infoOf(s);
        EXPECT_EQ(info.currentSong, c.title);
        EXPECT_EQ(info.currentSongURL, c.url);
        ASSERT_EQ(info.songHistory.size(), 1u);
        EXPECT_EQ(info.songHistory[0].title, c.title);
        EXPECT_NE(info.songHistory[0].playedAt, 0);
        // The v2 message is queued as well, although this stream has no rings.
        EXPECT_EQ(s->getV2Metadata(4294967295u),
                  framedTitle(metadata::convertV1TitleToXML(c.title, c.url, "%N")));
    }
}

TEST_F(metadataTest, OnlyTheLastPendingTitleGoesIntoTheRingAheadOfTheAudio) {
    streamData *s = makeStream(true);
    s->addV1Metadata("One - First", "");
    s->addV1Metadata("Two - Second", "");
    const bytes second = framedTitle(metadata::convertV1TitleToXML("Two - Second", "", "%N"));
    // No audio was written between the two updates, so the second title replaced the first while
    // it was still waiting.
    EXPECT_EQ(T::v2Pending(s), second);
    // At one ring position only the newest is ever in force: it replaces the older entry.
    ASSERT_EQ(T::v2Queue(s).size(), 1u);
    EXPECT_EQ(T::v2Queue(s).back().second, second);

    const bytes audio(100, 0xAB);
    // The first audio write takes the pending title into the ring ahead of its own bytes and wraps
    // the 100 bytes in one framed message.
    s->writeV1SourceData(audio.data(), static_cast<int>(audio.size()));
    bytes ring;
    uint32_t position = 0;
    bool overrun = false;
    // Starts at position 0 with a limit far above the content, so the copy holds everything
    // written so far.
    s->copyV2Span(position, 1 << 20, ring, overrun);
    // The title message, then 100 audio bytes plus the framing of one message. If the first title
    // had also been written, the size would be larger.
    ASSERT_EQ(ring.size(), second.size() + audio.size() + framedMessage::overhead);
    EXPECT_TRUE(std::equal(second.begin(), second.end(), ring.begin()));
    EXPECT_EQ(ring[second.size()], framedMessage::syncByte);
    // Once written the title is no longer pending; otherwise the next audio write would repeat it.
    EXPECT_TRUE(T::v2Pending(s).empty());
    // A new reader starts on the audio message, never on the metadata ahead of it.
    EXPECT_EQ(T::v2Positions(s).front(), second.size());
}

TEST_F(metadataTest, SongHistoryKeepsTheConfiguredNewestTitles) {
    struct historyCase {
        const char *global, *stream; // "" = unset
        // Newest first. With five titles the "-1" row shows only that none is dropped, not whether
        // the limit is the default 10 or absent.
        std::vector<std::string> kept;
    } const cases[] = {
        {"3", "", {"t5", "t4", "t3"}},
        {"", "", {"t5", "t4", "t3", "t2", "t1"}}, // default 10
        {"10", "2", {"t5", "t4"}},                // the stream's own count wins
        {"0", "", {}},
        {"-1", "", {"t5", "t4", "t3", "t2", "t1"}},
    };
    for (const auto &c : cases) {
        clean();
        if (*c.global)
            setOption("songhistory", c.global);
        // Id 1 is the stream makeStream registers next. The count is set first, so it applies from
        // the first title on.
        if (*c.stream)
            globalConfig().assign_stream_songHistory(1, utf8(c.stream));
        streamData *s = makeStream();
        for (int i = 1; i <= 5; ++i)
            s->addV1Metadata("t" + std::to_string(i), "");
        EXPECT_EQ(historyTitles(s), c.kept) << c.global << "/" << c.stream;
    }
}

TEST_F(metadataTest, TrimSongHistoryAppliesANewCount) {
    streamData *s = makeStream();
    for (int i = 1; i <= 5; ++i)
        s->addV1Metadata("t" + std::to_string(i), "");
    // All five titles were stored under the default count. The call below cuts from the old end,
    // leaving t5 and t4.
    setOption("songhistory", "2");
    s->trimSongHistory();
    EXPECT_EQ(historyTitles(s), (std::vector<std::string>{"t5", "t4"}));
}

TEST_F(metadataTest, CurrentTitleIsTheTrimmedStreamTitle) {
    // The title ends at the first quote followed by a semicolon, so "a';b" gives "a". Without that
    // ending there is no title at all. Blanks around the title are dropped.
    struct titleCase {
        const char *text, *expected;
    } const cases[] = {
        {"StreamTitle=' Song ';StreamUrl='u';", "Song"},
        {"StreamUrl='u';", ""},
        {"StreamTitle='a';b';", "a"},
        {"StreamTitle='open", ""},
    };
    for (const auto &c : cases) {
        clean();
        streamData *s = makeStream();
        // The raw text goes straight into the queue, so getCurrentTitle has to parse it and cannot
        // rely on a title stored by an update.
        T::queueV1(s, {utf8(c.text), utf8()});
        EXPECT_EQ(s->getCurrentTitle(), c.expected) << c.text;
    }
}

// ---- clearing ------------------------------------------------------------------------------------------

TEST_F(metadataTest, ClearingEmptiesEveryQueueAndImage) {
    streamData *s = makeStream(true);
    s->addV1Metadata("A - S", "");
    // The type selects both the kind and the number handed back: 0x4003 is kept under kind 0 and
    // returns 3, while 0x4102 goes to kind 1.
    s->addV2Metadata(0x4003, bytes(50, 1));
    s->addV2Metadata(0x4102, bytes(60, 2));
    ASSERT_FALSE(s->getV2StreamArtMetadata(4294967295u).empty());
    ASSERT_FALSE(s->getV2PlayingArtMetadata(4294967295u).empty());

    s->clearCachedArtwork(1);
    bytes image;
    EXPECT_EQ(s->getCachedArtwork(1, image), 0);
    EXPECT_TRUE(image.empty());
    // Clearing one kind of artwork empties its queue along with the cached image, unlike an empty
    // artwork message, which leaves the queue alone.
    EXPECT_TRUE(s->getV2PlayingArtMetadata(4294967295u).empty());
    EXPECT_EQ(s->getCachedArtwork(0, image), 3); // the other kind stays
    EXPECT_EQ(image.size(), 50u);

    s->clearCachedMetadata();
    // Looks at the start, at an early byte and at the newest position, so an entry left anywhere
    // in these queues would be found.
    for (uint32_t p : {0u, 5u, 4294967295u}) {
        EXPECT_TRUE(s->getV1Metadata(p).metadataText.empty());
        EXPECT_TRUE(s->getV2Metadata(p).empty());
        EXPECT_TRUE(s->getV2StreamArtMetadata(p).empty());
        EXPECT_TRUE(s->getV2PlayingArtMetadata(p).empty());
    }
    // A title left pending here would go into the ring with the next audio write.
    EXPECT_TRUE(T::v2Pending(s).empty());
    // The image still holds 50 bytes from the call above, so getCachedArtwork has to empty it when
    // nothing is cached.
    EXPECT_EQ(s->getCachedArtwork(0, image), 0);
    EXPECT_TRUE(image.empty());
}

// ---- framed intake: XML titles -------------------------------------------------------------------------

utf8 doc(const std::string &body) {
    return utf8(std::string(metadata::xmlDeclaration) + "<metadata>" + body + "</metadata>");
}

TEST_F(metadataTest, XmlTitleSetsTheFieldsItCarriesAndLeavesTheOthers) {
    // A missing tag keeps the old value, while a tag that is present but empty clears it, as the
    // last row shows for the DJ name.
    struct fieldCase {
        std::string body;
        const char *agent, *dj, *irc, *pxw, *kvl;
    } const cases[] = {
        {"<TIT2>x</TIT2>", "oldAgent", "oldDJ", "oldIRC", "oldPXW", "oldKVL"},
        {"<TENC>enc 2</TENC><DJ>Dee</DJ>", "enc 2", "Dee", "oldIRC", "oldPXW", "oldKVL"},
        {"<IRC>#chan</IRC><PXW>p</PXW><KVL>k</KVL>", "oldAgent", "oldDJ", "#chan", "p", "k"},
        {"<DJ></DJ>", "oldAgent", "", "oldIRC", "oldPXW", "oldKVL"},
    };
    for (const auto &c : cases) {
        clean();
        streamData *s = makeStream();
        T::editInfo(s, [](streamData::streamInfo &i) {
            i.sourceUserAgent = "oldAgent";
            i.djName = "oldDJ";
            i.streamIRC = "oldIRC";
            i.streamPXW = "oldPXW";
            i.streamKVL = "oldKVL";
            // The next-song fields do not follow the keep rule: no case carries them, and every
            // XML title must still clear the stale values.
            i.nextSong = "stale";
            i.nextSongs = {utf8("stale")};
        });
        s->addV2Metadata(0x3902, asBytes(doc(c.body).toStdString()));
        const auto info = infoOf(s);
        EXPECT_EQ(info.sourceUserAgent, c.agent) << c.body;
        EXPECT_EQ(info.djName, c.dj) << c.body;
        EXPECT_EQ(info.streamIRC, c.irc) << c.body;
        EXPECT_EQ(info.streamPXW, c.pxw) << c.body;
        EXPECT_EQ(info.streamKVL, c.kvl) << c.body;
        EXPECT_TRUE(info.nextSong.empty()) << c.body;
        EXPECT_TRUE(info.nextSongs.empty()) << c.body;
    }
}

TEST_F(metadataTest, NextSongsAndTheHistoryTitleFollowTheSequenceNumbers) {
    // Titles above sequence 1 become the next songs. In the first row sequence 1 is present and
    // the history gets "Art - Now". The second row has only sequence 2, so its title goes into the
    // history as well as into the next songs. The soon tag fills nextSong on its own.
    struct seqCase {
        std::string body;
        std::vector<std::string> nextSongs;
        const char *history, *nextSong;
    } const cases[] = {
        {"<TPE1>Art</TPE1><TIT2>Now</TIT2><extension><title seq=\"1\">Now</title>"
         "<title seq=\"2\">Later</title><soon>Soon</soon></extension>",
         {"Later"},
         "Art - Now",
         "Soon"},
        {"<TPE1>Art</TPE1><TIT2>Now</TIT2><extension><title seq=\"2\">Next one</title></extension>",
         {"Next one"},
         "Next one",
         ""},
        {"<TPE1>Art</TPE1><TIT2>Now</TIT2>", {}, "Art - Now", ""},
    };
    for (const auto &c : cases) {
        clean();
        streamData *s = makeStream();
        s->addV2Metadata(0x3902, asBytes(doc(c.body).toStdString()));
        const auto info = infoOf(s);
        std::vector<std::string> next;
        for (const auto &n : info.nextSongs)
            next.push_back(n.toStdString());
        EXPECT_EQ(next, c.nextSongs) << c.body;
        ASSERT_EQ(info.songHistory.size(), 1u) << c.body;
        EXPECT_EQ(info.songHistory[0].title, c.history) << c.body;
        // The expected song is derived from the history column, so one value in the table drives
        // both checks.
        EXPECT_EQ(info.currentSong, metadata::getTitleFromPattern(c.history)) << c.body;
        EXPECT_EQ(info.nextSong, c.nextSong) << c.body;
    }
}

TEST_F(metadataTest, XmlTitleQueuesBothFormsWithTheExtensionText) {
    streamData *s = makeStream(true);
    const utf8 xml = doc("<TPE1>Art</TPE1><TIT2>Song</TIT2><URL>u.example</URL>"
                         "<extension> abc </extension>");
    s->addV2Metadata(0x3902, asBytes(xml.toStdString()));
    const auto v1 = s->getV1Metadata(4294967295u);
    EXPECT_EQ(v1.metadataText, "StreamTitle='Art - Song';StreamUrl='http://u.example';");
    EXPECT_EQ(v1.extensionText, "abc");
    // The v2 form carries the received document unchanged, both in the queue and as the pending
    // message.
    EXPECT_EQ(s->getV2Metadata(4294967295u), framedTitle(xml));
    EXPECT_EQ(T::v2Pending(s), framedTitle(xml));
}

TEST_F(metadataTest, ExtensionTextIsTakenBetweenTheFirstTags) {
    // The first closing tag ends the text, so of two blocks only the first is taken. An opening
    // tag with no closing one gives nothing.
    struct extCase {
        const char *xml, *expected;
    } const cases[] = {
        {"<extension> abc </extension>", "abc"},
        {"<extension>a</extension><extension>b</extension>", "a"},
        {"<extension>only open", ""},
        {"</extension> x <extension> rest ", "rest"},
        {"none", ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(T::extensionText(c.xml), c.expected) << c.xml;
}

TEST_F(metadataTest, UnreadableTitlesLogOneErrorAndQueueNothing) {
    streamData *s = makeStream(true);
    T::editInfo(s, [](streamData::streamInfo &i) { i.djName = "kept"; });
    std::vector<std::string> lines;
    {
        // The lines are copied out while the capture exists; it ends with this block, before the
        // state checks run.
        capturedLog log;
        // TIT2 is never closed, so the document cannot be parsed.
        s->addV2Metadata(0x3902, asBytes("<metadata><TIT2>broken</metadata>"));
        lines = log.lines();
    }
    ASSERT_EQ(lines.size(), 1u);
    // The compared length, 12, is that of the prefix with its final blank.
    EXPECT_EQ(lines[0].compare(0, 12, "ERROR [XML] "), 0) << lines[0];
    // The parse has to succeed before anything changes: no queue, pending message, history entry
    // or field may show a trace of the broken title.
    EXPECT_TRUE(T::v1Queue(s).empty());
    EXPECT_TRUE(T::v2Queue(s).empty());
    EXPECT_TRUE(T::v2Pending(s).empty());
    EXPECT_TRUE(infoOf(s).songHistory.empty());
    EXPECT_EQ(infoOf(s).djName, "kept");
}

TEST_F(metadataTest, AFloodOfUnreadableTitlesIsLoggedAFewTimesThenCounted) {
    streamData *s = makeStream(true);
    std::vector<std::string> lines;
    {
        capturedLog log;
        for (int i = 0; i < 1000; ++i)
            s->addV2Metadata(0x3902, asBytes("<metadata><TIT2>broken</metadata>"));
        lines = log.lines();
    }
    // A thousand identical failures give exactly the limiter's allowance of lines, all in the form
    // of the single error above.
    ASSERT_EQ(lines.size(), complaintLimiter::shownPerWindow);
    for (const std::string &line : lines)
        EXPECT_EQ(line.compare(0, 12, "ERROR [XML] "), 0) << line;
}

TEST_F(metadataTest, OtherTitleFormsChangeNothingAndLogNothing) {
    // Types on both sides of 0x3902, so a check for a range instead of that one value would be
    // noticed.
    for (const int type : {0x3901, 0x3903, 0x3fff}) {
        clean();
        streamData *s = makeStream(true);
        s->addV1Metadata("Before", "");
        // Capturing starts after the first title, so only the ignored messages could add a line.
        capturedLog log;
        s->addV2Metadata(type, asBytes("StreamTitle='x';"));
        // An empty payload is ignored too, whereas under 0x3902 it counts as an empty title.
        s->addV2Metadata(type, {});
        EXPECT_TRUE(log.lines().empty()) << type;
        EXPECT_EQ(T::v1Queue(s).size(), 1u);
        EXPECT_EQ(infoOf(s).songHistory.size(), 1u);
        EXPECT_EQ(infoOf(s).currentSong, "Before");
    }
}

TEST_F(metadataTest, EmptyXmlTitleMessageIsAnEmptyTitle) {
    streamData *s = makeStream(true);
    s->addV1Metadata("Before", "");
    capturedLog log;
    // No bytes is not a parse error. The title is blanked: the v1 text becomes an empty
    // StreamTitle in place of "Before", and the history gains an empty entry in front of the old
    // one.
    s->addV2Metadata(0x3902, {});
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(s->getV1Metadata(4294967295u).metadataText, "StreamTitle='';");
    const auto info = infoOf(s);
    EXPECT_EQ(info.currentSong, "");
    ASSERT_EQ(info.songHistory.size(), 2u);
    EXPECT_EQ(info.songHistory[0].title, "");
}

TEST_F(metadataTest, XmlTitleNotInUtf8IsReadAsLatin1) {
    // In the first row the lone byte e9 is not valid UTF-8 and there is no declaration, so it is
    // read as Latin-1 and becomes c3 a9. The third row has no declaration either, but its bytes
    // are valid UTF-8 and pass through unchanged.
    struct docCase {
        std::string xml, title;
    } const cases[] = {
        {"<metadata><TIT2>Caf\xe9</TIT2></metadata>", "Caf\xc3\xa9"},
        {"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><metadata><TIT2>Caf\xe9</TIT2></metadata>",
         "Caf\xc3\xa9"},
        {"<metadata><TIT2>\xe6\x97\xa5 \xf0\x9f\x8e\xb5</TIT2></metadata>", "\xe6\x97\xa5 \xf0\x9f\x8e\xb5"},
    };
    for (const auto &c : cases) {
        clean();
        streamData *s = makeStream(true);
        capturedLog log;
        s->addV2Metadata(0x3902, asBytes(c.xml));
        // Only errors are ruled out; lines of other types would not fail the test.
        EXPECT_EQ(countType(log.lines(), "ERROR"), 0u) << c.xml;
        EXPECT_EQ(s->getV1Metadata(4294967295u).metadataText, "StreamTitle='" + c.title + "';");
        EXPECT_EQ(infoOf(s).currentSong, c.title);
    }
}

// ---- the station name --------------------------------------------------------------------------------

TEST_F(metadataTest, StationNameRule) {
    // A private stream always takes the name. A public one takes it only when applied is set and
    // the status is not zero: status 2 without applied is refused, and so is applied with status
    // 0, while -1 is enough.
    struct trsnCase {
        bool streamPublic, applied;
        int directoryStatus;
        bool takes;
    } const cases[] = {
        {false, false, 0, true}, {false, true, 2, true}, {true, false, 0, false}, {true, false, 2, false},
        {true, true, 0, false},  {true, true, 2, true},  {true, true, -1, true},  {false, false, 5, true},
    };
    for (const auto &c : cases)
        EXPECT_EQ(T::takesStationName(c.streamPublic, c.applied, c.directoryStatus), c.takes)
            << c.streamPublic << c.applied << c.directoryStatus;
}

TEST_F(metadataTest, PrivateStreamTakesTrsnAndAPublicOneKeepsTheDirectoryName) {
    for (bool streamPublic : {false, true}) {
        clean();
        streamData *s = makeStream(false, streamPublic);
        // No directory status is set up for the stream, so the public one falls under the refusing
        // rows of the rule above.
        T::editInfo(s, [](streamData::streamInfo &i) { i.streamName = "Directory name"; });
        s->addV2Metadata(0x3902, asBytes(doc("<TRSN>Own name</TRSN>").toStdString()));
        EXPECT_EQ(infoOf(s).streamName, streamPublic ? "Directory name" : "Own name");
    }
}

// ---- artwork -----------------------------------------------------------------------------------------

TEST_F(metadataTest, PlayingArtworkIsCachedQueuedAndWrittenIntoTheRing) {
    streamData *s = makeStream(true);
    bytes png(2000);
    // The values are cut to a byte and repeat only every 256 bytes, so a shifted or dropped piece
    // would show. They are not a real image, and the cache must return them as they came.
    for (std::size_t i = 0; i < png.size(); ++i)
        png[i] = static_cast<unsigned char>(i * 13);
    s->addV2Metadata(0x4101, png);

    bytes image;
    EXPECT_EQ(s->getCachedArtwork(1, image), 1);
    EXPECT_EQ(image, png);
    bytes expected;
    formMetadataMessages(png.data(), png.size(), 0x4101, 16377, expected, 1);
    // At 2000 bytes the image fits the payload limit, so it becomes one message: the data, one
    // fragment header and one framing.
    ASSERT_EQ(expected.size(), png.size() + framedMessage::fragmentHeaderSize + framedMessage::overhead);
    EXPECT_EQ(s->getV2PlayingArtMetadata(4294967295u), expected);
    EXPECT_TRUE(s->getV2StreamArtMetadata(4294967295u).empty());

    bytes ring;
    uint32_t position = 0;
    bool overrun = false;
    s->copyV2Span(position, 1 << 20, ring, overrun);
    // No audio was written, so playing artwork goes into the ring at once instead of waiting as a
    // title does.
    EXPECT_EQ(ring, expected);
    EXPECT_TRUE(T::v2Positions(s).empty()); // no reader starts on artwork
}

TEST_F(metadataTest, StreamArtworkIsOnlyQueuedAndAnEmptyOneClearsOnlyTheCache) {
    streamData *s = makeStream(true);
    // Unlike playing artwork, this kind reaches the cache and its queue but must not move the
    // ring's total.
    s->addV2Metadata(0x4003, bytes(300, 7));
    bytes image;
    EXPECT_EQ(s->getCachedArtwork(0, image), 3);
    EXPECT_EQ(image.size(), 300u);
    EXPECT_EQ(T::streamArtQueue(s).size(), 1u);
    EXPECT_EQ(s->getV2Total(), 0u); // nothing in the ring

    // The empty image clears the cached copy, but no new entry is queued: the message of 300 bytes
    // stays in force for position lookups.
    s->addV2Metadata(0x4000, bytes());
    EXPECT_EQ(s->getCachedArtwork(0, image), 0);
    EXPECT_TRUE(image.empty());
    EXPECT_EQ(T::streamArtQueue(s).size(), 1u);
    EXPECT_FALSE(s->getV2StreamArtMetadata(4294967295u).empty());
}

// ---- concurrency ---------------------------------------------------------------------------------------

TEST_F(metadataTest, ConcurrentUpdatesReadersAndWritesFinish) {
    // The stream, the audio and the XML are shared by all threads; the last two are const and only
    // read. They must outlive the threads, which capture them by reference.
    streamData *s = makeStream(true, true);
    const bytes audio(500, 0x11);
    const bytes xml = asBytes(doc("<TPE1>A</TPE1><TIT2>B</TIT2><DJ>d</DJ>").toStdString());
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        for (int i = 0; i < 300; ++i)
            s->addV1Metadata("A - " + std::to_string(i), "");
    });
    threads.emplace_back([&] {
        for (int i = 0; i < 300; ++i) {
            s->addV2Metadata(0x3902, xml);
            s->addV2Metadata(0x4101, bytes(100, static_cast<unsigned char>(i)));
        }
    });
    threads.emplace_back([&] {
        for (int i = 0; i < 300; ++i)
            s->writeV1SourceData(audio.data(), static_cast<int>(audio.size()));
    });
    threads.emplace_back([&] {
        for (int i = 0; i < 300; ++i) {
            (void)s->getCurrentTitle();
            (void)s->getV2Metadata(s->getV2StartPosition());
            // Clears in 6 of the 300 rounds, while the other threads may be adding. An entry can
            // disappear between finding a position and reading it, so the results of the reads are
            // not checked.
            if (i % 50 == 0)
                s->clearCachedMetadata();
        }
    });
    for (auto &t : threads)
        t.join();
    // Read only after all threads have joined. The 600 title updates overfill the default count of
    // 10, and since a clear may come last, the size can be exact only if clearing leaves the
    // history alone.
    EXPECT_EQ(infoOf(s).songHistory.size(), 10u);
}

} // namespace
