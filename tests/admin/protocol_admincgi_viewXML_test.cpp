// The admin statistics XML over a loopback pair: exact documents of pages 0, 1, 3, 4 and 6 for live,
// relayed, backup-fed, moved and configured-only streams, the bare head of page 2, page normalisation, the
// listener limits, the stored source name, song metadata from framed title messages, and gzip.
#include "admin/viewReportTestKit.h"

#include "foundation/gunzipForTests.h"
#include "foundation/ktqxml.h"
#include "pages/pageReply.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

using namespace viewReportTestKit;

namespace {

// The expected XML is assembled from fragments, wrapped in the root element by open and close, and
// compared with what the handler returns through ask(). atOneSecond() starts streams 1 to 3 afresh
// for every attempt and returns a reply made within one clock second, which makes the time figures
// exact. bodyOf() checks head, length and parsing before the content is compared. Configuration is
// separate from the running streams: atOneSecond() does not reset it, so options set with
// configure() beforehand hold for the requests that follow in the same test.
const std::string head = "HTTP/1.1 200 OK\r\nContent-Type:text/xml\r\n";
const std::string open = std::string(pages::xmlDeclaration) + "<QUORVANESERVER>";
const std::string close = "</QUORVANESERVER>";

// Inserted without escaping, so the comparison holds only while the version text has no XML markup
// characters.
std::string version() { return "<VERSION>" + pages::statsVersionText().toStdString() + "</VERSION>"; }

// The control byte in the station name and song title is dropped here, because XML 1.0 cannot
// carry 0x01 even as a character reference, and "&", "<" and ">" become entities. The average of
// 20 is that of the 30 and 10 seconds connected. An IRC of "N/A" and a PXW of "0" give no
// elements, which is why KVL comes straight after NEXTTITLE.
std::string summaryOne(time_t) {
    return "<CURRENTLISTENERS>2</CURRENTLISTENERS><PEAKLISTENERS>2</PEAKLISTENERS><MAXLISTENERS>32</"
           "MAXLISTENERS>"
           "<UNIQUELISTENERS>2</UNIQUELISTENERS><AVERAGETIME>20</AVERAGETIME><SERVERGENRE>Rock</SERVERGENRE>"
           "<SERVERURL>http://radio.example.org/</SERVERURL><SERVERTITLE>Rock &amp; &lt;Roll&gt; "
           "FM</SERVERTITLE>"
           "<SONGTITLE>A &amp; B &lt;x&gt;</SONGTITLE><NEXTTITLE>Next</NEXTTITLE><KVL>kvl1</KVL><DJ>DJ "
           "One</DJ>"
           "<SONGURL>http://song.example.org/</SONGURL><STREAMHITS>2</STREAMHITS><STREAMSTATUS>1</"
           "STREAMSTATUS>"
           "<BACKUPSTATUS>0</BACKUPSTATUS><STREAMSOURCE>10.0.0.5</STREAMSOURCE><STREAMPATH>/</STREAMPATH>"
           "<STREAMUPTIME>100</STREAMUPTIME><BITRATE>128</BITRATE><CONTENT>audio/mpeg</CONTENT>" +
           version();
}

// Quotes are escaped in element text as well as in attributes. The UID is the stored 4000000000
// read as signed 32 bits, and TYPE 33 is the kind 0x21 in decimal.
const std::string listenersOne =
    "<LISTENERS><LISTENER><HOSTNAME>listener.example.org</HOSTNAME><USERAGENT>ExamplePlayer/1.0 "
    "&quot;quoted&quot;/x</USERAGENT><CONNECTTIME>30</CONNECTTIME><UID>-294967296</UID><TYPE>33</TYPE>"
    "</LISTENER><LISTENER><HOSTNAME>10.0.0.8</HOSTNAME><USERAGENT>**EMPTY**</USERAGENT><CONNECTTIME>10"
    "</CONNECTTIME><UID>12</UID><TYPE>1</TYPE></LISTENER></LISTENERS>";
// With iponly each listener keeps only HOSTNAME, which still shows the host name where there is
// one, not the address 10.0.0.7.
const std::string listenersOneAddressOnly =
    "<LISTENERS><LISTENER><HOSTNAME>listener.example.org</HOSTNAME></LISTENER><LISTENER><HOSTNAME>10.0.0.8"
    "</HOSTNAME></LISTENER></LISTENERS>";
// The order is that of the stream's song history, newest first.
const std::string songsOne =
    "<SONGHISTORY><SONG><PLAYEDAT>1700000100</PLAYEDAT><TITLE>A &amp; B &lt;x&gt;</TITLE>"
    "</SONG><SONG><PLAYEDAT>1700000000</PLAYEDAT><TITLE>Older</TITLE></SONG></SONGHISTORY>";

// The arguments are inserted unescaped. The two limits are text because a stream that does not use
// its own value shows the name SERVERMAXLISTENERS or SERVERMAXBITRATE in place of a number.
std::string config(unsigned long sid, const std::string &hash, const std::string &path,
                   const std::string &relay, const std::string &backup, const std::string &maxListeners,
                   const std::string &maxBitrate, const std::string &allowRelay) {
    return "<STREAMCONFIG id=\"" + std::to_string(sid) + "\"><STREAMAUTHHASH>" + hash +
           "</STREAMAUTHHASH><STREAMPATH>" + path + "</STREAMPATH><STREAMRELAYURL>" + relay +
           "</STREAMRELAYURL><STREAMBACKUPURL>" + backup + "</STREAMBACKUPURL><STREAMMAXLISTENERS>" +
           maxListeners + "</STREAMMAXLISTENERS><STREAMMAXBITRATE>" + maxBitrate +
           "</STREAMMAXBITRATE><STREAMPUBLIC>default</STREAMPUBLIC><STREAMALLOWRELAY>" + allowRelay +
           "</STREAMALLOWRELAY><STREAMPUBLICRELAY>1</STREAMPUBLICRELAY></STREAMCONFIG>";
}

// The body of a whole reply, checked against the head it came with; every body must parse.
std::string bodyOf(const std::string &reply) {
    const split s = splitReply(reply);
    EXPECT_EQ(s.head, head + "Content-Length:" + std::to_string(s.body.size()) + "\r\n\r\n");
    // parse() returns a node that the caller owns, so the unique_ptr frees the tree at once; only
    // the absence of an exception matters.
    EXPECT_NO_THROW(std::unique_ptr<ktqxml::node>(ktqxml::node::parse(s.body))) << s.body;
    return s.body;
}

class viewXML : public viewReportTest {};

TEST_F(viewXML, PagesOfTheLiveStreamAreExact) {
    time_t now = 0;
    std::string reply = atOneSecond(now, [] { return ask({{"sid", "1"}, {"mode", "viewxml"}}); });
    EXPECT_EQ(bodyOf(reply), open + summaryOne(now) + listenersOne + songsOne + close);

    // An unknown number, a negative one and text that is no number all end up as page 0, the same
    // as asking for it.
    for (const char *page : {"7", "-1", "abc", "0"}) {
        reply = atOneSecond(now, [page] { return ask({{"sid", "1"}, {"mode", "viewxml"}, {"page", page}}); });
        EXPECT_EQ(bodyOf(reply), open + summaryOne(now) + listenersOne + songsOne + close) << page;
    }
    reply = atOneSecond(now, [] { return ask({{"sid", "1"}, {"mode", "viewxml"}, {"page", "1"}}); });
    EXPECT_EQ(bodyOf(reply), open + summaryOne(now) + close);
    // Page 1 lists no listeners, so iponly changes nothing.
    reply = atOneSecond(now, [] {
        return ask({{"sid", "1"}, {"mode", "viewxml"}, {"page", "1"}, {"iponly", "1"}});
    });
    EXPECT_EQ(bodyOf(reply), open + summaryOne(now) + close);
    // A single list is still wrapped in the root element, so each page with a body is a complete
    // document.
    reply = atOneSecond(now, [] { return ask({{"sid", "1"}, {"mode", "viewxml"}, {"page", "3"}}); });
    EXPECT_EQ(bodyOf(reply), open + listenersOne + close);
    // Any value tried other than 0 would hide a flag test for exactly 1, so 7 shows that iponly is
    // read as nonzero. It shortens the listener entries and leaves the summary and the songs
    // whole.
    reply = atOneSecond(now, [] {
        return ask({{"sid", "1"}, {"mode", "viewxml"}, {"page", "0"}, {"iponly", "7"}});
    });
    EXPECT_EQ(bodyOf(reply), open + summaryOne(now) + listenersOneAddressOnly + songsOne + close);
    reply = atOneSecond(now, [] { return ask({{"sid", "1"}, {"mode", "viewxml"}, {"page", "4"}}); });
    EXPECT_EQ(bodyOf(reply), open + songsOne + close);
}

TEST_F(viewXML, PageTwoIsTheBareHeadAlone) {
    time_t now = 0;
    const std::string reply = atOneSecond(now, [] {
        return ask({{"sid", "1"}, {"mode", "viewxml"}, {"page", "2"}});
    });
    // No Content-Length and no root element: 40 bytes of head lines and 2 for the blank line make
    // the 42 checked next.
    EXPECT_EQ(reply, head + "\r\n");
    EXPECT_EQ(reply.size(), 42u);
}

TEST_F(viewXML, RelayedBackupFedAndConfiguredOnlyStreams) {
    time_t now = 0;
    std::string reply = atOneSecond(now, [] {
        return ask({{"sid", "2"}, {"mode", "viewxml"}, {"page", "1"}});
    });
    EXPECT_EQ(
        bodyOf(reply),
        open +
            "<CURRENTLISTENERS>0</CURRENTLISTENERS><PEAKLISTENERS>0</PEAKLISTENERS><MAXLISTENERS>10"
            "</MAXLISTENERS><UNIQUELISTENERS>0</UNIQUELISTENERS><AVERAGETIME>0</AVERAGETIME><SERVERGENRE>"
            "</SERVERGENRE><SERVERURL></SERVERURL><SERVERTITLE></SERVERTITLE><SONGTITLE></SONGTITLE><IRC>"
            "#radio</IRC><PXW>N/A</PXW><STREAMHITS>0</STREAMHITS><STREAMSTATUS>1</STREAMSTATUS>"
            "<BACKUPSTATUS>0</BACKUPSTATUS><STREAMSOURCE>http://up.example.org:8000/live</STREAMSOURCE>"
            "<STREAMPATH>/stream/2/</STREAMPATH><STREAMUPTIME>5</STREAMUPTIME><BITRATE>0</BITRATE>"
            "<CONTENT></CONTENT>" +
            version() + close);

    // Stream 3 allows 64 listeners but the server only 32, so the lower figure is reported. While
    // the backup is active its URL appears twice, as the source and again in STREAMBACKUP.
    reply = atOneSecond(now, [] { return ask({{"sid", "3"}, {"mode", "viewxml"}, {"page", "1"}}); });
    EXPECT_NE(bodyOf(reply).find("<MAXLISTENERS>32</MAXLISTENERS>"), std::string::npos) << reply;
    EXPECT_NE(reply.find("<BACKUPSTATUS>1</BACKUPSTATUS><STREAMSOURCE>http://backup.example.org:8000/b"
                         "</STREAMSOURCE><STREAMBACKUP>http://backup.example.org:8000/b</STREAMBACKUP>"
                         "<STREAMPATH>/stream/3/</STREAMPATH><STREAMUPTIME>7</STREAMUPTIME>"),
              std::string::npos)
        << reply;

    // Not running: the defaults, the configured path, no error.
    const std::string idle =
        "<CURRENTLISTENERS>0</CURRENTLISTENERS><PEAKLISTENERS>0</PEAKLISTENERS><MAXLISTENERS>"
        "32</MAXLISTENERS><UNIQUELISTENERS>0</UNIQUELISTENERS><AVERAGETIME>0</AVERAGETIME>"
        "<SERVERGENRE></SERVERGENRE><SERVERURL></SERVERURL><SERVERTITLE></SERVERTITLE>"
        "<SONGTITLE></SONGTITLE><STREAMHITS>0</STREAMHITS><STREAMSTATUS>0</STREAMSTATUS>"
        "<BACKUPSTATUS>0</BACKUPSTATUS><STREAMPATH>";
    // A stream that is not running has neither STREAMSOURCE before the path nor STREAMUPTIME after
    // it. Nothing here counts seconds, so the requests below need no atOneSecond().
    const std::string idleTail = "</STREAMPATH><BITRATE>0</BITRATE><CONTENT></CONTENT>" + version();
    EXPECT_EQ(bodyOf(ask({{"sid", "5"}, {"mode", "viewxml"}})),
              open + idle + "/five" + idleTail + "<LISTENERS></LISTENERS><SONGHISTORY></SONGHISTORY>" +
                  close);
    // Stream 9 is not configured either; its path is formed from the number, and the request still
    // succeeds.
    EXPECT_EQ(bodyOf(ask({{"sid", "9"}, {"mode", "viewxml"}, {"page", "1"}})),
              open + idle + "/stream/9/" + idleTail + close);
    // An empty list keeps its element, so a reader finds LISTENERS whether or not anybody is
    // connected.
    EXPECT_EQ(bodyOf(ask({{"sid", "9"}, {"mode", "viewxml"}, {"page", "3"}})),
              open + "<LISTENERS></LISTENERS>" + close);
}

TEST_F(viewXML, NameLookupsShowTheNameStoredWithTheSource) {
    // The name shown is the sourceHost that startStreams() stores with stream 1, followed by the
    // address in brackets. Without this option the same stream reports the address alone.
    configure({{"namelookups", "1"}});
    time_t now = 0;
    const std::string reply = atOneSecond(now, [] {
        return ask({{"sid", "1"}, {"mode", "viewxml"}, {"page", "1"}});
    });
    EXPECT_NE(bodyOf(reply).find("<STREAMSOURCE>enc.example.org (10.0.0.5)</STREAMSOURCE>"),
              std::string::npos)
        << reply;
}

TEST_F(viewXML, StreamConfigurationsLeaveMovedStreamsOut) {
    time_t now = 0;
    // Stream 4 is missing from both the list and the count. The hash of stream 3 is one character
    // shorter than the 20 of stream 2 and comes out as INVALID, while streams without a hash show
    // EMPTY.
    const std::string reply = atOneSecond(now, [] {
        return ask({{"sid", "1"}, {"mode", "viewxml"}, {"page", "6"}});
    });
    EXPECT_EQ(
        bodyOf(reply),
        open +
            "<STREAMCONFIGS><REQUIRECONFIGS>0</REQUIRECONFIGS><SERVERMAXLISTENERS>32</SERVERMAXLISTENERS>"
            "<SERVERMAXBITRATE>0</SERVERMAXBITRATE><TOTALCONFIGS>4</TOTALCONFIGS>" +
            config(1, "EMPTY", "/", "", "", "SERVERMAXLISTENERS", "SERVERMAXBITRATE", "1") +
            config(2, "abcdefghij0123456789", "/stream/2/", "http://up.example.org:8000/live", "", "10",
                   "SERVERMAXBITRATE", "1") +
            config(3, "INVALID", "/stream/3/", "", "http://backup.example.org:8000/b", "SERVERMAXLISTENERS",
                   "SERVERMAXBITRATE", "1") +
            config(5, "EMPTY", "/five", "", "", "SERVERMAXLISTENERS", "128000", "0") + "</STREAMCONFIGS>" +
            close);

    // configure() rebuilds the whole option set and adds these, so the five streams remain.
    configure({{"maxuser", "100"}, {"maxbitrate", "96000"}, {"requirestreamconfigs", "1"}});
    const std::string raised = bodyOf(ask({{"sid", "1"}, {"mode", "viewxml"}, {"page", "6"}}));
    EXPECT_NE(raised.find("<REQUIRECONFIGS>1</REQUIRECONFIGS><SERVERMAXLISTENERS>100</SERVERMAXLISTENERS>"
                          "<SERVERMAXBITRATE>96000</SERVERMAXBITRATE>"),
              std::string::npos)
        << raised;
    // The same stream 3 now shows 64, because that no longer exceeds the server's 100. It has no
    // bitrate of its own, and once the server sets one the figure 96000 replaces the name
    // SERVERMAXBITRATE.
    EXPECT_NE(raised.find(config(3, "INVALID", "/stream/3/", "", "http://backup.example.org:8000/b", "64",
                                 "96000", "1")),
              std::string::npos)
        << raised;
}

TEST_F(viewXML, NoConfiguredStreamsGiveATotalOfZero) {
    // Replaces all options, streams included, and keeps just the passwords. setupPasswords() has
    // to come after loading, since the request logs in with the new administrator password.
    globalConfig().clearAll();
    listenerTestKit::loadOptions({{"password", "srcpw"}, {"adminpassword", "adminpw"}});
    globalConfig().setupPasswords(globalConfig().getStreamConfigs(true));
    EXPECT_EQ(
        bodyOf(ask({{"sid", "1"}, {"mode", "viewxml"}, {"page", "6"}})),
        open +
            "<STREAMCONFIGS><REQUIRECONFIGS>0</REQUIRECONFIGS><SERVERMAXLISTENERS>32</SERVERMAXLISTENERS>"
            "<SERVERMAXBITRATE>0</SERVERMAXBITRATE><TOTALCONFIGS>0</TOTALCONFIGS></STREAMCONFIGS>" +
            close);
}

struct metadataCase {
    const char *name;
    std::string document;
    std::size_t fragmentData; // bytes of text per framed message
    std::string expected;     // SONGMETADATA's content
};
// Lets GoogleTest print the case by name in its output.
void PrintTo(const metadataCase &c, std::ostream *os) { *os << c.name; }

class viewXMLMetadata : public viewReportTest, public ::testing::WithParamInterface<metadataCase> {};

TEST_P(viewXMLMetadata, CopiesTheTextBetweenTheMarkers) {
    const metadataCase &c = GetParam();
    time_t now = 0;
    const std::string reply = atOneSecond(now, [this, &c] {
        // Must run inside the request: each attempt resets the streams, so a title queued earlier
        // would be lost and m_one would be out of date.
        T::queueV2Title(m_one, titleMessages(c.document, c.fragmentData));
        return ask({{"sid", "1"}, {"mode", "viewxml"}, {"page", "5"}});
    });
    const std::string body = bodyOf(reply);
    EXPECT_EQ(body, open + "<SONGMETADATA>" + c.expected + "</SONGMETADATA>" + close);
    // The bytes are read as unsigned, because a signed char above 0x7F would be negative and fail
    // the test against 0x20. Below that, tab, line feed and carriage return are the only
    // characters XML 1.0 allows.
    for (unsigned char b : body)
        EXPECT_TRUE(b >= 0x20 || b == '\t' || b == '\n' || b == '\r') << int(b);
}

// The line breaks and the space around TIT2 lie between the markers but are missing from the
// expected content, and so is the declaration in front.
const std::string splitDocument =
    std::string(pages::xmlDeclaration) + "<metadata>\n <TIT2>A&amp;B</TIT2>\n</metadata>";

// A fragment size of a third plus one byte gives at most three messages: 44 bytes, for example,
// would be cut into 15 + 15 + 14. Text without both markers gives empty content. Text between
// markers that is not well formed is still delivered, escaped and without its control byte, so "a
// < b & c\x02" becomes "a &lt; b &amp; c". Well-formed content is copied with its tags and
// attributes as they are.
INSTANTIATE_TEST_SUITE_P(
    admin, viewXMLMetadata,
    ::testing::Values(metadataCase{"OneMessage", splitDocument, 4000, "<TIT2>A&amp;B</TIT2>"},
                      // Cut over three messages, inside the markers and the element.
                      metadataCase{"ThreeMessages", splitDocument, splitDocument.size() / 3 + 1,
                                   "<TIT2>A&amp;B</TIT2>"},
                      metadataCase{"NoEndMarker", "<metadata><TIT2>x</TIT2>", 4000, ""},
                      metadataCase{"NoMarkers", "<TIT2>x</TIT2>", 4000, ""},
                      metadataCase{"NotXML", "<metadata>a < b & c\x02</metadata>", 4000, "a &lt; b &amp; c"},
                      metadataCase{"Extension",
                                   "<metadata><TIT2>Song</TIT2><extension><title seq=\"1\">Now</title>"
                                   "<title seq=\"2\">Next</title></extension></metadata>",
                                   9,
                                   "<TIT2>Song</TIT2><extension><title seq=\"1\">Now</title><title "
                                   "seq=\"2\">Next</title></extension>"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(viewXML, MetadataNeedsAConnectedSource) {
    time_t now = 0;
    const std::string reply = atOneSecond(now, [this] {
        // The title is queued before the source is marked as disconnected, so the empty result
        // comes from the connection state and not from a lack of metadata.
        T::queueV2Title(m_one, titleMessages(splitDocument, 4000));
        T::setSourceConnected(m_one, false);
        return ask({{"sid", "1"}, {"mode", "viewxml"}, {"page", "5"}});
    });
    EXPECT_EQ(bodyOf(reply), open + "<SONGMETADATA></SONGMETADATA>" + close);
}

TEST_F(viewXML, GzipWhenAcceptedAndSmaller) {
    time_t now = 0;
    std::string reply = atOneSecond(now, [] { return ask({{"sid", "1"}, {"mode", "viewxml"}}, 1); });
    split s = splitReply(reply);
    // Content-Encoding stands before Content-Length, which counts the compressed bytes. bodyOf()
    // cannot be used here, since it expects the plain head and a body that parses directly.
    EXPECT_EQ(s.head,
              head + "Content-Encoding:gzip\r\nContent-Length:" + std::to_string(s.body.size()) + "\r\n\r\n");
    // A body that does not unpack turns into "(bad gzip)", so the comparison fails with a readable
    // message.
    EXPECT_EQ(gunzipForTests::gunzip(s.body).value_or("(bad gzip)"),
              open + summaryOne(now) + listenersOne + songsOne + close);
}

} // namespace
