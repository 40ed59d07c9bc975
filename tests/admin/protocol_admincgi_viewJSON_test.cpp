// The admin statistics JSON over a loopback pair: exact documents of pages 0, 1, 3, 4 and 6, keys, order and
// quoting, the bare head of page 2, JSONP and its callback check, the song metadata object, and gzip only
// when it makes the body smaller. Every body must parse as JSON.
#include "admin/viewReportTestKit.h"

#include "foundation/gunzipForTests.h"
#include "pages/pageReply.h"
#include "service/cannedReplies.h"
#include "service/textHelpers.h"
#include "testKit/jsonChecker.h"

#include <gtest/gtest.h>

#include <string>

using namespace viewReportTestKit;

namespace {

// Requests go through ask() to the real handler, and the answers are compared with text put
// together from the constants and helpers defined first. Where figures depend on time,
// atOneSecond() rebuilds the running streams and repeats the request until the clock has stayed on
// one second, so ages and uptimes can be written as fixed numbers. bodyOf() checks the head and
// length before it hands over the body, and documentOf() adds the parse check for plain JSON. A
// request made with ask() alone sees only the streams that an earlier atOneSecond() in the same
// test started.
const std::string head = "HTTP/1.1 200 OK\r\nContent-Type:application/json;charset=utf-8\r\n";

std::string version() {
    return "\"version\":\"" + escapeJSON(pages::statsVersionText()).toStdString() + "\"";
}

const std::string summaryOne =
    "\"currentlisteners\":2,\"peaklisteners\":2,\"maxlisteners\":32,\"uniquelisteners\":2,\"averagetime\":20,"
    "\"servergenre\":\"Rock\",\"serverurl\":\"http:\\/\\/radio.example.org\\/\",\"servertitle\":\"Rock & "
    "<Roll>\\u0001 FM\",\"songtitle\":\"A & B "
    "<x>\\u0001\",\"nexttitle\":\"Next\",\"kvl\":\"kvl1\",\"dj\":\"DJ "
    "One\",\"streamhits\":2,\"streamstatus\":1,\"backupstatus\":0,\"streamsource\":\"10.0.0.5\","
    "\"streampath\":\"\\/\",\"streamuptime\":100,\"bitrate\":\"128\",\"content\":\"audio\\/mpeg\",";
// The uid is stored unsigned but shown as signed 32 bits: 4000000000 - 4294967296 = -294967296.
// The type is the kind in decimal, so 0x21 becomes 33. All values here are quoted, unlike the
// counts of the summary.
const std::string listenersOne =
    "[{\"hostname\":\"listener.example.org\",\"useragent\":\"ExamplePlayer\\/1.0 \\\"quoted\\\"\\/x\","
    "\"connecttime\":\"30\",\"uid\":\"-294967296\",\"type\":\"33\"},{\"hostname\":\"10.0.0.8\","
    "\"useragent\":\"**EMPTY**\",\"connecttime\":\"10\",\"uid\":\"12\",\"type\":\"1\"}]";
const std::string songsOne = "[{\"playedat\":\"1700000100\",\"title\":\"A & B <x>\\u0001\"},{\"playedat\":"
                             "\"1700000000\",\"title\":\"Older\"}]";

// Text arguments are inserted as they stand, so callers pass slashes already escaped as "\\/".
// Only the id is a bare number; the limits are strings because they can hold a key name instead of
// a figure.
std::string stream(unsigned long sid, const std::string &hash, const std::string &path,
                   const std::string &relay, const std::string &backup, const std::string &maxListeners,
                   const std::string &maxBitrate, const std::string &allowRelay) {
    return "{\"id\":" + std::to_string(sid) + ",\"authhash\":\"" + hash + "\",\"path\":\"" + path +
           "\",\"relayurl\":\"" + relay + "\",\"backupurl\":\"" + backup + "\",\"maxlisteners\":\"" +
           maxListeners + "\",\"maxbitrate\":\"" + maxBitrate +
           "\",\"public\":\"default\",\"allowrelay\":\"" + allowRelay + "\",\"publicrelay\":\"1\"}";
}

// The expected length comes from the body received, so a wrong Content-Length fails here whatever
// the document is. A reply without a blank line is returned by splitReply() entirely as head and
// fails the same comparison.
std::string bodyOf(const std::string &reply, const std::string &expectedHead = head) {
    const split s = splitReply(reply);
    EXPECT_EQ(s.head, expectedHead + "Content-Length:" + std::to_string(s.body.size()) + "\r\n\r\n");
    return s.body;
}
// JSONP runs as a script, as the public documents' does.
const std::string scriptHead = "HTTP/1.1 200 OK\r\nContent-Type:text/javascript;charset=utf-8\r\n";
// Uses the default JSON head, so a JSONP reply has to go through bodyOf() with scriptHead instead.
// An empty string from fault() means that the body parsed.
std::string documentOf(const std::string &reply) {
    const std::string body = bodyOf(reply);
    EXPECT_EQ(testKit::jsonChecker::fault(body), "") << body;
    return body;
}

class viewJSON : public viewReportTest {};

TEST_F(viewJSON, PagesOfTheLiveStreamAreExact) {
    time_t now = 0;
    std::string reply = atOneSecond(now, [] { return ask({{"sid", "1"}, {"mode", "viewjson"}}); });
    EXPECT_EQ(documentOf(reply), "{" + summaryOne + version() + ",\"listeners\":" + listenersOne +
                                     ",\"songs\":" + songsOne + "}");
    // Page 1 stops after the version, which must then end the object without a comma.
    reply = atOneSecond(now, [] { return ask({{"sid", "1"}, {"mode", "viewjson"}, {"page", "1"}}); });
    EXPECT_EQ(documentOf(reply), "{" + summaryOne + version() + "}");
    // Pages 3 and 4 are bare arrays with no enclosing object, unlike the same lists inside page 0.
    reply = atOneSecond(now, [] { return ask({{"sid", "1"}, {"mode", "viewjson"}, {"page", "3"}}); });
    EXPECT_EQ(documentOf(reply), listenersOne);
    reply = atOneSecond(now, [] {
        return ask({{"sid", "1"}, {"mode", "viewjson"}, {"page", "3"}, {"iponly", "1"}});
    });
    EXPECT_EQ(documentOf(reply), "[{\"hostname\":\"listener.example.org\"},{\"hostname\":\"10.0.0.8\"}]");
    reply = atOneSecond(now, [] { return ask({{"sid", "1"}, {"mode", "viewjson"}, {"page", "4"}}); });
    EXPECT_EQ(documentOf(reply), songsOne);
    // A negative page falls back to the full document of page 0.
    reply = atOneSecond(now, [] { return ask({{"sid", "1"}, {"mode", "viewjson"}, {"page", "-3"}}); });
    EXPECT_EQ(documentOf(reply), "{" + summaryOne + version() + ",\"listeners\":" + listenersOne +
                                     ",\"songs\":" + songsOne + "}");
}

TEST_F(viewJSON, RelayedStreamShowsItsOwnContactsAndLimit) {
    time_t now = 0;
    const std::string reply = atOneSecond(now, [] {
        return ask({{"sid", "2"}, {"mode", "viewjson"}, {"page", "1"}});
    });
    EXPECT_EQ(
        documentOf(reply),
        "{\"currentlisteners\":0,\"peaklisteners\":0,\"maxlisteners\":10,\"uniquelisteners\":0,"
        "\"averagetime\":0,\"servergenre\":\"\",\"serverurl\":\"\",\"servertitle\":\"\",\"songtitle\":\"\","
        "\"irc\":\"#radio\",\"pxw\":\"N\\/A\",\"streamhits\":0,\"streamstatus\":1,\"backupstatus\":0,"
        "\"streamsource\":\"http:\\/\\/up.example.org:8000\\/live\",\"streampath\":\"\\/stream\\/2\\/\","
        "\"streamuptime\":5,\"bitrate\":\"0\",\"content\":\"\"," +
            version() + "}");
}

TEST_F(viewJSON, PageTwoIsTheBareHeadEvenWithACallback) {
    const std::string reply = ask({{"sid", "1"}, {"mode", "viewjson"}, {"page", "2"}, {"callback", "cb"}});
    // The head is followed directly by the blank line, with no Content-Length, and the callback
    // does not change the content type to script.
    EXPECT_EQ(reply, head + "\r\n");
    EXPECT_EQ(reply.size(), 64u);
}

TEST_F(viewJSON, CallbacksWrapTheDocumentOrAreRefused) {
    // Stream 9 is neither configured nor running, so its listener list is an empty array, and the
    // callback adds just the name and the parentheses.
    EXPECT_EQ(
        bodyOf(ask({{"sid", "9"}, {"mode", "viewjson"}, {"page", "3"}, {"callback", "cb"}}), scriptHead),
        "cb([])");
    // Dots, dollar signs, underscores and digits are all accepted in a callback name.
    const std::string wrapped =
        bodyOf(ask({{"sid", "5"}, {"mode", "viewjson"}, {"callback", "my.$cb_1"}}), scriptHead);
    // Stops the test on a wrong prefix, because the substr() that follows relies on it:
    // "my.$cb_1(" is 9 characters and the closing parenthesis is one more, so size - 10 characters
    // are left for the parser.
    ASSERT_EQ(wrapped.rfind("my.$cb_1({", 0), 0u) << wrapped;
    EXPECT_EQ(testKit::jsonChecker::fault(wrapped.substr(9, wrapped.size() - 10)), "") << wrapped;
    // One name is refused for its length alone, since its letters are all acceptable. The string
    // must outlive the loop, which holds only a pointer into it.
    const std::string tooLong(65, 'a');
    for (const char *name : {"alert(1)//", "a b", "x<y", tooLong.c_str()})
        EXPECT_EQ(ask({{"sid", "1"}, {"mode", "viewjson"}, {"callback", name}}),
                  std::string(reply400BadRequest))
            << name;
}

TEST_F(viewJSON, StreamConfigurations) {
    time_t now = 0;
    // Moved stream 4 is not listed, so the total is 4 of the 5 configured. Stream 3 has a hash of
    // 19 characters where stream 2 has 20, and is reported as "invalid". Its limit of 64 exceeds
    // the server's 32, so the name "maxlisteners" appears, as it does for streams with no limit of
    // their own.
    const std::string reply = atOneSecond(now, [] {
        return ask({{"sid", "1"}, {"mode", "viewjson"}, {"page", "6"}});
    });
    EXPECT_EQ(documentOf(reply),
              "{\"requireconfigs\":\"0\",\"maxlisteners\":\"32\",\"maxbitrate\":\"0\",\"total\":\"4\","
              "\"streams\":[" +
                  stream(1, "empty", "\\/", "", "", "maxlisteners", "maxbitrate", "1") + "," +
                  stream(2, "abcdefghij0123456789", "\\/stream\\/2\\/",
                         "http:\\/\\/up.example.org:8000\\/live", "", "10", "maxbitrate", "1") +
                  "," +
                  stream(3, "invalid", "\\/stream\\/3\\/", "", "http:\\/\\/backup.example.org:8000\\/b",
                         "maxlisteners", "maxbitrate", "1") +
                  "," + stream(5, "empty", "\\/five", "", "", "maxlisteners", "128000", "0") + "]}");

    // The passwords must be set up again after the options are replaced, or the request could not
    // log in with "adminpw". With no streams configured the "streams" key is missing altogether,
    // not an empty array.
    globalConfig().clearAll();
    listenerTestKit::loadOptions({{"password", "srcpw"}, {"adminpassword", "adminpw"}});
    globalConfig().setupPasswords(globalConfig().getStreamConfigs(true));
    EXPECT_EQ(documentOf(ask({{"sid", "1"}, {"mode", "viewjson"}, {"page", "6"}})),
              "{\"requireconfigs\":\"0\",\"maxlisteners\":\"32\",\"maxbitrate\":\"0\",\"total\":\"0\"}");
}

struct metadataCase {
    const char *name;
    std::string document;
    std::string expected;
};
// GoogleTest finds this overload by the argument's type and prints the case name for the
// parameter.
void PrintTo(const metadataCase &c, std::ostream *os) { *os << c.name; }

class viewJSONMetadata : public viewReportTest, public ::testing::WithParamInterface<metadataCase> {};

TEST_P(viewJSONMetadata, ChildrenAndGrandchildren) {
    const metadataCase &c = GetParam();
    time_t now = 0;
    // The title is queued inside the request because every attempt registers stream 1 anew and
    // changes m_one. With 11 bytes of text per message even the shortest document is split: the 14
    // bytes of "<TIT2>x</TIT2>" travel as 11 + 3.
    const std::string reply = atOneSecond(now, [this, &c] {
        T::queueV2Title(m_one, titleMessages(c.document, 11));
        return ask({{"sid", "1"}, {"mode", "viewjson"}, {"page", "5"}});
    });
    EXPECT_EQ(documentOf(reply), c.expected);
}

// Names are lowercased, and a seq attribute is appended to the name, so title with seq 2 becomes
// "title2"; "soon" has none and keeps its name, even when repeated. The extension is an array
// because its names may repeat. A grandchild holding a further element gives an empty string, and
// text that does not parse or lacks the markers gives an empty object.
INSTANTIATE_TEST_SUITE_P(
    admin, viewJSONMetadata,
    ::testing::Values(
        metadataCase{"SplitDocument",
                     std::string(pages::xmlDeclaration) + "<metadata>\n <TIT2>A&amp;B</TIT2>\n</metadata>",
                     "{\"tit2\":\"A&B\"}"},
        metadataCase{"Extension",
                     "<metadata><TIT2>Song</TIT2><extension><title seq=\"1\">Now</title><title "
                     "seq=\"2\">Next</title></extension></metadata>",
                     "{\"tit2\":\"Song\",\"extension\":[{\"title1\":\"Now\"},{\"title2\":\"Next\"}]}"},
        metadataCase{"NestedGrandchild",
                     "<metadata><extension><title seq=\"1\"><b>x</b></title><soon>y</soon><soon>z</soon>"
                     "</extension></metadata>",
                     "{\"extension\":[{\"title1\":\"\"},{\"soon\":\"y\"},{\"soon\":\"z\"}]}"},
        metadataCase{"NotXML", "<metadata>a < b</metadata>", "{}"},
        metadataCase{"NoMarkers", "<TIT2>x</TIT2>", "{}"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(viewJSON, GzipOnlyWhenSmaller) {
    time_t now = 0;
    std::string reply = atOneSecond(now, [] { return ask({{"sid", "1"}, {"mode", "viewjson"}}, 1); });
    // The length in the head is that of the compressed bytes, so the body is unpacked before it is
    // compared.
    const split s = splitReply(reply);
    EXPECT_EQ(s.head,
              head + "Content-Encoding:gzip\r\nContent-Length:" + std::to_string(s.body.size()) + "\r\n\r\n");
    EXPECT_EQ(gunzipForTests::gunzip(s.body).value_or("(bad gzip)"), "{" + summaryOne + version() +
                                                                         ",\"listeners\":" + listenersOne +
                                                                         ",\"songs\":" + songsOne + "}");

    // Gzip is accepted here too, but its framing alone is longer than the two bytes of "[]", so
    // the reply stays plain.
    EXPECT_EQ(ask({{"sid", "9"}, {"mode", "viewjson"}, {"page", "3"}}, 1),
              head + "Content-Length:2\r\n\r\n[]");
}

} // namespace
