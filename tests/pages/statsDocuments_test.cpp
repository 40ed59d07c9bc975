// The statistics XML and JSON documents over loopback, through the router with the writers installed, on one
// small fixture: a live stream, a relayed one, a backup-fed one, a moved one and one that is only configured.
// Figures that follow the clock (listen and up times) are masked in the exact bytes and checked on their own
// with generous bounds.
#include "pages/pageReply.h"
#include "pages/pageWriters.h"

#include "config/config.h"
#include "foundation/ktqxml.h"
#include "foundation/monotonicClock.h"
#include "foundation/serverIdentity.h"
#include "listeners/frontDoorTestKit.h"
#include "listeners/listenerTestKit.h"
#include "listeners/pageWriterHooks.h"
#include "pages/pagesTestKit.h"
#include "streams/clientProtocol.h"
#include "streams/stats.h"
#include "streams/statsTestAccess.h"
#include "streams/streamDataTestAccess.h"
#include "testKit/jsonChecker.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <ctime>
#include <memory>
#include <string>
#include <vector>

using uniString::utf8;

namespace {

// Adds nothing to clientProtocol. The tests need only distinct objects whose addresses can be
// entered as listeners, without a connection behind them.
struct testListener : clientProtocol {};

// Stops before the root element, so the expectations open and close it themselves.
const std::string xmlHead = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\" ?>";

// The same text is expected in the XML and the JSON documents, as number and platform, with the
// platform in brackets.
std::string version() { return (getVersionInfo() + " (" + serverIdentity::platformWord + ")").toStdString(); }

// Replaces the number after each occurrence of opener by "#" and returns the numbers, in order.
std::vector<long long> mask(std::string &doc, const std::string &opener) {
    std::vector<long long> values;
    // Searching on from one character after the match is valid although the document has just
    // changed, because the replaced digits lie behind the opener. "<AVERAGETIME>100</AVERAGETIME>"
    // becomes "<AVERAGETIME>#</AVERAGETIME>" and yields 100.
    for (std::size_t at = doc.find(opener); at != std::string::npos; at = doc.find(opener, at + 1)) {
        const std::size_t from = at + opener.size();
        std::size_t to = from;
        while (to < doc.size() && ((doc[to] >= '0' && doc[to] <= '9') || doc[to] == '-'))
            ++to;
        // Throws when no number follows the opener, so a missing figure fails the test. Masking a
        // document again with the same opener fails this way too, as it now holds "#".
        values.push_back(std::stoll(doc.substr(from, to - from)));
        doc.replace(from, to - from, "#");
    }
    return values;
}

// Works on its own copy, so the caller can still parse or measure the reply as it was sent.
std::string maskedXML(std::string doc) {
    mask(doc, "<AVERAGETIME>");
    mask(doc, "<STREAMUPTIME>");
    return doc;
}

// The JSON counterpart. It leaves an XML document unchanged, as maskedXML does a JSON one, since
// neither finds its openers there.
std::string maskedJSON(std::string doc) {
    mask(doc, "\"averagetime\":");
    mask(doc, "\"streamuptime\":");
    return doc;
}

using pagesTestKit::gunzip;

class StatsDocuments : public ::testing::Test {
protected:
    // Only the hooks are installed here. Streams, options and passwords come from fixture(), which
    // a test calls itself, so a test can also run against an empty server.
    void SetUp() override {
        clean();
        m_previous = setPageWriterHooks(pages::pageWriters());
    }
    void TearDown() override {
        setPageWriterHooks(m_previous);
        clean();
    }
    // TearDown calls this before the members are destroyed, so the statistics are reset while the
    // listeners entered in them still exist.
    static void clean() {
        statsTestAccess::reset();
        streamDataTestAccess::reset();
        globalConfig().clearAll();
        // Needed besides clearAll() because passwords are set up in a separate step, as fixture()
        // does after loading its options.
        globalConfig().setupPasswords({});
    }

    // Expects a cleared state, so a test that wants a second variant calls clean() first. Streams
    // 1, 2 and 4 are both configured and registered, stream 3 is registered without any option of
    // its own, and stream 5 has options but no source.
    void fixture(bool nameLookups = true) {
        // Stream 1's limit of 10 appears in its document as it is. Stream 5's limit of 40 appears
        // as 32, the value the server totals show, so a stream's limit is not reported above the
        // server's.
        listenerTestKit::loadOptions({
            {"password", "src"},
            {"adminpassword", "adm"},
            {"namelookups", nameLookups ? "1" : "0"},
            {"streamid_1", "1"},
            {"streampath_1", "live"},
            {"streammaxuser_1", "10"},
            {"streamid_2", "2"},
            {"streamid_4", "4"},
            {"streammovedurl_4", "http://example.org/moved"},
            {"streamid_5", "5"},
            {"streammaxuser_5", "40"},
        });
        globalConfig().setupPasswords(globalConfig().getStreamConfigs(true));
        // All start and connect times are set back from this one reading, so the figures expected
        // later are ages and do not depend on the time of day.
        const time_t now = monotonicClock::seconds();
        using info_t = streamData::streamInfo;
        // The song title gathers what the two formats escape differently, along with a control
        // character and a tab. The "N/A" in streamKVL must leave the KVL row out, while stream 2
        // has a real value and shows it.
        streamDataTestAccess::registerStream(1, [](info_t &i) {
            i.streamName = "Radio & <Test>";
            i.streamGenre = "Rock";
            i.streamURL = "http://example.org/";
            i.streamIRC = "N/A";
            i.streamPXW = "pxw-1";
            i.streamKVL = "N/A";
            i.currentSong = utf8(std::string("A&B <C>\x01\tD's \"x\"/y"));
            i.bitrate = 128;
            i.contentType = "audio/mpeg";
            i.sourceAddress = "192.0.2.10";
            i.sourceHost = "enc.example.org";
        });
        // Host and address of the source are filled in as well, yet the documents must name the
        // relay URL as the source.
        streamDataTestAccess::registerStream(2, [](info_t &i) {
            i.relayURL = "http://example.org:8000/up";
            i.nextSong = "Next One";
            i.djName = "DJ X";
            i.currentSongURL = "http://example.org/song";
            i.streamKVL = "kvl-2";
            i.bitrate = 64;
            i.contentType = "audio/aacp";
            i.sourceAddress = "198.51.100.7";
            i.sourceHost = "relay.example.org";
        });
        // With the backup active, the backup URL is expected twice: as the source, in place of the
        // address, and in a row of its own.
        streamDataTestAccess::registerStream(3, [](info_t &i) {
            i.streamName = "Backup FM";
            i.backupURL = "http://example.org/backup";
            i.backupActive = true;
            i.bitrate = 96;
            i.sourceAddress = "203.0.113.5";
        });
        // Registered and given a listener like the live ones, but configured with a moved URL. It
        // must therefore not be listed, and its listener must not be counted in the totals.
        streamDataTestAccess::registerStream(4, [](info_t &i) { i.streamName = "Moved"; });
        // Each stream started a different time ago, 1000 seconds for stream 1 up to 4000 for
        // stream 4, so an uptime shows which stream it belongs to.
        for (unsigned long sid : {1ul, 2ul, 3ul, 4ul})
            streamDataTestAccess::setStartTime(sid, now - 1000 * static_cast<time_t>(sid));
        addListener(1, "10.0.0.1", now - 100);
        addListener(1, "10.0.0.2", now - 100);
        addListener(2, "10.0.0.1", now - 300);
        addListener(4, "10.0.0.9", now - 300);
    }

    // The stream has to be registered before. A failed ASSERT ends only this function, not the
    // fixture that called it, but the test is marked as failed.
    void addListener(unsigned long sid, const char *address, time_t connected) {
        // Held through a pointer, so that the object stays in place when the vector grows: the
        // statistics are given its address.
        m_listeners.push_back(std::make_unique<testListener>());
        testListener *l = m_listeners.back().get();
        ASSERT_TRUE(stats::addClient(sid, l, utf8(address), utf8(address), 5000, utf8("ExamplePlayer/1.0"),
                                     false, streamData::ICY_SOURCE, false));
        // addClient takes no connect time, so the wanted one is set afterwards, with the
        // listener's address naming the entry.
        ASSERT_TRUE(statsTestAccess::setConnectTime(sid, l, connected));
    }

    static frontDoorTestKit::reply get(const std::string &target, const std::string &headers = "") {
        return frontDoorTestKit::request("GET " + target + " HTTP/1.1", headers);
    }

private:
    pageWriterHooks m_previous;
    // Owns the listeners until the fixture is destroyed, which is after TearDown.
    std::vector<std::unique_ptr<testListener>> m_listeners;
};

// Stream 1 as "/stats" shows it; the source row only with a password.
std::string stream1XML(bool authenticated, const std::string &source = "enc.example.org (192.0.2.10)") {
    // Holds the rows without the element around them, so the same text serves the single document
    // and the STREAM element of the list. In the title the control character 0x01 is dropped, as
    // XML 1.0 does not allow it, while the tab stays as it is.
    return "<CURRENTLISTENERS>2</CURRENTLISTENERS><PEAKLISTENERS>2</PEAKLISTENERS><MAXLISTENERS>10</"
           "MAXLISTENERS>"
           "<UNIQUELISTENERS>2</UNIQUELISTENERS><AVERAGETIME>#</AVERAGETIME><SERVERGENRE>Rock</SERVERGENRE>"
           "<SERVERURL>http://example.org/</SERVERURL><SERVERTITLE>Radio &amp; &lt;Test&gt;</SERVERTITLE>"
           "<SONGTITLE>A&amp;B &lt;C&gt;\tD&apos;s &quot;x&quot;/y</SONGTITLE><PXW>pxw-1</PXW>"
           "<STREAMHITS>2</STREAMHITS><STREAMSTATUS>1</STREAMSTATUS><BACKUPSTATUS>0</BACKUPSTATUS>" +
           (authenticated ? "<STREAMSOURCE>" + source + "</STREAMSOURCE>" : std::string()) +
           "<STREAMPATH>/live</STREAMPATH><STREAMUPTIME>#</STREAMUPTIME><BITRATE>128</BITRATE>"
           "<CONTENT>audio/mpeg</CONTENT>";
}

std::string stream1JSON(bool authenticated, bool bitrateAsText) {
    return "\"currentlisteners\":2,\"peaklisteners\":2,\"maxlisteners\":10,\"uniquelisteners\":2,"
           "\"averagetime\":#,\"servergenre\":\"Rock\",\"serverurl\":\"http:\\/\\/example.org\\/\","
           "\"servertitle\":\"Radio & <Test>\",\"songtitle\":\"A&B <C>\\u0001\\tD's \\\"x\\\"\\/y\","
           "\"pxw\":\"pxw-1\",\"streamhits\":2,\"streamstatus\":1,\"backupstatus\":0," +
           (authenticated ? std::string("\"streamsource\":\"enc.example.org (192.0.2.10)\",")
                          : std::string()) +
           "\"streampath\":\"\\/live\",\"streamuptime\":#,\"bitrate\":" +
           (bitrateAsText ? "\"128\"" : "128") + ",\"content\":\"audio\\/mpeg\"";
}

TEST_F(StatsDocuments, SingleStreamXMLHasItsRowsAndTheSourceOnlyWithAPassword) {
    fixture();
    struct Case {
        const char *target;
        bool authenticated;
    };
    const Case cases[] = {{"/stats?sid=1", false},
                          {"/stats?sid=1&pass=wrong", false},
                          // The source password opens only the metadata update, never the source's address.
                          {"/stats?sid=1&pass=src", false},
                          {"/stats?sid=1&pass=adm", true}};
    // A wrong password is not an error here: the document is served as if none had been given,
    // without the source row.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.target);
        const frontDoorTestKit::reply r = get(c.target);
        EXPECT_EQ(r.header("Content-Type"), "text/xml");
        // Taken from the body as sent; the masked copy below has a different length.
        EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
        EXPECT_EQ(r.header("Content-Encoding"), "<none>");
        EXPECT_EQ(maskedXML(r.body), xmlHead + "<QUORVANESERVER>" + stream1XML(c.authenticated) +
                                         "<VERSION>" + version() + "</VERSION></QUORVANESERVER>");
        // Parses the document as sent, so that it is also known to be well formed, apart from
        // matching the expected text.
        std::unique_ptr<ktqxml::node> root(ktqxml::node::parse(r.body));
        EXPECT_EQ(root->name, "QUORVANESERVER");
    }
    // Without name lookups the source is the bare address.
    clean();
    // The same streams again with namelookups at 0. Stream 1 still has its host name set, so only
    // the option can make the difference.
    fixture(false);
    EXPECT_NE(get("/stats?sid=1&pass=adm").body.find("<STREAMSOURCE>192.0.2.10</STREAMSOURCE>"),
              std::string::npos);
}

TEST_F(StatsDocuments, AllStreamsXMLListsLiveAndConfiguredStreamsButNotMovedOnes) {
    fixture();
    const frontDoorTestKit::reply r = get("/statistics?pass=adm");
    // The masking is done on a copy, because the reply is parsed further down.
    std::string body = r.body;
    // The values come in document order: index 0 is the server's average, then streams 1, 2, 3 and
    // 5. Stream 4 takes no place, so index 4 belongs to stream 5.
    const std::vector<long long> times = mask(body, "<AVERAGETIME>");
    // Three values only: stream 5 is not on the air and has no uptime row, and the server totals
    // have none either.
    const std::vector<long long> uptimes = mask(body, "<STREAMUPTIME>");
    EXPECT_EQ(
        body,
        xmlHead +
            "<QUORVANESERVER><STREAMSTATS><TOTALSTREAMS>4</TOTALSTREAMS><ACTIVESTREAMS>4</ACTIVESTREAMS>"
            "<CURRENTLISTENERS>3</CURRENTLISTENERS><PEAKLISTENERS>3</PEAKLISTENERS>"
            "<MAXLISTENERS>32</MAXLISTENERS><UNIQUELISTENERS>3</UNIQUELISTENERS>"
            "<AVERAGETIME>#</AVERAGETIME><VERSION>" +
            version() + "</VERSION><STREAM id=\"1\">" + stream1XML(true) +
            "</STREAM><STREAM id=\"2\"><CURRENTLISTENERS>1</CURRENTLISTENERS><PEAKLISTENERS>1</PEAKLISTENERS>"
            "<MAXLISTENERS>32</MAXLISTENERS><UNIQUELISTENERS>1</UNIQUELISTENERS><AVERAGETIME>#</AVERAGETIME>"
            "<SERVERGENRE></SERVERGENRE><SERVERURL></SERVERURL><SERVERTITLE></SERVERTITLE>"
            "<SONGTITLE></SONGTITLE><NEXTTITLE>Next One</NEXTTITLE><KVL>kvl-2</KVL><DJ>DJ X</DJ>"
            "<SONGURL>http://example.org/song</SONGURL><STREAMHITS>1</STREAMHITS>"
            "<STREAMSTATUS>1</STREAMSTATUS><BACKUPSTATUS>0</BACKUPSTATUS>"
            "<STREAMSOURCE>http://example.org:8000/up</STREAMSOURCE><STREAMPATH>/stream/2/</STREAMPATH>"
            "<STREAMUPTIME>#</STREAMUPTIME><BITRATE>64</BITRATE><CONTENT>audio/aacp</CONTENT></STREAM>"
            "<STREAM id=\"3\"><CURRENTLISTENERS>0</CURRENTLISTENERS><PEAKLISTENERS>0</PEAKLISTENERS>"
            "<MAXLISTENERS>32</MAXLISTENERS><UNIQUELISTENERS>0</UNIQUELISTENERS><AVERAGETIME>#</AVERAGETIME>"
            "<SERVERGENRE></SERVERGENRE><SERVERURL></SERVERURL><SERVERTITLE>Backup FM</SERVERTITLE>"
            "<SONGTITLE></SONGTITLE><STREAMHITS>0</STREAMHITS><STREAMSTATUS>1</STREAMSTATUS>"
            "<BACKUPSTATUS>1</BACKUPSTATUS><STREAMSOURCE>http://example.org/backup</STREAMSOURCE>"
            "<STREAMBACKUP>http://example.org/backup</STREAMBACKUP><STREAMPATH>/stream/3/</STREAMPATH>"
            "<STREAMUPTIME>#</STREAMUPTIME><BITRATE>96</BITRATE><CONTENT></CONTENT></STREAM>"
            "<STREAM id=\"5\"><CURRENTLISTENERS>0</CURRENTLISTENERS><PEAKLISTENERS>0</PEAKLISTENERS>"
            "<MAXLISTENERS>32</MAXLISTENERS><UNIQUELISTENERS>0</UNIQUELISTENERS><AVERAGETIME>#</AVERAGETIME>"
            "<SERVERGENRE></SERVERGENRE><SERVERURL></SERVERURL><SERVERTITLE></SERVERTITLE>"
            "<SONGTITLE></SONGTITLE><STREAMHITS>0</STREAMHITS><STREAMSTATUS>0</STREAMSTATUS>"
            "<BACKUPSTATUS>0</BACKUPSTATUS><STREAMPATH>/stream/5/</STREAMPATH><BITRATE>0</BITRATE>"
            "<CONTENT></CONTENT></STREAM></STREAMSTATS></QUORVANESERVER>");
    std::unique_ptr<ktqxml::node> root(ktqxml::node::parse(r.body));
    // Counts the elements as the parser sees them, below the expected path, so the four streams
    // must be nested correctly and not just present in the text.
    EXPECT_EQ(ktqxml::findNodes(root.get(), "/QUORVANESERVER/STREAMSTATS/STREAM").size(), 4u);

    // Listen times: 100 s on stream 1, 300 s on stream 2, nothing elsewhere; the total is the sum of the
    // listed streams over the 4 active ones. Bounds leave room for a slow run.
    ASSERT_EQ(times.size(), 5u);
    // The lower bound is exact, since the clock does not run backwards and both listeners were set
    // to 100 seconds ago. The average of two equal times is that time.
    EXPECT_GE(times[1], 100);
    EXPECT_LE(times[1], 100 + 600);
    EXPECT_GE(times[2], 300);
    EXPECT_LE(times[2], 300 + 600);
    EXPECT_EQ(times[3], 0);
    EXPECT_EQ(times[4], 0);
    // Whole-number division: with exactly 100 and 300 seconds this gives 400 / 4 = 100. It uses
    // the values just read, so it holds on a slow run too.
    EXPECT_EQ(times[0], (times[1] + times[2]) / 4);
    ASSERT_EQ(uptimes.size(), 3u);
    // Streams 1, 2 and 3 stand first in the document, so index i belongs to stream i + 1, which
    // was started that many thousand seconds ago.
    for (std::size_t i = 0; i < uptimes.size(); ++i) {
        EXPECT_GE(uptimes[i], 1000 * static_cast<long long>(i + 1));
        EXPECT_LE(uptimes[i], 1000 * static_cast<long long>(i + 1) + 600);
    }
}

TEST_F(StatsDocuments, JSONFormsQuoteTheBitrateOnlyInTheSingleStreamObject) {
    fixture();
    // Sent without a password, so the expected object has no streamsource.
    const frontDoorTestKit::reply single = get("/stats?sid=1&json=1");
    EXPECT_EQ(single.header("Content-Type"), "application/json;charset=utf-8");
    EXPECT_EQ(single.header("Content-Length"), std::to_string(single.body.size()));
    // Runs on the reply as sent, since the "#" put in by masking is not valid JSON.
    EXPECT_EQ(testKit::jsonChecker::fault(single.body), "");
    EXPECT_EQ(maskedJSON(single.body),
              "{" + stream1JSON(false, true) + ",\"version\":\"" + version() + "\"}");

    const frontDoorTestKit::reply all = get("/statistics?json=yes&pass=adm");
    EXPECT_EQ(testKit::jsonChecker::fault(all.body), "");
    const std::string body = maskedJSON(all.body);
    // Compares everything ahead of the stream list exactly. The list itself is checked in pieces
    // below.
    EXPECT_EQ(body.substr(0, body.find("\"streams\":")),
              "{\"totalstreams\":4,\"activestreams\":4,\"currentlisteners\":3,\"peaklisteners\":3,"
              "\"maxlisteners\":32,\"uniquelisteners\":3,\"averagetime\":#,\"version\":\"" +
                  version() + "\",");
    // In the list the bitrate is a bare number. Including the start of stream 2's object shows
    // that nothing follows stream 1's last field.
    EXPECT_NE(body.find("\"streams\":[{\"id\":1," + stream1JSON(true, false) + "},{\"id\":2,"),
              std::string::npos)
        << body;
    // For the backup-fed stream the same URL has to appear as source and as backup, in this order
    // and directly ahead of the path.
    EXPECT_NE(body.find("\"streamsource\":\"http:\\/\\/example.org\\/backup\",\"streambackup\":\"http:\\/\\/"
                        "example.org\\/backup\",\"streampath\":\"\\/stream\\/3\\/\",\"streamuptime\":#,"
                        "\"bitrate\":96,"),
              std::string::npos)
        << body;
    EXPECT_NE(body.find("{\"id\":5,\"currentlisteners\":0,"), std::string::npos) << body;
    // The path is followed directly by the bitrate, so a stream without a source has no uptime
    // field. The closing brackets show that stream 5 is the last entry and that nothing comes
    // after the list.
    EXPECT_NE(body.find("\"streampath\":\"\\/stream\\/5\\/\",\"bitrate\":0,\"content\":\"\"}]}"),
              std::string::npos)
        << body;
    // The moved stream is left out of the JSON list as well.
    EXPECT_EQ(body.find("\"id\":4"), std::string::npos) << body;

    // A json value starting with 0, n or f asks for XML.
    EXPECT_EQ(get("/stats?sid=1&json=0").header("Content-Type"), "text/xml");
}

// fixture() is not called, so there are no streams and no passwords, and "/statistics" is served
// without a credential. The figures need no masking, as an average over no listeners is 0.
TEST_F(StatsDocuments, EmptyServerAndUnknownStreamGiveCompleteDocuments) {
    const std::string totals =
        "\"totalstreams\":0,\"activestreams\":0,\"currentlisteners\":0,\"peaklisteners\":0,"
        "\"maxlisteners\":32,\"uniquelisteners\":0,\"averagetime\":0,\"version\":\"" +
        version() + "\"";
    // Without streams the object ends after the version: the "streams" field is missing
    // altogether, not an empty list.
    EXPECT_EQ(get("/statistics?json=1").body, "{" + totals + "}");
    EXPECT_EQ(
        get("/statistics").body,
        xmlHead +
            "<QUORVANESERVER><STREAMSTATS><TOTALSTREAMS>0</TOTALSTREAMS><ACTIVESTREAMS>0</ACTIVESTREAMS>"
            "<CURRENTLISTENERS>0</CURRENTLISTENERS><PEAKLISTENERS>0</PEAKLISTENERS><MAXLISTENERS>32"
            "</MAXLISTENERS><UNIQUELISTENERS>0</UNIQUELISTENERS><AVERAGETIME>0</AVERAGETIME><VERSION>" +
            version() + "</VERSION></STREAMSTATS></QUORVANESERVER>");
    // A stream that is neither configured nor registered still gets every basic field, with the
    // server's listener limit and a path made from its number. Only the uptime is missing, and the
    // bitrate is quoted as in any single-stream object.
    EXPECT_EQ(
        get("/stats?sid=7&json=1&pass=adm").body,
        "{\"currentlisteners\":0,\"peaklisteners\":0,\"maxlisteners\":32,\"uniquelisteners\":0,"
        "\"averagetime\":0,\"servergenre\":\"\",\"serverurl\":\"\",\"servertitle\":\"\",\"songtitle\":\"\","
        "\"streamhits\":0,\"streamstatus\":0,\"backupstatus\":0,\"streampath\":\"\\/stream\\/7\\/\","
        "\"bitrate\":\"0\",\"content\":\"\",\"version\":\"" +
            version() + "\"}");
}

TEST_F(StatsDocuments, JSONPWrapsAPlainNameAndRefusesAnyOther) {
    fixture();
    // The name contains a dot, which has to be accepted as part of a plain name.
    const frontDoorTestKit::reply ok = get("/stats?sid=1&json=1&callback=cb.x");
    // Run as a script by another site's page: under nosniff a browser runs only a script type.
    EXPECT_EQ(ok.header("Content-Type"), "text/javascript;charset=utf-8");
    EXPECT_EQ(get("/statistics?json=1&callback=cb").header("Content-Type"), "text/javascript;charset=utf-8");
    // A search from the back limited to position 0 finds only a match at the very start, so this
    // is a test for the prefix.
    EXPECT_EQ(ok.body.rfind("cb.x({\"currentlisteners\":2,", 0), 0u) << ok.body;
    // The end of the version text, then the object, then the call. No semicolon or line break may
    // follow.
    EXPECT_EQ(ok.body.substr(ok.body.size() - 3), "\"})");
    // Cuts the wrapper off before the JSON check: "cb.x(" is 5 characters, and the closing bracket
    // makes it 6 in all.
    EXPECT_EQ(testKit::jsonChecker::fault(ok.body.substr(5, ok.body.size() - 6)), "");
    // Decoded, these are "alert(1)//", "a b" and "x<script>": brackets, a space and angle brackets
    // each have to be enough for a refusal.
    for (const char *bad : {"alert%281%29%2F%2F", "a%20b", "x%3Cscript%3E"}) {
        SCOPED_TRACE(bad);
        // The whole reply is compared, so nothing of the refused name may come back in it.
        EXPECT_EQ(get(std::string("/statistics?json=1&callback=") + bad).all,
                  "HTTP/1.1 400 Bad Request\r\nConnection:close\r\n\r\n");
    }
}

TEST_F(StatsDocuments, GzipOnlyWhenAcceptedAndSmaller) {
    fixture();
    const frontDoorTestKit::reply plainReply = get("/statistics?json=1");
    for (const char *target : {"/statistics", "/statistics?json=1"}) {
        SCOPED_TRACE(target);
        const frontDoorTestKit::reply plain = get(target);
        // Gzip stands second in the list here, so the header has to be searched and not just
        // compared with one word.
        const frontDoorTestKit::reply zipped = get(target, "Accept-Encoding: deflate, gzip\r\n");
        EXPECT_EQ(plain.header("Content-Encoding"), "<none>");
        EXPECT_EQ(zipped.header("Content-Encoding"), "gzip");
        EXPECT_EQ(zipped.header("Content-Length"), std::to_string(zipped.body.size()));
        EXPECT_LT(zipped.body.size(), plain.body.size());
        // The two bodies come from separate requests, and their listen and up times may differ by
        // a second, so they are compared masked. Both maskers are applied because the loop covers
        // XML and JSON, and the one that does not fit changes nothing.
        EXPECT_EQ(maskedXML(maskedJSON(gunzip(zipped.body))), maskedXML(maskedJSON(plain.body)));
    }
    // A body that gzip does not shrink goes as it is.
    EXPECT_EQ(pages::pageReply("text/xml", "<a/>", true),
              "HTTP/1.1 200 OK\r\nContent-Type:text/xml\r\n"
              "X-Content-Type-Options: nosniff\r\n"
              "Content-Security-Policy: default-src 'none'; sandbox\r\n"
              "Content-Length:4\r\n\r\n<a/>");
}

} // namespace
