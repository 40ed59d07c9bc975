// Text from peers on the real qv_serv: one table of texts (ASCII, Latin-1 bytes, UTF-8 of two, three and four
// bytes, and the invalid sequences) sent through each way text enters (the admin title and DJ update, an ICY
// source head, a framed source's name and genre, a relayed upstream's head and inline titles) arrives as the
// same valid UTF-8 at a v1 listener and in /stats (read by the XML parser), /stats?json=1 (strict JSON
// check), the status page and the recently played page. Also: the framed source's empty title and other
// title forms log no error.
#include "e2e/harness.h"
#include "e2e/streamChecks.h"
#include "foundation/ktqxml.h"
#include "relays/fakeUpstream.h"
#include "testKit/jsonChecker.h"
#include "testKit/peerTextCases.h"
#include "testKit/utf8Check.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using e2e::framedReply;
using e2e::sendAll;

using textCase = testKit::peerTextCase;
// Each entry pairs the raw bytes a peer sends with the UTF-8 that every output must show for them;
// what labels the entry in failure messages.
const std::vector<textCase> &texts = testKit::peerTextCases();

// Must stay equal to metainterval in listenerOptions: titleArrives counts audio bytes by it, and a
// different value would make it take audio for a length byte. The fake upstreams announce and use
// the same interval.
constexpr std::size_t metaInterval = 256;
const std::string listenerOptions =
    "metainterval=256\nbuffertype=0\nfixedbuffersize=1048576\npublicserver=never\n";

// Stream 1 is listened to at the root, any other under its number: 3 gives "/stream/3/".
std::string streamPath(int sid) { return sid == 1 ? "/" : "/stream/" + std::to_string(sid) + "/"; }

// Works on bytes, not characters, so invalid sequences reach the server exactly as the table has
// them: byte 0xE9 becomes %E9. The loop variable is unsigned because a negative char would be out
// of range for isalnum and would index before the start of hex.
std::string percentEncoded(const std::string &bytes) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (const unsigned char c : bytes) {
        if (std::isalnum(c)) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0xF];
        }
    }
    return out;
}

// The name must match in case and be followed at once by the colon; the value is returned
// untrimmed. "(none)" keeps a missing header apart from an empty one.
std::string headValue(const std::vector<std::string> &head, const std::string &name) {
    for (const std::string &line : head)
        if (line.rfind(name + ":", 0) == 0)
            return line.substr(name.size() + 1);
    return "(none)";
}

// The text of /QUORVANESERVER/element as the XML parser reads it; throws when the document is not XML.
std::string statsText(const std::string &document, const std::string &element) {
    // Owns the whole tree, while n merely points into it; the text is copied into the result
    // before the tree is freed.
    std::unique_ptr<ktqxml::node> root(ktqxml::node::parse(document));
    const ktqxml::node *n = ktqxml::findNode(root.get(), "/QUORVANESERVER/" + element);
    // A missing element must not look like an empty one, or the check for an emptied title would
    // pass without any title element.
    return n ? n->text : "(none)";
}

// Asks /stats until the element shows the text (bounded); the last answer.
std::string statsShowing(int port, int sid, const std::string &element, const std::string &shown) {
    std::string body;
    // The first request goes out at once, then one every 50 ms, about 30 s of sleeping in all. On
    // running out, the last body is still returned, so the caller's own comparison fails and shows
    // it.
    for (int i = 0; i < 600; ++i) {
        if (i > 0)
            ::usleep(50 * 1000);
        body = e2e::httpGet(port, "/stats?sid=" + std::to_string(sid)).body;
        // A document that does not parse counts as not ready yet and is asked for again; if it
        // stays that way, the caller reports the parse error.
        try {
            if (statsText(body, element) == shown)
                break;
        } catch (const std::exception &) {
        }
    }
    return body;
}

// The text in /stats, /stats?json=1 and on the status page under every element; on the recently played page
// too for a title. Every document must be valid UTF-8 and its kind's syntax.
void expectEverywhere(int port, int sid, const std::vector<std::string> &elements, const std::string &shown,
                      bool title) {
    // Only the first element is waited for. The others are read from that same document, and the
    // JSON and HTML pages are each requested once, so this wait has to come before them all.
    const std::string xml = statsShowing(port, sid, elements.front(), shown);
    EXPECT_TRUE(testKit::isUtf8(xml)) << xml;
    const std::string json = e2e::httpGet(port, "/stats?sid=" + std::to_string(sid) + "&json=1").body;
    EXPECT_EQ(testKit::jsonChecker::fault(json), "") << json;
    for (const std::string &element : elements) {
        // A parse error is turned into a recorded failure that shows the document; left uncaught,
        // it would end the test before the remaining outputs were checked.
        try {
            EXPECT_EQ(statsText(xml, element), shown) << element;
        } catch (const std::exception &e) {
            ADD_FAILURE() << "/stats is no XML document: " << e.what() << "\n" << xml;
        }
        std::string key = element;
        // The JSON keys are the XML element names in lower case: SERVERTITLE is looked up as
        // servertitle.
        std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
        // The text is searched for byte for byte between the quotes, so a table entry whose shown
        // form needs JSON escaping would fail here.
        EXPECT_NE(json.find("\"" + key + "\":\"" + shown + "\""), std::string::npos) << key << "\n" << json;
    }
    const std::string status = e2e::httpGet(port, "/index.html?sid=" + std::to_string(sid)).body;
    EXPECT_TRUE(testKit::isUtf8(status)) << status;
    EXPECT_NE(status.find(shown), std::string::npos) << status;
    const std::string played = e2e::httpGet(port, "/played.html?sid=" + std::to_string(sid)).body;
    EXPECT_TRUE(testKit::isUtf8(played)) << played;
    // Names and genres are not expected on the played page, which then only has to be valid UTF-8.
    if (title) {
        EXPECT_NE(played.find(shown), std::string::npos) << played;
    }
}

// Reads a v1 listener's audio and inline blocks until a block carries the title, at most maxBlocks blocks.
bool titleArrives(int fd, const std::string &shown, std::size_t maxBlocks) {
    // Compared with the start of a block only, so the zero padding after the closing "';" does not
    // matter.
    const std::string wanted = "StreamTitle='" + shown + "';";
    // The socket must stand at the start of an interval. Each pass takes a full interval, the
    // length byte and the whole block, so a later call on the same listener starts aligned again,
    // whether or not the title was found.
    for (std::size_t n = 0; n < maxBlocks; ++n) {
        if (e2e::readUpTo(fd, metaInterval).size() != metaInterval)
            return false;
        const std::string length = e2e::readUpTo(fd, 1);
        if (length.size() != 1)
            return false;
        // The length byte counts units of 16 bytes, so 2 means 32 and 255 means 4080; read as a
        // signed char, 255 would turn into -16. A zero length means no block here, which cannot
        // match, and the loop goes on to the next interval.
        const std::string block = e2e::readUpTo(fd, 16 * static_cast<unsigned char>(length[0]));
        if (block.compare(0, wanted.size(), wanted) == 0)
            return true;
    }
    return false;
}

// A failed ASSERT leaves only this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop
// as well. The legacy port is the one waited for, as ICY sources connect there.
void startServer(e2e::serverProcess &server, const std::string &extra) {
    server.start(server.standardConfig(listenerOptions + extra));
    ASSERT_TRUE(server.waitForLog("[MICROSERVER] Listening for legacy source connections on port " +
                                  std::to_string(server.legacyPort())))
        << server.log() << server.err();
}

// 16384 bytes are exactly 64 intervals of 256, so audio cut up by withTitleBlocks ends on a full
// interval and can be sent repeatedly without losing the alignment.
const std::string audio = e2e::audioPattern(16 * 1024);

// One source and one listener last through all the texts, so each update has to replace the one
// before it on a running stream.
void throughAdminTitleUpdate() {
    e2e::serverProcess server;
    ASSERT_NO_FATAL_FAILURE(startServer(server, ""));
    const int port = server.basePort();
    const int source = e2e::connectIcySource(server.legacyPort(), "source-test-secret");
    ASSERT_GE(source, 0) << server.log();
    ASSERT_TRUE(sendAll(source, audio));
    std::vector<std::string> head;
    const int listener = e2e::connectV1Listener(port, "Icy-MetaData:1\r\n", head);
    ASSERT_GE(listener, 0) << server.log();

    for (const textCase &c : texts) {
        SCOPED_TRACE(c.what);
        const e2e::httpReply r =
            e2e::httpGet(port, "/admin.cgi?sid=1&mode=updinfo&pass=source-test-secret&song=" +
                                   percentEncoded(c.sent) + "&dj=" + percentEncoded(c.sent));
        EXPECT_EQ(r.head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << r.head;
        // A title travels to the listener only between stretches of audio, so each update needs
        // fresh audio behind it. The limit of 2 * 16384 / 256 = 128 blocks lets the reader get
        // past audio queued before the update.
        ASSERT_TRUE(sendAll(source, audio));
        EXPECT_TRUE(titleArrives(listener, c.shown, 2 * audio.size() / metaInterval)) << server.log();
        expectEverywhere(port, 1, {"SONGTITLE", "DJ"}, c.shown, true);
    }
    ::close(listener);
    ::close(source);
    EXPECT_EQ(server.stop(), 0) << server.log();
}

// Each text needs a new source, because the name and genre are given once, in the head; all of
// them use stream 1, one after another.
void throughIcySourceHead() {
    e2e::serverProcess server;
    ASSERT_NO_FATAL_FAILURE(startServer(server, ""));
    const int port = server.basePort();
    std::size_t round = 0;
    for (const textCase &c : texts) {
        SCOPED_TRACE(c.what);
        const int source = e2e::connectIcySource(server.legacyPort(), "source-test-secret", c.sent,
                                                 "icy-genre:" + c.sent + "\r\n");
        ASSERT_GE(source, 0) << server.log();
        ASSERT_TRUE(sendAll(source, audio));
        std::vector<std::string> head;
        const int listener = e2e::connectV1Listener(port, "", head);
        ASSERT_GE(listener, 0) << server.log();
        EXPECT_EQ(headValue(head, "icy-name"), c.shown);
        EXPECT_EQ(headValue(head, "icy-genre"), c.shown);
        expectEverywhere(port, 1, {"SERVERTITLE", "SERVERGENRE"}, c.shown, false);
        ::close(listener);
        ::close(source);
        // The count covers the whole log, so it must grow by one each round: an earlier round's
        // line would otherwise end the wait at once, and the next source could meet the old one
        // still on the stream.
        ASSERT_TRUE(server.waitForLogCount("Quorvane 1 source disconnected.", ++round)) << server.log();
    }
    EXPECT_EQ(server.stop(), 0) << server.log();
}

void throughFramedSourceName() {
    e2e::serverProcess server;
    ASSERT_NO_FATAL_FAILURE(startServer(server, ""));
    const int port = server.basePort();
    std::vector<std::unique_ptr<e2e::framedTestSource>> sources; // each on its own stream until the end
    for (const textCase &c : texts) {
        SCOPED_TRACE(c.what);
        // Follows from the sources kept so far, giving 1, 2, 3 and so on; it holds because a
        // source is added to the list only at the end of its round.
        const int sid = static_cast<int>(sources.size()) + 1;
        auto source = std::make_unique<e2e::framedTestSource>(port);
        ASSERT_EQ(source->logIn(std::to_string(sid), "dj", "source-test-secret"),
                  framedReply(0x1009, "ACK:plomek") + framedReply(0x1001, "ACK:2.1:Allow"));
        // The format and both texts go in before 0x1004, whose reply announces data transfer mode.
        // Each request is matched with its own ACK, so a refused text shows up here rather than as
        // a missing name later.
        EXPECT_EQ(source->request(0x1040, "audio/mpeg"), framedReply(0x1040, "ACK"));
        EXPECT_EQ(source->request(0x1100, c.sent), framedReply(0x1100, "ACK"));
        EXPECT_EQ(source->request(0x1101, c.sent), framedReply(0x1101, "ACK"));
        EXPECT_EQ(source->request(0x1004, ""), framedReply(0x1004, "ACK:Data transfer mode"));
        // Sent without waiting for a reply, unlike the requests above. The listener connects only
        // after this, when the stream has audio.
        ASSERT_TRUE(source->send(0x7000, audio.substr(0, 4096)));
        std::vector<std::string> head;
        const int listener = e2e::connectV1ListenerAt(port, streamPath(sid), "", head);
        ASSERT_GE(listener, 0) << server.log();
        EXPECT_EQ(headValue(head, "icy-name"), c.shown);
        EXPECT_EQ(headValue(head, "icy-genre"), c.shown);
        expectEverywhere(port, sid, {"SERVERTITLE", "SERVERGENRE"}, c.shown, false);
        ::close(listener);
        sources.push_back(std::move(source));
    }
    EXPECT_EQ(server.stop(), 0) << server.log();
}

// What an upstream sends: the audio with a title block after every interval.
std::string withTitleBlocks(const std::string &bytes, const std::string &title) {
    // The size is rounded up to units of 16: title "abc" makes 18 characters, (18 + 15) / 16 = 2
    // units, so the length byte is 2 and 14 zero bytes fill the block to 32. The length byte
    // limits the text to 255 units, 4080 bytes.
    const std::string text = "StreamTitle='" + title + "';";
    const std::size_t units = (text.size() + 15) / 16;
    const std::string block =
        std::string(1, static_cast<char>(units)) + text + std::string(units * 16 - text.size(), '\0');
    std::string out;
    // A block follows every slice, the last one too, so the output of two calls joins into one
    // unbroken stream, provided bytes is a multiple of the interval.
    for (std::size_t at = 0; at < bytes.size(); at += metaInterval)
        out += bytes.substr(at, metaInterval) + block;
    return out;
}

void throughRelayedUpstream() {
    using relayTestKit::fakeUpstream;
    // Created before the server because their ports go into its configuration; text number i is
    // served by upstream i to stream i + 1.
    std::vector<std::unique_ptr<fakeUpstream>> upstreams;
    std::string relays = "relayreconnecttime=1\n";
    for (std::size_t i = 0; i < texts.size(); ++i) {
        upstreams.push_back(std::make_unique<fakeUpstream>());
        const std::string n = std::to_string(i + 1);
        relays +=
            "streamid_" + n + "=" + n + "\nstreamrelayurl_" + n + "=" + upstreams.back()->url("/") + "\n";
    }
    e2e::serverProcess server;
    ASSERT_NO_FATAL_FAILURE(startServer(server, relays));
    const int port = server.basePort();
    std::vector<int> feeds; // open until the end, so no relay reconnects
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const textCase &c = texts[i];
        SCOPED_TRACE(c.what);
        const int sid = static_cast<int>(i) + 1;
        const int fd = upstreams[i]->acceptNext();
        ASSERT_GE(fd, 0) << server.log();
        feeds.push_back(fd);
        // The relay's request is read before the answer is sent, as in an ordinary HTTP exchange.
        fakeUpstream::readHead(fd);
        ASSERT_TRUE(fakeUpstream::send(fd, "ICY 200 OK\r\nicy-name:" + c.sent + "\r\nicy-genre:" + c.sent +
                                               "\r\ncontent-type:audio/mpeg\r\nicy-br:128\r\nicy-metaint:" +
                                               std::to_string(metaInterval) + "\r\n\r\n"));
        ASSERT_TRUE(fakeUpstream::send(fd, withTitleBlocks(audio, c.sent)));
        // The upstream's port and the stream id in the line tell this relay from the others, which
        // log the same message.
        ASSERT_TRUE(server.waitForLog("[RELAY 127.0.0.1:" + std::to_string(upstreams[i]->port()) + " sid=" +
                                      std::to_string(sid) + "] Connected to Quorvane 1 source relay."))
            << server.log();
        std::vector<std::string> head;
        const int listener = e2e::connectV1ListenerAt(port, streamPath(sid), "Icy-MetaData:1\r\n", head);
        ASSERT_GE(listener, 0) << server.log();
        EXPECT_EQ(headValue(head, "icy-name"), c.shown);
        EXPECT_EQ(headValue(head, "icy-genre"), c.shown);
        // More of the same after the listener has joined, so that title blocks pass while it is
        // reading.
        ASSERT_TRUE(fakeUpstream::send(fd, withTitleBlocks(audio, c.sent)));
        EXPECT_TRUE(titleArrives(listener, c.shown, 2 * audio.size() / metaInterval)) << server.log();
        expectEverywhere(port, sid, {"SERVERTITLE", "SERVERGENRE", "SONGTITLE"}, c.shown, true);
        ::close(listener);
    }
    EXPECT_EQ(server.stop(), 0) << server.log();
    // Closed after the server has stopped, so no relay sees its upstream vanish while the log and
    // exit status still count.
    for (const int fd : feeds)
        ::close(fd);
}

// One way in for text; run holds the whole scenario, server included, so the cases share no state
// but the constant tables.
struct entryPoint {
    const char *name;
    void (*run)();
};

// GoogleTest finds this by its name and prints the case with it; without it, the struct would be
// shown as raw bytes.
void PrintTo(const entryPoint &e, std::ostream *os) { *os << e.name; }

class PeerTextEverywhere : public ::testing::TestWithParam<entryPoint> {};

TEST_P(PeerTextEverywhere, EveryTextArrivesAsTheSameValidUtf8InEveryOutput) { GetParam().run(); }

INSTANTIATE_TEST_SUITE_P(EntryPoints, PeerTextEverywhere,
                         ::testing::Values(entryPoint{"AdminTitleUpdate", throughAdminTitleUpdate},
                                           entryPoint{"IcySourceHead", throughIcySourceHead},
                                           entryPoint{"FramedSourceName", throughFramedSourceName},
                                           entryPoint{"RelayedUpstream", throughRelayedUpstream}),
                         [](const ::testing::TestParamInfo<entryPoint> &p) {
                             // Becomes the suffix of the test's name, which GoogleTest restricts
                             // to letters, digits and underscores.
                             return std::string(p.param.name);
                         });

// A framed title message: one fragment holding all of the data.
std::string wholeFragment(const std::string &data) { return std::string("\0\1\0\1\0\1", 6) + data; }

// Sends title messages to one framed source in a fixed order: a readable title, two of the other
// type that must not change it, then an empty one that clears it. No audio is needed, as the log
// and /stats show the title.
TEST(FramedTitles, EmptyTitleAndOtherTitleFormsLogNoError) {
    e2e::serverProcess server;
    ASSERT_NO_FATAL_FAILURE(startServer(server, ""));
    const int port = server.basePort();
    e2e::framedTestSource source(port);
    ASSERT_EQ(source.logIn("1", "dj", "source-test-secret"),
              framedReply(0x1009, "ACK:plomek") + framedReply(0x1001, "ACK:2.1:Allow"));
    EXPECT_EQ(source.request(0x1004, ""), framedReply(0x1004, "ACK:Data transfer mode"));
    const std::string prefix = "[SRC 127.0.0.1 sid=1] ";

    ASSERT_TRUE(source.send(0x3902, wholeFragment("<?xml version=\"1.0\" encoding=\"UTF-8\"?><metadata>"
                                                  "<TPE1>Artist</TPE1><TIT2>Title</TIT2></metadata>")));
    ASSERT_TRUE(server.waitForLog(prefix + "Title update [Artist - Title]")) << server.log();
    // Each of these two messages logs the current title again, which is why the count waited for
    // below is 3: one from the real update and two from here.
    ASSERT_TRUE(source.send(0x3903, wholeFragment("StreamTitle='other form';")));
    ASSERT_TRUE(source.send(0x3903, wholeFragment("")));
    // The other forms leave the title as it was.
    ASSERT_TRUE(server.waitForLogCount(prefix + "Title update [Artist - Title]", 3)) << server.log();
    EXPECT_EQ(statsText(statsShowing(port, 1, "SONGTITLE", "Artist - Title"), "SONGTITLE"), "Artist - Title");

    ASSERT_TRUE(source.send(0x3902, wholeFragment("")));
    ASSERT_TRUE(server.waitForLog(prefix + "Title update []")) << server.log();
    // Passes only if the element is present and empty, since a missing one would read "(none)".
    EXPECT_EQ(statsText(statsShowing(port, 1, "SONGTITLE", ""), "SONGTITLE"), "");

    // Stopped before the log is searched, so that lines written during shutdown are covered too.
    EXPECT_EQ(server.stop(), 0) << server.log();
    for (const std::string &line : e2e::logTexts(server.log()))
        EXPECT_EQ(line.find("[XML]"), std::string::npos) << line;
    EXPECT_EQ(server.log().find("ERROR"), std::string::npos) << server.log();
}

} // namespace
