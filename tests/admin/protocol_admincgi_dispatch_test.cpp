// The mode table as the global administrator sees it: which handler runs with which arguments, the stream
// settled from sid, sp or the one live stream, the redirects of stream modes without a stream, the parameter
// errors (back to the list page, or "Invalid resource"), fall-through to the default page, and unknown modes.
#include "admin/adminTestKit.h"
#include "streams/streamTestFixture.h"

#include <gtest/gtest.h>

using namespace adminTestKit;

namespace {

// Sends one request per table row to a handler whose actions are recorded, and reduces each reply
// to a single string that the row can state in full. A row goes from modeCases through
// RunsTheModesHandler, which adds the global administrator's password, to serve() and then
// summary(), whose result is a call with its arguments, a redirect or a raw reply. The last two
// tests use the same path for the values of a flag and for a stream's own password. The stream
// fixture has to be set up before the passwords are loaded.
class admincgiModes : public streamTestFixture {
protected:
    void SetUp() override {
        streamTestFixture::SetUp();
        loadPasswords();
    }
};

// Shared by summary() and the expectations, so both sides write a redirect in the same form.
std::string redirectTo(const std::string &target) { return "302 " + target; }

// A recorded call, "302 <Location>" for a redirect, or the whole reply.
std::string summary(const std::string &reply) {
    // rfind with position 0 is a prefix test that does not search the rest of the reply.
    if (reply.rfind("HTTP/1.1 302 Found\r\n", 0) == 0) {
        const std::size_t at = reply.find("Location:");
        // The 9 is the length of "Location:", after which the target follows without a blank:
        // "Location:/index.html" becomes "302 /index.html".
        return redirectTo(reply.substr(at + 9, reply.find("\r\n", at) - at - 9));
    }
    return outcome(reply);
}

// Compared as a whole reply: a status 200 under HTTP/1.0, without a Content-Length, even though it
// reports an error.
const std::string invalidResource = "HTTP/1.0 200 OK\r\nContent-Type:text/html;charset=utf-8\r\n\r\n"
                                    "<html><head><title>Quorvane Server</title></head><body>Invalid resource"
                                    "</body></html>";

// The name becomes part of the test's name, so it must be unique and made of letters, digits or
// underscores. The method comes last with a default, so that only a row sending something other
// than GET has to give it.
struct modeCase {
    const char *name;
    pairs query;
    pairs headers;
    std::string expected;
    std::string method = "GET";
};

// A Referer from the ban list page. The expected redirects keep its part from admin.cgi on and
// drop scheme, host and port, so the browser returns to /admin.cgi?sid=2&mode=viewban.
const std::string fromBanList = "http://h.example.org:8000/admin.cgi?sid=2&mode=viewban";

// Numbers are pinned at their edges. A sid of -1 wraps to 4294967295, while ban masks clamp:
// 4294967296 becomes 2147483647 and -4294967296 becomes -2147483648. A missing banmsk means 255,
// but an empty one means 0. A refresh flag gives the summary page 5 and the listeners page 1. Each
// expected string is compared exactly, so a changed argument order or quoting in the recorder
// changes the rows as well.
const modeCase modeCases[] = {
    // The default page and the stream.
    {"NoModeNoStream", {}, {}, "sendServerSummaryPage(0)"},
    {"SidZeroIsNoStream", {{"sid", "0"}, {"refresh", "yes"}}, {}, "sendServerSummaryPage(5)"},
    {"NoModeWithStream", {{"sid", "2"}, {"refresh", "1"}}, {}, "sendListenersPage(2,1)"},
    {"UnknownMode", {{"sid", "2"}, {"mode", "nosuchmode"}}, {}, "sendListenersPage(2,0)"},
    {"ModeIsCaseSensitive", {{"sid", "2"}, {"mode", "KICKSRC"}}, {}, "sendListenersPage(2,0)"},
    {"SidIs32Bit", {{"sid", "-1"}}, {}, "sendListenersPage(4294967295,0)"},
    {"StreamPathGetsItsSlash", {{"sp", "two"}}, {}, "sendListenersPage(2,0)"},
    // Redirects of the stream modes without a stream.
    {"KickSourceWithoutStream", {{"mode", "kicksrc"}}, {}, redirectTo("/index.html")},
    {"HistoryWithoutStream", {{"mode", "history"}}, {}, redirectTo("/index.html")},
    {"RegisterWithoutStream", {{"mode", "register"}}, {}, redirectTo("/admin.cgi")},
    {"ViewlogWithoutServerFlag", {{"mode", "viewlog"}, {"server", "no"}}, {}, redirectTo("/index.html")},
    // Handlers and what they are given.
    {"KickSource",
     {{"sid", "2"}, {"mode", "kicksrc"}},
     {{"referer", "http://h/x/admin.cgi?sid=2"}},
     "kickSource(2,'admin.cgi?sid=2')"},
    {"RefererTailFromTheLastAdminCgi",
     {{"sid", "2"}, {"mode", "kicksrc"}},
     {{"referer", "http://h/admin.cgi?x=admin.cgi?sid=0"}},
     "kickSource(2,'admin.cgi?sid=0')"},
    {"KickListeners",
     {{"sid", "2"}, {"mode", "kickdst"}, {"kickdst", "4,5"}},
     {},
     "kickListeners(2,'','4,5')"},
    {"BanWithoutMaskIs255",
     {{"sid", "2"}, {"mode", "bandst"}, {"bandst", "10.1.2.3"}},
     {},
     "addBan(2,'10.1.2.3',255,'')"},
    {"BanIP",
     {{"sid", "2"},
      {"mode", "banip"},
      {"ip1", "10"},
      {"ip2", "1"},
      {"ip3", "2"},
      {"ip4", "0"},
      {"banmsk", "24"}},
     {},
     "addBan(2,'10.1.2.0',24,'')"},
    {"BanMasksClampTo32Bits",
     {{"sid", "2"}, {"mode", "bandst"}, {"bandst", "10.1.2.3"}, {"banmsk", "4294967296"}},
     {},
     "addBan(2,'10.1.2.3',2147483647,'')"},
    {"BanMaskEmptyIsZero",
     {{"sid", "2"}, {"mode", "bandst"}, {"bandst", "10.1.2.3"}, {"banmsk", ""}},
     {},
     "addBan(2,'10.1.2.3',0,'')"},
    {"UnbanMaskBelow32Bits",
     {{"sid", "2"}, {"mode", "unbandst"}, {"bandst", "10.1.2.3"}, {"banmsk", "-4294967296"}},
     {},
     "removeBan(2,'10.1.2.3',-2147483648,'')"},
    {"Unban",
     {{"sid", "2"}, {"mode", "unbandst"}, {"bandst", "10.1.2.3"}, {"banmsk", "255"}},
     {},
     "removeBan(2,'10.1.2.3',255,'')"},
    {"ReserveByHost",
     {{"sid", "2"}, {"mode", "ripip"}, {"host", "h.example.org"}, {"ripdstraw", "1"}},
     {},
     "addReserved(2,'h.example.org','1','')"},
    {"Unreserve",
     {{"sid", "2"}, {"mode", "unripdst"}, {"ripdst", "10.1.2.3"}},
     {},
     "removeReserved(2,'10.1.2.3','','')"},
    {"ViewJSON",
     {{"sid", "2"}, {"mode", "viewjson"}, {"page", "3"}, {"iponly", "1"}, {"callback", "cb"}},
     {},
     "sendViewJSON(2,3,1,'cb')"},
    {"Reload", {{"mode", "reload"}, {"force", "1"}}, {}, "reloadAction(true)"},
    {"Rotate", {{"mode", "rotate"}, {"files", "w3c"}}, {}, "rotateAction('w3c')"},
    {"ServerLog",
     {{"mode", "viewlog"}, {"server", "1"}, {"viewlog", "save"}},
     {},
     "viewLog(1,false,true,true)"},
    {"StreamLogTail",
     {{"sid", "2"}, {"mode", "viewlog"}, {"viewlog", "tail"}},
     {},
     "viewLog(2,true,false,false)"},
    {"PlayingArtwork", {{"sid", "2"}, {"mode", "art"}, {"art", "playing"}}, {}, "sendArtwork(2,true)"},
    {"StreamArtwork", {{"sid", "2"}, {"mode", "art"}}, {}, "sendArtwork(2,false)"},
    {"BandwidthJSON",
     {{"mode", "bandwidth"}, {"type", "json"}, {"callback", "cb"}},
     {},
     "sendBandwidthJSON('cb')"},
    {"BandwidthPage", {{"mode", "bandwidth"}, {"refresh", "10"}}, {}, "sendBandwidthPage(1,10)"},
    {"YPStatusXML", {{"mode", "ypstatus"}}, {}, "sendYPStatusXML()"},
    {"SourcesHost",
     {{"mode", "sources"}},
     {{"host", "h.example.org:8000"}},
     "sendSourcesPage('h.example.org')"},
    {"AuthhashPost", {{"sid", "2"}, {"mode", "createauthhash"}}, {}, "authHashRequest(2)", "POST"},
    {"RegisterClear",
     {{"sid", "2"}, {"mode", "register"}, {"register", "clear"}},
     {},
     "registerAuthHash(2,'clear')"},
    // Parameter errors come before the stream test.
    {"BanIPPartsMissingFromBanList",
     {{"sid", "2"}, {"mode", "banip"}, {"ip1", "10"}},
     {{"referer", fromBanList}},
     redirectTo("/admin.cgi?sid=2&mode=viewban")},
    {"BanIPPartsMissingElsewhere", {{"sid", "2"}, {"mode", "banip"}, {"ip1", "10"}}, {}, invalidResource},
    {"UnbanWithoutStreamFromBanList",
     {{"mode", "unbandst"}},
     {{"referer", "http://h/x/admin.cgi?sid=1&mode=viewban"}},
     redirectTo("/admin.cgi?sid=1&mode=viewban")},
    {"UnreserveFromReservedList",
     {{"sid", "2"}, {"mode", "unripdst"}},
     {{"referer", "http://h/x/admin.cgi?sid=2&mode=viewrip"}},
     redirectTo("/admin.cgi?sid=2&mode=viewrip")},
    {"ReserveFromTheBanListIsInvalid",
     {{"sid", "2"}, {"mode", "ripip"}},
     {{"referer", fromBanList}},
     invalidResource},
    // Empty arguments and GET authhash requests fall through to the default page.
    {"EmptyKickList", {{"sid", "2"}, {"mode", "kickdst"}}, {}, "sendListenersPage(2,0)"},
    {"EmptyKickListNoStream", {{"mode", "kickdst"}, {"kickdst", ""}}, {}, "sendServerSummaryPage(0)"},
    {"EmptyBanAddress", {{"sid", "2"}, {"mode", "bandst"}, {"bandst", ""}}, {}, "sendListenersPage(2,0)"},
    {"EmptyReserveAddress", {{"sid", "2"}, {"mode", "ripdst"}}, {}, "sendListenersPage(2,0)"},
    {"AuthhashGet", {{"sid", "2"}, {"mode", "updateauthhash"}}, {}, "sendListenersPage(2,0)"},
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in a failure
// instead of the bytes of the struct.
void PrintTo(const modeCase &c, std::ostream *os) { *os << c.name; }

// Joins the fixture with the row as parameter, so each row runs as a test of its own with a fresh
// SetUp.
class admincgiModeTable : public admincgiModes, public ::testing::WithParamInterface<modeCase> {};

TEST_P(admincgiModeTable, RunsTheModesHandler) {
    const modeCase &c = GetParam();
    // The row is const and shared, so the password goes onto a copy. It is added here once, which
    // keeps it out of the table.
    pairs query = c.query;
    query.push_back({"pass", "adminpw"});
    request r{query, c.headers, c.method};
    // One comparison covers all three kinds of result, because summary() turns each of them into a
    // string.
    EXPECT_EQ(summary(serve(r)), c.expected);
}

// Names each test after its row instead of its index, so a failing mode can be read from the
// test's name and run alone by a filter.
INSTANTIATE_TEST_SUITE_P(Cases, admincgiModeTable, ::testing::ValuesIn(modeCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(admincgiModes, FlagValues) {
    struct flagCase {
        std::string value;
        int waiting;
    };
    // Empty, f, False, n, No and 0 are off; the other values here, even a meaningless x, are on.
    // The mixed capitals show that case does not count for these words, unlike for the mode names.
    const flagCase cases[] = {{"", 0},  {"f", 0}, {"False", 0}, {"n", 0},   {"No", 0},
                              {"0", 0}, {"1", 1}, {"true", 1},  {"yes", 1}, {"x", 1}};
    // The listeners page is used because it passes the flag on as its second argument: refresh=No
    // gives sendListenersPage(2,0) and refresh=x gives sendListenersPage(2,1).
    for (const flagCase &c : cases)
        EXPECT_EQ(outcome(serve({{{"sid", "2"}, {"refresh", c.value}, {"pass", "adminpw"}}})),
                  "sendListenersPage(2," + std::to_string(c.waiting) + ")")
            << c.value;
}

TEST_F(admincgiModes, OneLiveStreamGivesItsCredentialsButNoStream) {
    // The only live stream in this test, which is what lets a request without a sid be checked
    // against stream 2's password.
    streamDataTestAccess::registerStream(2);
    // Stream 2's admin password now counts, yet the request still names no stream.
    EXPECT_EQ(summary(serve({{{"mode", "kicksrc"}, {"pass", "s2admin"}}})), redirectTo("/index.html"));
    // Without a mode the request would be for the server's summary page, and there the stream's
    // password is refused. The redirect above, in contrast, shows a login that was accepted.
    EXPECT_EQ(serve({{{"pass", "s2admin"}}}), unauthorized);
}

} // namespace
