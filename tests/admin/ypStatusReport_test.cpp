// The directory status reports as a worker serves them to the global administrator over a loopback pair:
// where built streams stand (moved, no source, private, authhash forms, waiting without a directory client),
// the rules' order over every outcome, which streams the report covers and in what order, the XML and JSON
// forms with JSONP, the refused callback and gzip.
#include "admin/adminTestKit.h"
#include "admin/ypStatusReport.h"
#include "foundation/gunzipForTests.h"
#include "service/cannedReplies.h"
#include "streams/streamDataTestAccess.h"
#include "testKit/jsonChecker.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

using namespace adminTestKit;
using T = streamDataTestAccess;
using ypStatusReport::outcome;

namespace {

// Each head constant stops just before the length digits, so withLength can finish it with the
// size of the body that arrived.
const std::string xmlHead = "HTTP/1.1 200 OK\r\nContent-Type:text/xml\r\nContent-Length:";
const std::string jsonHead =
    "HTTP/1.1 200 OK\r\nContent-Type:application/json;charset=utf-8\r\nContent-Length:";
// JSONP goes as a script.
const std::string scriptHead =
    "HTTP/1.1 200 OK\r\nContent-Type:text/javascript;charset=utf-8\r\nContent-Length:";
const std::string declaration = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\" ?>";
// Twenty letters and digits, the form the report accepts. Other cases derive from it: substr(1)
// leaves nineteen characters, and the hyphenated hash keeps the length of twenty but breaks the
// character rule.
const std::string validHash = "abcdefghij0123456789";

struct reply {
    std::string head, body;
};

// Cuts at the first blank line. The head keeps the CRLF of its last header line, which is why
// withLength ends in one too, and the body starts four bytes past the cut.
reply split(const std::string &all) {
    const std::size_t end = all.find("\r\n\r\n");
    // Without a blank line the whole text becomes the head, so a malformed reply shows up in full
    // when the head comparison fails.
    if (end == std::string::npos)
        return {all, ""};
    return {all.substr(0, end + 2), all.substr(end + 4)};
}

class ypStatus : public ::testing::Test {
protected:
    void SetUp() override { clean(); }
    void TearDown() override { clean(); }
    // The stream registry and the configuration are shared by the whole process. They are emptied
    // before and after each test, so neither an earlier suite nor a failed test can leave streams
    // or options behind.
    static void clean() {
        T::reset();
        globalConfig().clearAll();
    }
    // Loads the two global passwords first and then the extra options, without clearing what an
    // earlier call loaded. Passwords are set up last, from the stream configurations just read, so
    // an option such as streamadminpassword_1 has to come in through extra to take effect.
    static void configure(const listenerTestKit::optionList &extra = {}) {
        listenerTestKit::optionList options = {{"password", "srcpw"}, {"adminpassword", "adminpw"}};
        options.insert(options.end(), extra.begin(), extra.end());
        listenerTestKit::loadOptions(options);
        globalConfig().setupPasswords(globalConfig().getStreamConfigs(true));
    }
    // With the administrator's Basic login, or its pass= for JSONP (which counts no header).
    static reply ask(pairs query, int acceptEncoding = 0) {
        // A callback that is present but empty does not count as JSONP, so such a query still logs
        // in through the header.
        bool jsonp = false;
        for (const auto &[name, value] : query)
            jsonp = jsonp || (name == "callback" && !value.empty());
        // The mode goes in front of the caller's parameters, so a test passes only the parameters
        // it is about.
        query.insert(query.begin(), {"mode", "ypstatus"});
        if (jsonp) {
            query.emplace_back("pass", "adminpw");
            return split(serve<protocol_admincgi>({query, {}, "GET", acceptEncoding}));
        }
        return split(serve<protocol_admincgi>(
            {query, {{"authorization", basic("admin:adminpw")}}, "GET", acceptEncoding}));
    }
    // The length comes from the body that was received, so a matching head proves that
    // Content-Length agrees with the bytes sent: a body of "{}" must give "Content-Length:2". It
    // says nothing about the content, which each test compares on its own.
    static std::string withLength(const std::string &head, const std::string &body) {
        return head + std::to_string(body.size()) + "\r\n";
    }
};

// ---- where one built stream stands ----

struct streamCase {
    // Also becomes the suffix of the generated test name, so it may hold only letters, digits and
    // underscores and must be unique within the suite.
    const char *name;
    listenerTestKit::optionList options;
    // When false, no stream is registered and setup is not used; the ID is then known from the
    // options alone.
    bool live;
    std::function<void(streamData::streamInfo &)> setup;
    // Both spellings are written out and not derived from one another, so a change of case in
    // either form is caught.
    std::string xmlStatus, jsonStatus;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in failures; without
// it the struct would be dumped as raw bytes.
void PrintTo(const streamCase &c, std::ostream *os) { *os << c.name; }

class builtStream : public ypStatus, public ::testing::WithParamInterface<streamCase> {};

TEST_P(builtStream, IsReportedInBothForms) {
    const streamCase &c = GetParam();
    configure(c.options);
    if (c.live)
        T::registerStream(1, c.setup);
    // No type is given, so this also pins XML as the default form. The JSON request below reads
    // the same stream state, and only the rendering may differ.
    const reply xml = ask({});
    EXPECT_EQ(xml.head, withLength(xmlHead, xml.body));
    EXPECT_EQ(xml.body, declaration + "<QUORVANESERVER><STREAM id=\"1\"><STATUS>" + c.xmlStatus +
                            "</STATUS></STREAM></QUORVANESERVER>");
    const reply json = ask({{"type", "json"}});
    EXPECT_EQ(json.head, withLength(jsonHead, json.body));
    EXPECT_EQ(json.body, "{\"streams\":[{\"id\":1,\"status\":\"" + c.jsonStatus + "\"}]}");
}

// The hash is captured by value because the returned function runs later, when the stream is
// registered, and by then a temporary such as validHash.substr(1) is gone.
const auto publicWith = [](const std::string &hash) {
    return [hash](streamData::streamInfo &i) {
        i.streamPublic = true;
        i.authHash = utf8(hash);
    };
};

// Each case changes one fact that matters. The first moved case has a live, public stream with a
// valid hash, so only the moved URL can explain its result. The private case carries a valid hash
// to show that the public flag is looked at first. In the hash cases the stream is live and
// public, so nothing earlier in the rules can decide.
INSTANTIATE_TEST_SUITE_P(
    admin, builtStream,
    ::testing::Values(
        streamCase{"MovedWhileFedAndPublic",
                   {{"streamid_1", "1"}, {"streammovedurl_1", "http://elsewhere.example.org/"}},
                   true,
                   publicWith(validHash),
                   "MOVED",
                   "moved"},
        streamCase{"MovedWithoutAStream",
                   {{"streamid_1", "1"}, {"streammovedurl_1", "http://elsewhere.example.org/"}},
                   false,
                   {},
                   "MOVED",
                   "moved"},
        streamCase{"ConfiguredAndIdle", {{"streamid_1", "1"}}, false, {}, "NOSOURCE", "nosource"},
        streamCase{"PrivateWithAValidAuthhash",
                   {},
                   true,
                   [](streamData::streamInfo &i) { i.authHash = utf8(validHash); },
                   "PRIVATE",
                   "private"},
        streamCase{"PublicWithoutAuthhash", {}, true, publicWith(""), "EMPTY_AUTHHASH", "empty_authhash"},
        streamCase{"NineteenCharacters",
                   {},
                   true,
                   publicWith(validHash.substr(1)),
                   "INVALID_AUTHHASH",
                   "invalid_authhash"},
        streamCase{"HyphenatedAuthhash",
                   {},
                   true,
                   publicWith("abcdefghij-123456789"),
                   "INVALID_AUTHHASH",
                   "invalid_authhash"},
        // No directory client answers for the stream: it waits, it is no "error 0".
        streamCase{
            "ValidAuthhashWithoutADirectoryClient", {}, true, publicWith(validHash), "WAITING", "waiting"}),
    [](const ::testing::TestParamInfo<streamCase> &i) { return std::string(i.param.name); });

TEST_F(ypStatus, AStreamWhoseSourceLeftReadsNoSource) {
    configure();
    streamData *s = T::registerStream(1, publicWith(validHash));
    // The stream object stays registered and keeps its public flag and valid hash; only the
    // connection is gone. Being registered is therefore not enough to count as having a source.
    T::setSourceConnected(s, false);
    EXPECT_EQ(ypStatusReport::lookup(1).status, outcome::noSource);
    EXPECT_EQ(ypStatusReport::lookup(9).status, outcome::noSource); // never existed
}

// ---- the rules' order over the facts a lookup gives, every outcome ----

TEST(ypStatusRules, TheFirstRuleThatHoldsDecides) {
    // The columns from moved to code are the facts that decide receives, and expected is the
    // outcome of the first rule that applies.
    struct Case {
        const char *name;
        bool moved, connected, isPublic;
        int directoryState;
        std::string authhash;
        int code;
        ypStatusReport::outcome expected;
    };
    // Rows combine facts that would satisfy several rules, so the result shows which is tested
    // first: moved, then source, public flag, listing, hash and last the directory's code. For
    // example, state 1 with an empty hash and code 404 still gives listed, so the listing comes
    // before both hash and code. State 2 with a valid hash and 404 falls through to error. An
    // invalid hash with code -1 stays invalidAuthhash and does not become directoryNotFound.
    const Case cases[] = {
        {"moved while listed and fed", true, true, true, 1, validHash, 200, outcome::moved},
        {"no source though listed", false, false, true, 1, validHash, 200, outcome::noSource},
        {"private though listed", false, true, false, 1, validHash, 200, outcome::notPublic},
        {"listed with a bad hash and an error", false, true, true, 1, "", 404, outcome::listed},
        {"directory status 2 is not listed", false, true, true, 2, validHash, 404, outcome::error},
        {"empty hash before the code", false, true, true, 0, "", 505, outcome::emptyAuthhash},
        {"invalid hash before the code", false, true, true, 0, "x", -1, outcome::invalidAuthhash},
        {"code 200", false, true, true, 0, validHash, 200, outcome::waiting},
        {"code -1", false, true, true, 0, validHash, -1, outcome::directoryNotFound},
        {"code 505", false, true, true, 0, validHash, 505, outcome::directoryMaintenance},
        {"code 404", false, true, true, 0, validHash, 404, outcome::error},
        {"code 0: no directory client to ask yet", false, true, true, 0, validHash, 0, outcome::waiting},
    };
    for (const Case &c : cases) {
        // Fresh objects for each row keep one row's facts from leaking into the next; fields not
        // set here hold their defaults.
        streamData::streamInfo info;
        streamData::extraInfo extra;
        info.streamPublic = c.isPublic;
        info.authHash = utf8(c.authhash);
        extra.sourceConnected = c.connected;
        extra.directoryState = c.directoryState;
        extra.lastDirectoryCode = c.code;
        EXPECT_EQ(ypStatusReport::decide(c.moved, info, extra), c.expected) << c.name;
    }
}

TEST(ypStatusRules, ListedCarriesItsStationIdAndErrorItsCodeInBothForms) {
    using ypStatusReport::streamStatus;
    // The third value is a station ID for a listed stream and a code for an error. Other outcomes
    // ignore it, as the waiting stream shows: its 99 must appear in neither document. A station ID
    // of 0 is still written, and a negative code keeps its sign.
    const std::vector<streamStatus> streams = {
        {1, outcome::listed, 4711},
        {2, outcome::listed, 0},
        {3, outcome::error, 404},
        {4, outcome::error, -7},
        {5, outcome::waiting, 99},
        {6, outcome::directoryNotFound, 0},
        {7, outcome::directoryMaintenance, 0},
    };
    EXPECT_EQ(ypStatusReport::xmlDocument(streams).toStdString(),
              declaration + "<QUORVANESERVER>"
                            "<STREAM id=\"1\"><STATUS>PUBLIC</STATUS><STNID>4711</STNID></STREAM>"
                            "<STREAM id=\"2\"><STATUS>PUBLIC</STATUS><STNID>0</STNID></STREAM>"
                            "<STREAM id=\"3\"><STATUS>ERROR</STATUS><CODE>404</CODE></STREAM>"
                            "<STREAM id=\"4\"><STATUS>ERROR</STATUS><CODE>-7</CODE></STREAM>"
                            "<STREAM id=\"5\"><STATUS>WAITING</STATUS></STREAM>"
                            "<STREAM id=\"6\"><STATUS>YP_NOT_FOUND</STATUS></STREAM>"
                            "<STREAM id=\"7\"><STATUS>YP_MAINTENANCE</STATUS></STREAM>"
                            "</QUORVANESERVER>");
    // An empty callback name yields the bare object with no wrapping parentheses.
    const std::string json = ypStatusReport::jsonDocument(streams, "").toStdString();
    EXPECT_EQ(json, "{\"streams\":[{\"id\":1,\"status\":\"public\",\"stnid\":4711},"
                    "{\"id\":2,\"status\":\"public\",\"stnid\":0},"
                    "{\"id\":3,\"status\":\"error\",\"code\":404},"
                    "{\"id\":4,\"status\":\"error\",\"code\":-7},"
                    "{\"id\":5,\"status\":\"waiting\"},"
                    "{\"id\":6,\"status\":\"yp_not_found\"},"
                    "{\"id\":7,\"status\":\"yp_maintenance\"}]}");
    // The comparison above fixes the exact text; this checks separately that the text is
    // well-formed JSON, so a mistake copied into the expectation would still be noticed.
    EXPECT_EQ(testKit::jsonChecker::fault(json), "");
}

// ---- which streams, in what order, and the forms ----

TEST_F(ypStatus, CoversConfiguredAndUnconfiguredLiveStreamsOnceEachInOrder) {
    // The IDs are configured as 3 and then 1, while the report must come out ascending. Stream 1
    // is both configured and live, which would list it twice if the two sources were simply
    // joined.
    configure({{"streamid_3", "3"}, {"streamid_1", "1"}});
    T::registerStream(1, publicWith(validHash));
    T::registerStream(5); // a source on an ID no configuration names
    // The sid parameter does not narrow the report: streams 1 and 5 must appear as well.
    const reply xml = ask({{"sid", "3"}});
    EXPECT_EQ(xml.body, declaration + "<QUORVANESERVER>"
                                      "<STREAM id=\"1\"><STATUS>WAITING</STATUS></STREAM>"
                                      "<STREAM id=\"3\"><STATUS>NOSOURCE</STATUS></STREAM>"
                                      "<STREAM id=\"5\"><STATUS>PRIVATE</STATUS></STREAM>"
                                      "</QUORVANESERVER>");
    // The name uses a dot, an underscore, a dollar sign and a digit, all of which a callback may
    // contain.
    const reply json = ask({{"type", "json"}, {"callback", "watch.update_$1"}});
    EXPECT_EQ(json.head, withLength(scriptHead, json.body));
    EXPECT_EQ(json.body, "watch.update_$1({\"streams\":[{\"id\":1,\"status\":\"waiting\"},"
                         "{\"id\":3,\"status\":\"nosource\"},{\"id\":5,\"status\":\"private\"}]})");
    // Strips the wrapper. The name has 15 characters and the two parentheses make 17, so the
    // length left is that of the JSON between them. A different callback name needs a different
    // number here.
    const std::string inner = json.body.substr(json.body.find('(') + 1, json.body.size() - 17);
    EXPECT_EQ(testKit::jsonChecker::fault(inner), "") << inner;
}

TEST_F(ypStatus, WithoutStreamsTheDocumentsAreEmpty) {
    configure();
    EXPECT_EQ(ask({}).body, declaration + "<QUORVANESERVER></QUORVANESERVER>");
    const reply json = ask({{"type", "json"}});
    // With no streams the JSON form drops the "streams" key altogether, whereas the XML form keeps
    // its empty root element. A callback still wraps the empty object.
    EXPECT_EQ(json.body, "{}");
    EXPECT_EQ(testKit::jsonChecker::fault(json.body), "");
    EXPECT_EQ(ask({{"type", "json"}, {"callback", "cb"}}).body, "cb({})");
}

TEST_F(ypStatus, OnlyTheExactTypeJsonChoosesJsonAndOnlyAGoodCallbackIsWrapped) {
    configure();
    struct Case {
        pairs query;
        std::string reply;
    };
    const std::string emptyXML = declaration + "<QUORVANESERVER></QUORVANESERVER>";
    // The type is compared case-sensitively, so "JSON" falls back to XML. A callback without
    // type=json is ignored and not refused. For JSON, a name of 64 characters passes and 65 gives
    // the 400 reply. The accepted one has a body of 64 + 4 = 68 bytes, the four being "({})".
    const Case cases[] = {
        {{{"type", "JSON"}}, withLength(xmlHead, emptyXML) + "\r\n" + emptyXML},
        {{{"type", "xml"}, {"callback", "cb"}}, withLength(xmlHead, emptyXML) + "\r\n" + emptyXML},
        {{{"type", "json"}, {"callback", "alert(1)//"}}, std::string(reply400BadRequest)},
        {{{"type", "json"}, {"callback", std::string(65, 'a')}}, std::string(reply400BadRequest)},
        {{{"type", "json"}, {"callback", std::string(64, 'a')}},
         scriptHead + "68\r\n\r\n" + std::string(64, 'a') + "({})"},
    };
    // These requests bypass ask and split because whole replies are compared, the refusal
    // included. No headers are sent, so each row logs in with pass=, even those that end up as
    // XML.
    for (const Case &c : cases) {
        pairs query = c.query;
        query.insert(query.begin(), {"mode", "ypstatus"});
        query.emplace_back("pass", "adminpw");
        EXPECT_EQ(serve<protocol_admincgi>({query, {}}), c.reply) << c.query.front().second;
    }
}

TEST_F(ypStatus, GzipOnlyWhenAcceptedAndSmaller) {
    configure();
    const reply small = ask({}, 1);
    EXPECT_EQ(small.head, withLength(xmlHead, small.body)) << "a short body stays plain";

    // Forty nearly identical STREAM elements make a body that gzip can clearly shorten.
    listenerTestKit::optionList many;
    for (int sid = 1; sid <= 40; ++sid)
        many.push_back({"streamid_" + std::to_string(sid), std::to_string(sid)});
    configure(many);
    const reply plain = ask({});
    const reply packed = ask({}, 1);
    // Content-Length has to count the compressed bytes, not those of the document before packing.
    EXPECT_EQ(packed.head, "HTTP/1.1 200 OK\r\nContent-Type:text/xml\r\nContent-Encoding:gzip\r\n"
                           "Content-Length:" +
                               std::to_string(packed.body.size()) + "\r\n");
    EXPECT_LT(packed.body.size(), plain.body.size());
    // A body that cannot be unpacked turns into the placeholder text, so the test fails on the
    // comparison and does not read an empty optional.
    EXPECT_EQ(gunzipForTests::gunzip(packed.body).value_or("(bad gzip)"), plain.body);

    const reply json = ask({{"type", "json"}}, 1);
    EXPECT_TRUE(json.head.find("Content-Encoding:gzip\r\n") != std::string::npos) << json.head;
    EXPECT_EQ(testKit::jsonChecker::fault(gunzipForTests::gunzip(json.body).value_or("")), "");
}

TEST_F(ypStatus, AStreamAdministratorIsRefused) {
    configure({{"streamid_1", "1"}, {"streamadminpassword_1", "own"}});
    // The login is valid for stream 1 and the query names that stream, yet the report covers all
    // streams and so needs the global administrator. ask cannot be used here because it always
    // sends the global password.
    EXPECT_EQ(serve<protocol_admincgi>(
                  {{{"mode", "ypstatus"}, {"sid", "1"}}, {{"authorization", basic("admin:own")}}}),
              unauthorized);
}

} // namespace
