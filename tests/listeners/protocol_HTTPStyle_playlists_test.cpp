// The five playlists and the figures page through the real front door over loopback: byte-exact documents
// for a stream's name, backup servers and content type, the host written into them, the admission refusal,
// gzip only when it shortens, and the figures with their hiding rule.
#include "config/config.h"
#include "config/serviceFlags.h"
#include "foundation/gunzipForTests.h"
#include "listeners/frontDoorTestKit.h"
#include "service/serverInfo.h"
#include "streams/banList.h"
#include "streams/browserSafetyHeads.h"
#include "streams/clientProtocol.h"
#include "streams/stats.h"
#include "streams/statsTestAccess.h"
#include "streams/streamDataTestAccess.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using frontDoorTestKit::reply;
using uniString::utf8;

namespace {

// Flags of the port a request arrives on. The cases that name a client address spell them out,
// because the address comes after the flags in the argument list.
constexpr unsigned P = microServer::ALLOW_PAGES;

using infoSetup = std::function<void(streamData::streamInfo &)>;

// Pins the global state that gets written into a playlist, so the expected documents can hold
// literal text. A test puts a stream on air, sends one raw request and compares the reply. Base
// port, public address, bans, statistics, streams and options are all process-wide, so whatever a
// test changes here has to be undone in TearDown or the next test would see it.
class PlaylistTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Saved before the override, since the port may have been set by other tests in the same
        // process.
        m_basePort = basePort.load();
        basePort = 8000;
        // Shows up in a document only when neither a directory address nor a Host header supplies
        // the host, as in NoHostHeaderTakesThePublicAddress.
        setPublicAddress(utf8("server.example.org"));
    }
    void TearDown() override {
        basePort = m_basePort;
        setPublicAddress(utf8());
        banListInstance.remove(utf8(), 0, 0, true);
        statsTestAccess::reset();
        streamDataTestAccess::reset();
        globalConfig().clearAll();
    }
    // The setup function fills in the stream's record. The stream stays registered until
    // streamDataTestAccess::reset(), which is why a test that wants a second record for the same
    // number resets first.
    static void onAir(unsigned long sid, const infoSetup &setup) {
        streamDataTestAccess::registerStream(sid, setup);
    }

private:
    int m_basePort = 0;
};

// The stream of most cases: a name to escape, a single backup server, one more in the list.
const infoSetup radio = [](streamData::streamInfo &i) {
    // The three markup characters separate the two families of formats: pls and m3u carry the name
    // as it stands, while asx, qtl and xspf must show it as "A&amp;B &lt;x&gt;".
    i.streamName = "A&B <x>";
    i.streamURL = "www.example.org/radio";
    i.backupServer = "b1:80";
    i.backupServers = {"HTTPS://b2"};
};
// Leaves the record at its defaults: the stream is on air but has no name, no backup and no
// content type of note.
const infoSetup unnamed = [](streamData::streamInfo &) {};
const infoSetup wrz = [](streamData::streamInfo &i) { i.contentType = "video/wrz"; };

const std::string hostH = "Host: h:9000\r\n";
// The escaped title element as asx and xspf write it: once for the whole list and once more for
// each entry.
const std::string T = "<title>A&amp;B &lt;x&gt;</title>";
const std::string xspfHead = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                             "<playlist version=\"1\" xmlns=\"http://xspf.org/ns/0/\">";
// Ends in a space, so either moviename or, for a stream without a name, src can follow directly.
const std::string qtlHead = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><?quicktime "
                            "type=\"application/x-quicktime-media-link\"?><embed autoplay=\"true\" "
                            "controller=\"true\" quitwhendone=\"false\" loop=\"false\" ";

// One request and the document it must produce. Content-Length isn't stored, because the test
// derives it from the body.
struct Case {
    // Also becomes the suffix of the test's name, so it must be unique in the table and made of
    // letters and digits.
    const char *name;
    std::string path;
    infoSetup stream; // stream 1 goes on air with this record; null: no stream
    // Raw header lines, each with its own line end; empty sends no Host header at all.
    std::string headers;
    std::string contentType;
    std::string body;
};

// The rows use hostH, T and the two heads, so those strings must stay defined above the table to
// be initialised before it. With the record "radio" there are three entries: the stream itself, b1
// and b2. The line breaks differ by case and are part of the contract: a lone asx entry ends in
// "</entry></asx>", but with backups a line break comes between the two, and in xspf the first
// track is written tighter than the backup tracks.
const Case cases[] = {
    {"Pls", "/listen.pls", radio, hostH, "audio/x-scpls",
     "[playlist]\nNumberOfEntries=3\nFile1=http://h:8000/\nTitle1=A&B <x>\nLength1=-1\n"
     "File2=http://b1:80\nTitle2=A&B <x>\nLength2=-1\nFile3=HTTPS://b2\nTitle3=A&B "
     "<x>\nLength3=-1\nVersion=2"},
    {"Listen", "/listen", radio, hostH, "audio/x-scpls",
     "[playlist]\nNumberOfEntries=3\nFile1=http://h:8000/\nTitle1=A&B <x>\nLength1=-1\n"
     "File2=http://b1:80\nTitle2=A&B <x>\nLength2=-1\nFile3=HTTPS://b2\nTitle3=A&B "
     "<x>\nLength3=-1\nVersion=2"},
    {"M3u", "/listen.m3u", radio, hostH, "audio/x-mpegurl",
     "#EXTM3U\n#EXTINF:-1,A&B <x>\nhttp://h:8000/\n#EXTINF:-1,A&B <x>\nhttp://b1:80\n"
     "#EXTINF:-1,A&B <x>\nHTTPS://b2"},
    {"Asx", "/listen.asx", radio, hostH, "video/x-ms-asf",
     "<asx version=\"3.0\">\n" + T + "\n<entry>\n" + T +
         "\n<ref href=\"http://h:8000/\"/>\n</entry>\n<entry>\n" + T +
         "\n<ref href=\"http://b1:80\"/>\n</entry>\n<entry>\n" + T +
         "\n<ref href=\"HTTPS://b2\"/>\n</entry>\n</asx>"},
    {"Qtl", "/listen.qtl", radio, hostH, "application/x-quicktimeplayer",
     qtlHead + "moviename=\"A&amp;B &lt;x&gt;\" src=\"http://h:8000/listen.pls?sid=1\" />"},
    {"Xspf", "/listen.xspf", radio, hostH, "application/xspf+xml",
     xspfHead + T +
         "<info>http://www.example.org/radio</info><trackList><track><location>http://h:8000/</location>" +
         T + "</track>\n<track><location>http://b1:80</location>\n" + T +
         "\n</track>\n<track><location>HTTPS://b2</location>\n" + T + "\n</track>\n</trackList></playlist>"},

    // An empty name (and a stream that is not on air at all): no titles, an empty <info>.
    {"PlsUnnamed", "/listen.pls", nullptr, hostH, "audio/x-scpls",
     "[playlist]\nNumberOfEntries=1\nFile1=http://h:8000/\nLength1=-1\nVersion=2"},
    {"M3uUnnamed", "/listen.m3u", unnamed, hostH, "audio/x-mpegurl", "#EXTM3U\n#EXTINF:-1,\nhttp://h:8000/"},
    {"AsxUnnamed", "/listen.asx", unnamed, hostH, "video/x-ms-asf",
     "<asx version=\"3.0\">\n<entry>\n<ref href=\"http://h:8000/\"/>\n</entry></asx>"},
    {"QtlUnnamed", "/listen.qtl", unnamed, hostH, "application/x-quicktimeplayer",
     qtlHead + "src=\"http://h:8000/listen.pls?sid=1\" />"},
    {"XspfUnnamed", "/listen.xspf", unnamed, hostH, "application/xspf+xml",
     xspfHead +
         "<info></info><trackList><track><location>http://h:8000/</location></track></trackList></playlist>"},

    // "video/wrz": the hint after the stream path everywhere but in qtl.
    {"PlsWrz", "/listen.pls", wrz, hostH, "audio/x-scpls",
     "[playlist]\nNumberOfEntries=1\nFile1=http://h:8000/;stream.wrz\nLength1=-1\nVersion=2"},
    {"M3uWrz", "/listen.m3u", wrz, hostH, "audio/x-mpegurl",
     "#EXTM3U\n#EXTINF:-1,\nhttp://h:8000/;stream.wrz"},
    {"AsxWrz", "/listen.asx", wrz, hostH, "video/x-ms-asf",
     "<asx version=\"3.0\">\n<entry>\n<ref href=\"http://h:8000/;stream.wrz\"/>\n</entry></asx>"},
    {"QtlWrz", "/listen.qtl", wrz, hostH, "application/x-quicktimeplayer",
     qtlHead + "src=\"http://h:8000/listen.pls?sid=1\" />"},
    {"XspfWrz", "/listen.xspf", wrz, hostH, "application/xspf+xml",
     xspfHead + "<info></info><trackList><track><location>http://h:8000/;stream.wrz</location></track>"
                "</trackList></playlist>"},
    {"OtherVideoTypeHasNoHint", "/listen.m3u", [](auto &i) { i.contentType = "video/wrz2"; }, hostH,
     "audio/x-mpegurl", "#EXTM3U\n#EXTINF:-1,\nhttp://h:8000/"},

    // The host: a public stream's directory address, else the Host header's name, else the public address.
    {"PublicStreamTakesTheDirectoryAddress", "/listen.m3u",
     [](auto &i) {
         // Both fields are needed. The next two rows set one each and fall back to the Host
         // header.
         i.streamPublic = true;
         i.publicIP = "dir.example.org";
     },
     hostH, "audio/x-mpegurl", "#EXTM3U\n#EXTINF:-1,\nhttp://dir.example.org:8000/"},
    {"PrivateStreamIgnoresTheDirectoryAddress", "/listen.m3u",
     [](auto &i) { i.publicIP = "dir.example.org"; }, hostH, "audio/x-mpegurl",
     "#EXTM3U\n#EXTINF:-1,\nhttp://h:8000/"},
    {"PublicStreamWithoutAddressTakesTheHost", "/listen.m3u", [](auto &i) { i.streamPublic = true; }, hostH,
     "audio/x-mpegurl", "#EXTM3U\n#EXTINF:-1,\nhttp://h:8000/"},
    {"NoHostHeaderTakesThePublicAddress", "/listen.m3u", unnamed, "", "audio/x-mpegurl",
     "#EXTM3U\n#EXTINF:-1,\nhttp://server.example.org:8000/"},
    {"HostIsEscapedInXml", "/listen.qtl", unnamed, "Host: a\"><b\r\n", "application/x-quicktimeplayer",
     qtlHead + "src=\"http://a&quot;&gt;&lt;b:8000/listen.pls?sid=1\" />"},

    // Backup servers: the list only behind the single one; directory texts lose line breaks in line forms.
    {"ListWithoutSingleBackupIsNotUsed", "/listen.pls",
     [](auto &i) {
         // With the single backup left empty the list is ignored, so the count stays 1 instead of
         // rising to 3.
         i.backupServers = {"b2", "b3"};
     },
     hostH, "audio/x-scpls", "[playlist]\nNumberOfEntries=1\nFile1=http://h:8000/\nLength1=-1\nVersion=2"},
    {"LineBreaksDroppedInLineForms", "/listen.m3u",
     [](auto &i) {
         // If the line break survived, the rest of the name would start a line of its own and read
         // as another playlist entry. Dropping both characters gives "NFile9=x".
         i.streamName = "N\r\nFile9=x";
         i.backupServer = "b1\n#EXTINF";
     },
     hostH, "audio/x-mpegurl",
     "#EXTM3U\n#EXTINF:-1,NFile9=x\nhttp://h:8000/\n#EXTINF:-1,NFile9=x\nhttp://b1#EXTINF"},
    {"OtherSchemesBecomeHttpLinks", "/listen.asx", [](auto &i) { i.backupServer = "javascript:alert(1)"; },
     hostH, "video/x-ms-asf",
     "<asx version=\"3.0\">\n<entry>\n<ref href=\"http://h:8000/\"/>\n</entry>\n<entry>\n"
     "<ref href=\"http://javascript:alert(1)\"/>\n</entry>\n</asx>"},
};

class PlaylistCases : public PlaylistTest, public ::testing::WithParamInterface<Case> {};

// Compares the whole reply, so the order of the header lines counts as much as the document. None
// of the rows accepts gzip, which keeps the body readable here; compression has its own test
// below.
TEST_P(PlaylistCases, DocumentIsExact) {
    const Case &c = GetParam();
    // An empty function tests as false, which leaves stream 1 off air. The page still answers 200,
    // with the server's own address as the one entry.
    if (c.stream)
        onAir(1, c.stream);
    const reply r = frontDoorTestKit::request("GET " + c.path + " HTTP/1.1", c.headers);
    EXPECT_EQ(r.all, "HTTP/1.1 200 OK\r\nContent-Type:" + c.contentType + "\r\nConnection:close\r\n" +
                         browserSafetyHeads::noSniff + browserSafetyHeads::dataDocument +
                         "Content-Length:" + std::to_string(c.body.size()) + "\r\n\r\n" + c.body);
}

// Found by GoogleTest through the namespace of Case. Without it a failing row would be printed as
// raw bytes.
void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

INSTANTIATE_TEST_SUITE_P(Requests, PlaylistCases, ::testing::ValuesIn(cases),
                         [](const auto &info) { return std::string(info.param.name); });

// Stream 1 is reached at "/", any other number needs its path, here "/stream/2/". The qtl document
// links to the pls playlist instead, so there the number travels as "sid=2".
TEST_F(PlaylistTest, StreamPathAndNumberOfANamedStream) {
    onAir(2, unnamed);
    EXPECT_EQ(frontDoorTestKit::request("GET /listen.m3u?sid=2 HTTP/1.1", hostH).body,
              "#EXTM3U\n#EXTINF:-1,\nhttp://h:8000/stream/2/");
    EXPECT_EQ(frontDoorTestKit::request("GET /listen.qtl?sid=2 HTTP/1.1", hostH).body,
              qtlHead + "src=\"http://h:8000/listen.pls?sid=2\" />");
}

// The refusal replaces the document and is sent without a body. Stream and request are the same in
// both halves, so the client address alone decides.
TEST_F(PlaylistTest, BannedClientGetsTheRefusal) {
    ASSERT_TRUE(banListInstance.add(utf8("127.0.0.2"), 255, utf8("test"), 0));
    onAir(1, radio);
    EXPECT_EQ(frontDoorTestKit::request("GET /listen.pls HTTP/1.1", hostH, P, "127.0.0.2").all,
              "HTTP/1.1 403 Service Forbidden\r\nConnection:close\r\n\r\n");
    // The first 15 characters are exactly the status line "HTTP/1.1 200 OK".
    EXPECT_EQ(frontDoorTestKit::request("GET /listen.pls HTTP/1.1", hostH, P, "127.0.0.1").head.substr(0, 15),
              "HTTP/1.1 200 OK");
}

// Sends one request with and without gzip accepted and compares the two replies, first for a
// document with much repetition and then for one too short to gain.
TEST_F(PlaylistTest, GzipOnlyWhenItShortensAndLengthCountsTheBytesSent) {
    // The repeated name appears in four entries, which makes sure that the compressed form is the
    // shorter one.
    onAir(1, [](streamData::streamInfo &i) {
        i.streamName = "A long name that repeats, a long name that repeats, a long name that repeats";
        i.backupServer = "b1.example.org";
        i.backupServers = {"b2.example.org", "b3.example.org"};
    });
    const std::string gz = "Accept-Encoding: gzip\r\n";
    const reply plainPls = frontDoorTestKit::request("GET /listen.pls HTTP/1.1", hostH);
    const reply zipped = frontDoorTestKit::request("GET /listen.pls HTTP/1.1", hostH + gz);
    EXPECT_EQ(zipped.header("Content-Encoding"), "gzip");
    // The length must count the compressed bytes. With the plain length the client would wait for
    // bytes that don't come.
    EXPECT_EQ(zipped.header("Content-Length"), std::to_string(zipped.body.size()));
    EXPECT_EQ(gunzipForTests::gunzip(zipped.body), plainPls.body);
    // "Content-Encoding:gzip" and its line end take 21 + 2 = 23 characters, so this places the
    // line directly before Content-Length.
    EXPECT_EQ(zipped.head.find("Content-Encoding"), zipped.head.find("Content-Length") - 23);

    // Takes the long-named stream off so that number 1 can go on air again with an empty record.
    streamDataTestAccess::reset();
    onAir(1, unnamed);
    // The document has 34 bytes. The header and trailer of gzip alone take 18, so compressing
    // can't pay and the plain text is sent although the client accepts gzip.
    const reply tiny = frontDoorTestKit::request("GET /listen.m3u HTTP/1.1", hostH + gz);
    EXPECT_EQ(tiny.header("Content-Encoding"), "<none>");
    EXPECT_EQ(tiny.body, "#EXTM3U\n#EXTINF:-1,\nhttp://h:8000/");
}

// ---- the figures page ----

// Records the redirect that stands in for a hidden page.
class redirectRecording : public protocol_HTTPStyle {
public:
    using protocol_HTTPStyle::protocol_HTTPStyle;

protected:
    // Sends its arguments as the whole reply, with the flags as 0 or 1. A test can then read the
    // decision from the text: "redirect(2,0,1)" is stream 2, a stream number given, the figures
    // page.
    void sendRedirect(unsigned long sid, bool noStreamId, bool statsPage, timeSliceResult &r) override {
        sendMessageAndClose(utf8("redirect(" + std::to_string(sid) + "," + std::to_string(noStreamId) + "," +
                                 std::to_string(statsPage) + ")"),
                            r);
    }
};

// Works like the plain request but has the front door build redirectRecording for the connection,
// so a hidden page comes back as readable text.
reply figures(const std::string &requestLine, const std::string &headers = "") {
    return frontDoorTestKit::request(
        requestLine, headers, P, "127.0.0.1", [](int fd, const std::string &line) {
            return new redirectRecording(fd, utf8("127.0.0.1"), utf8("127.0.0.1"), 40000, line,
                                         microServer::ALLOW_PAGES, false);
        });
}

// Serves as an identity in the statistics; the tests use its address to add and remove a listener.
struct listenerStub : clientProtocol {};

// Stops after "Content-Length:", so a test appends the size, the blank line and the body.
const std::string figuresHead =
    "HTTP/1.1 200 OK\r\nContent-Type:text/html;charset=utf-8\r\nCache-Control:no-cache\r\n"
    "Connection:close\r\nX-Content-Type-Options: nosniff\r\nContent-Length:";

// Even without a source the page answers 200. The fourth figure is the listener limit, 32 when no
// option is set, and the song after the last comma is empty.
TEST_F(PlaylistTest, FiguresOfAStreamWithoutSource) {
    const std::string body = "<html><body>0,0,0,32,0,0,</body></html>";
    EXPECT_EQ(figures("GET /7.html HTTP/1.1").all,
              figuresHead + std::to_string(body.size()) + "\r\n\r\n" + body);
}

TEST_F(PlaylistTest, FiguresOfAStreamOnAirWithItsEscapedSong) {
    onAir(3, [](streamData::streamInfo &i) {
        i.bitrate = 128;
        i.currentSong = "A & <B>";
        i.streamMaxUser = 10;
    });
    // Must outlive their registration, since the statistics are handed their addresses. Both are
    // removed before the test ends.
    listenerStub one, two;
    ASSERT_TRUE(stats::addClient(3, &one, "h", "127.0.0.9", 1, "ExamplePlayer/1.0", false,
                                 streamData::ICY_SOURCE, false));
    ASSERT_TRUE(stats::addClient(3, &two, "h", "127.0.0.9", 2, "ExamplePlayer/1.0", false,
                                 streamData::ICY_SOURCE, false));
    // Removing one of two leaves a single current listener but a peak of 2, so the two figures can
    // be told apart.
    stats::removeClient(3, &two);
    // In order: one listener now, on air, peak 2, limit 10, one distinct listener, bitrate 128,
    // then the song with its markup escaped.
    const std::string body = "<html><body>1,1,2,10,1,128,A &amp; &lt;B&gt;</body></html>";
    // Reading them counts nothing: the same figures again.
    EXPECT_EQ(figures("GET /7?sid=3 HTTP/1.1").body, body);
    EXPECT_EQ(figures("GET /7.html?sid=3 HTTP/1.1").body, body);
    // Without a named stream the path's stream: stream 1, not on air.
    EXPECT_EQ(figures("GET /7.html HTTP/1.1").body, "<html><body>0,0,0,32,0,0,</body></html>");
    // A limit above maxuser gives way to it.
    globalConfig().setOption(utf8("maxuser"), utf8("5"));
    // The stream allows 10 and the server 5, so the page shows the smaller value, 5; the other
    // figures stay.
    EXPECT_EQ(figures("GET /7.html?sid=3 HTTP/1.1").body,
              "<html><body>1,1,2,5,1,128,A &amp; &lt;B&gt;</body></html>");
    stats::removeClient(3, &one);
}

// Each row loads its own options and sends one request. "streamhidestats_2" hides stream 2 and
// leaves stream 1 visible. A Referer naming the admin page doesn't open a hidden page; the
// password in the query or in the Authorization header does.
TEST_F(PlaylistTest, HiddenFiguresAreRedirectedUnlessTheAdministratorAsks) {
    struct row {
        std::vector<std::pair<std::string, std::string>> options;
        std::string requestLine;
        std::string headers;
        std::string expected; // "page" or the redirect
    } rows[] = {
        {{}, "GET /7.html HTTP/1.1", "", "page"},
        {{{"hidestats", "none"}}, "GET /7.html HTTP/1.1", "", "page"},
        {{{"hidestats", "stats"}}, "GET /7.html HTTP/1.1", "", "redirect(1,0,1)"},
        {{{"hidestats", "all"}}, "GET /7.html?sid=2 HTTP/1.1", "", "redirect(2,0,1)"},
        {{{"streamhidestats_2", "stats"}}, "GET /7.html?sid=2 HTTP/1.1", "", "redirect(2,0,1)"},
        {{{"streamhidestats_2", "stats"}}, "GET /7.html HTTP/1.1", "", "page"},
        {{{"hidestats", "stats"}},
         "GET /7.html HTTP/1.1",
         "Referer: http://h/admin.cgi?sid=1\r\n",
         "redirect(1,0,1)"},
        {{{"hidestats", "stats"}, {"adminpassword", "adm1n"}}, "GET /7.html?pass=adm1n HTTP/1.1", "", "page"},
        {{{"hidestats", "stats"}, {"adminpassword", "adm1n"}},
         "GET /7.html HTTP/1.1",
         "Authorization: Basic YWRtaW46YWRtMW4=\r\n",
         "page"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.requestLine + " " + r.headers);
        listenerTestKit::loadOptions(r.options);
        const reply got = figures(r.requestLine, r.headers);
        // For a visible page the start of the body is enough, since the figures themselves are
        // checked above. A redirect must match the whole reply.
        if (r.expected == "page")
            EXPECT_EQ(got.body.rfind("<html><body>", 0), 0u) << got.all;
        else
            EXPECT_EQ(got.all, r.expected);
        // Without this the options of one row would still hold in the next.
        globalConfig().clearAll();
    }
}

} // namespace
