// Admission of a request's client under the ban list, the reserved list and the reserved-only rule: which
// lists and options apply per stream, the loopback exemptions, the administrator credential (never a Referer
// or a user agent), the refusal texts, and the refused listener's 403 after its own one-second timer.
#include "listeners/protocol_HTTPStyle.h"

#include "config/config.h"
#include "foundation/base64.h"
#include "listeners/listenerTestKit.h"
#include "service/loopbackPair.h"
#include "sources/protocolTestKit.h"
#include "streams/banList.h"
#include "streams/ripList.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

using namespace protocolTestKit;
using namespace listenerTestKit;
using uniString::utf8;

// Reaches into the handler so a case can set the parsed request directly, without sending header
// lines through the socket.
class protocol_HTTPStyleAdmissionTestAccess {
public:
    // Returns a reference to the handler's own request, so what a test writes there is what the
    // admission check reads.
    static protocol_HTTPStyle::HTTPRequestInfo &request(protocol_HTTPStyle *p) { return p->m_request; }
    // Stored as given: the caller must pass the agent already in lower case.
    static void setUserAgent(protocol_HTTPStyle *p, const std::string &lowerAgent) {
        p->m_userAgent = utf8(lowerAgent);
    }
};

namespace {

using access = protocol_HTTPStyleAdmissionTestAccess;

// The refusal byte for byte: status line, one header and the blank line, with no body. Tests
// compare it with everything the peer got, so an added header would fail them.
const std::string forbidden = "HTTP/1.1 403 Service Forbidden\r\nConnection:close\r\n\r\n";

struct Ban {
    std::string address;
    unsigned long sid = 0;
    unsigned mask = 255;
};

// One row of the admission table. Rows are filled by position and stop at the last field they
// need, so the defaults serve the rest, and a new field belongs at the end or every longer row
// shifts.
struct Case {
    const char *name = "";
    std::string address = "10.0.0.5";
    std::string hostName{}; // empty: the address
    std::vector<std::pair<std::string, std::string>> options{};
    std::vector<Ban> bans{};
    std::vector<std::pair<std::string, unsigned long>> rips{};
    // 1 asks as a listener, where a refusal is logged; 0 asks as a page check, which is refused
    // without a log line. The style sheet rows use 1 and still expect silence.
    int listenerFlag = 1;
    bool allowed = false;
    std::string log{}; // "TYPE text", or empty for no line
    // Takes part in the decision: with flag 1, an administrator credential admits a banned address
    // for /index.css but not for /stream.
    std::string url = "/stream";
    std::vector<std::pair<std::string, std::string>> query{};
    std::vector<std::pair<std::string, std::string>> headers{};
    std::string userAgent{};
};

// Must stay above the table, which copies it: objects in one source file are initialized in the
// order they are defined.
const std::string basicSecret = "Basic " + base64::encode(utf8("admin:secret")).toStdString();

const Case cases[] = {
    {"CleanAddressPasses", "10.0.0.5", "", {}, {}, {}, 1, true},
    {"BannedListenerIsRefusedAndLogged",
     "10.0.0.5",
     "",
     {},
     {{"10.0.0.5", 0}},
     {},
     1,
     false,
     "INFO [10.0.0.5 sid=2] IP in banned list - disconnecting."},
    {"BannedMaskCoversTheAddress",
     "10.0.0.77",
     "",
     {},
     {{"10.0.0.64", 0, 192}},
     {},
     1,
     false,
     "INFO [10.0.0.77 sid=2] IP in banned list - disconnecting."},
    {"BannedPageCheckIsSilent", "10.0.0.5", "", {}, {{"10.0.0.5", 0}}, {}, 0, false},
    {"BannedButReservedPasses", "10.0.0.5", "", {}, {{"10.0.0.5", 0}}, {{"10.0.0.5", 0}}, 1, true},
    {"BannedLoopbackPasses", "127.0.0.1", "", {}, {{"127.0.0.1", 0}}, {}, 1, true},
    {"RipOnlyPassesLocalHost", "127.0.0.1", "", {{"riponly", "1"}}, {}, {}, 1, true},
    {"RipOnlyPassesSecondLocalHost", "127.0.1.1", "", {{"riponly", "1"}}, {}, {}, 1, true},
    {"RipOnlyRefusesOtherLoopback",
     "127.0.0.2",
     "",
     {{"riponly", "1"}},
     {},
     {},
     1,
     false,
     "WARN [127.0.0.2 sid=2] IP not in reserved list - disconnecting."},
    {"RipOnlyAndBannedGivesTheReservedText",
     "10.0.0.5",
     "",
     {{"riponly", "1"}},
     {{"10.0.0.5", 0}},
     {},
     1,
     false,
     "WARN [10.0.0.5 sid=2] IP not in reserved list - disconnecting."},
    {"RipOnlyPageCheckIsSilent", "10.0.0.5", "", {{"riponly", "1"}}, {}, {}, 0, false},
    {"RipOnlyReservedPasses", "10.0.0.5", "", {{"riponly", "1"}}, {}, {{"10.0.0.5", 0}}, 1, true},
    {"OwnBanFileReplacesTheGlobalList",
     "10.0.0.5",
     "",
     {{"streambanfile_2", "s2.ban"}},
     {{"10.0.0.5", 0}},
     {},
     1,
     true},
    {"OwnBanFileListRefuses",
     "10.0.0.5",
     "",
     {{"streambanfile_2", "s2.ban"}},
     {{"10.0.0.5", 2}},
     {},
     1,
     false,
     "INFO [10.0.0.5 sid=2] IP in banned list - disconnecting."},
    {"EmptyOwnBanFileKeepsTheGlobalList",
     "10.0.0.5",
     "",
     {{"streambanfile_2", ""}},
     {{"10.0.0.5", 0}},
     {},
     1,
     false,
     "INFO [10.0.0.5 sid=2] IP in banned list - disconnecting."},
    {"OtherStreamsListDoesNotApply", "10.0.0.5", "", {}, {{"10.0.0.5", 3}}, {}, 1, true},
    {"OwnRipFileReplacesTheGlobalList",
     "10.0.0.5",
     "",
     {{"riponly", "1"}, {"streamripfile_2", "s2.rip"}},
     {},
     {{"10.0.0.5", 0}},
     1,
     false,
     "WARN [10.0.0.5 sid=2] IP not in reserved list - disconnecting."},
    {"OwnRipFileListPasses",
     "10.0.0.5",
     "",
     {{"riponly", "1"}, {"streamripfile_2", "s2.rip"}},
     {},
     {{"10.0.0.5", 2}},
     1,
     true},
    {"StreamRipOnlyZeroTurnsTheRuleOff",
     "10.0.0.5",
     "",
     {{"riponly", "1"}, {"streamriponly_2", "0"}},
     {},
     {},
     1,
     true},
    {"StreamRipOnlyOfAnotherStreamDoesNotApply", "10.0.0.5", "", {{"streamriponly_3", "1"}}, {}, {}, 1, true},
    {"StreamRipOnlyOwnValueApplies",
     "10.0.0.5",
     "",
     {{"streamriponly_2", "1"}},
     {},
     {},
     1,
     false,
     "WARN [10.0.0.5 sid=2] IP not in reserved list - disconnecting."},
    // A Referer proves nothing; a verified administrator credential does, for page checks only.
    {"AdminRefererAloneGrantsNothing",
     "10.0.0.5",
     "",
     {{"adminpassword", "secret"}},
     {{"10.0.0.5", 0}},
     {},
     0,
     false,
     "",
     "/index.html",
     {},
     {{"referer", "http://h/admin.cgi?sid=2"}}},
    {"AdminPassGrantsAPageCheck",
     "10.0.0.5",
     "",
     {{"adminpassword", "secret"}},
     {{"10.0.0.5", 0}},
     {},
     0,
     true,
     "",
     "/index.html",
     {{"pass", "admin:secret"}}},
    {"AdminBasicCredentialGrantsAPageCheck",
     "10.0.0.5",
     "",
     {{"adminpassword", "secret"}},
     {{"10.0.0.5", 0}},
     {},
     0,
     true,
     "",
     "/index.html",
     {},
     {{"authorization", basicSecret}}},
    {"WrongPassGrantsNothing",
     "10.0.0.5",
     "",
     {{"adminpassword", "secret"}},
     {{"10.0.0.5", 0}},
     {},
     0,
     false,
     "",
     "/index.html",
     {{"pass", "secret2"}}},
    {"SourcePasswordIsNoAdminCredential",
     "10.0.0.5",
     "",
     {{"password", "src"}, {"adminpassword", "secret"}},
     {{"10.0.0.5", 0}},
     {},
     0,
     false,
     "",
     "/index.html",
     {{"pass", "src"}}},
    {"GlobalAdminPasswordOpensAStreamWithItsOwn",
     "10.0.0.5",
     "",
     {{"adminpassword", "secret"}, {"streamadminpassword_2", "own"}},
     {{"10.0.0.5", 0}},
     {},
     0,
     true,
     "",
     "/index.html",
     {{"pass", "secret"}}},
    {"StreamAdminPasswordGrants",
     "10.0.0.5",
     "",
     {{"adminpassword", "secret"}, {"streamadminpassword_2", "own"}},
     {{"10.0.0.5", 0}},
     {},
     0,
     true,
     "",
     "/index.html",
     {{"pass", "own"}}},
    {"EmptyAdminPasswordMatchesNothing",
     "10.0.0.5",
     "",
     {},
     {{"10.0.0.5", 0}},
     {},
     0,
     false,
     "",
     "/index.html",
     {{"pass", ""}},
     {{"authorization", "Basic YWRtaW46"}}},
    {"StyleSheetFollowsTheCredentialSilently",
     "10.0.0.5",
     "",
     {{"adminpassword", "secret"}},
     {{"10.0.0.5", 0}},
     {},
     1,
     true,
     "",
     "/index.css",
     {{"pass", "secret"}}},
    {"StyleSheetWithoutCredentialIsRefusedSilently",
     "10.0.0.5",
     "",
     {{"adminpassword", "secret"}},
     {{"10.0.0.5", 0}},
     {},
     1,
     false,
     "",
     "/index.css",
     {},
     {{"referer", "/admin.cgi?sid=2"}}},
    {"CredentialDoesNotAdmitABannedListener",
     "10.0.0.5",
     "",
     {{"adminpassword", "secret"}},
     {{"10.0.0.5", 0}},
     {},
     1,
     false,
     "INFO [10.0.0.5 sid=2] IP in banned list - disconnecting.",
     "/stream",
     {{"pass", "secret"}}},
    // The product's own tools pass the lists like everyone else.
    {"BannedOfficialAgentIsRefused",
     "10.0.0.5",
     "",
     {},
     {{"10.0.0.5", 0}},
     {},
     1,
     false,
     "INFO [10.0.0.5 sid=2] IP in banned list - disconnecting.",
     "/stream",
     {},
     {},
     "quorvane metadata puller"},
    {"RipOnlyOfficialAgentIsRefused",
     "10.0.0.5",
     "",
     {{"riponly", "1"}},
     {},
     {},
     1,
     false,
     "WARN [10.0.0.5 sid=2] IP not in reserved list - disconnecting.",
     "/stream",
     {},
     {},
     "quorvane directory tester"},
    {"HostFormWithNameLookups",
     "10.0.0.5",
     "client.example",
     {{"namelookups", "1"}},
     {{"10.0.0.5", 0}},
     {},
     1,
     false,
     "INFO [client.example (10.0.0.5) sid=2] Host in banned list - disconnecting."},
    {"HostFormOfTheReservedText",
     "10.0.0.5",
     "client.example",
     {{"namelookups", "1"}, {"riponly", "1"}},
     {},
     {},
     1,
     false,
     "WARN [client.example (10.0.0.5) sid=2] Host not in reserved list - disconnecting."},
    {"AddressFormWithoutNameLookups",
     "10.0.0.5",
     "client.example",
     {},
     {{"10.0.0.5", 0}},
     {},
     1,
     false,
     "INFO [10.0.0.5 sid=2] IP in banned list - disconnecting."},
};

// GoogleTest finds this by argument type and prints the row's name in failure messages instead of
// its raw bytes.
void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

// The lists are shared by the whole process, so entries would carry over into the next test. The
// sids here are the ones the tests use; a row with another sid needs it added.
void clearLists() {
    for (unsigned long sid : {0ul, 2ul, 3ul}) {
        banListInstance.remove(utf8(), 255, sid, true);
        ripListInstance.remove(utf8(), sid, true);
    }
}

class AdmissionTest : public ::testing::Test {
protected:
    // Clears beforehand as well, in case other tests in the same process left entries.
    void SetUp() override { clearLists(); }
    // Options loaded for a row live in the global configuration and have to go too, or a riponly
    // from one row would refuse clients in the next.
    void TearDown() override {
        clearLists();
        globalConfig().clearAll();
    }

    // Hands the near end of the pair to a new handler. Call it once per test: afterwards pair.near
    // is -1, and a second handler would get no socket.
    protocol_HTTPStyle *make(const std::string &address, const std::string &hostName) {
        auto *p =
            new protocol_HTTPStyle(pair.near, utf8(hostName.empty() ? address : hostName), utf8(address),
                                   40000, "GET /stream HTTP/1.0", microServer::ALLOW_PAGES, false);
        pair.near = -1;
        return p;
    }

    // Lives in the fixture, so the far end is still open for reading after the handler has been
    // ended in the test body.
    loopbackPair pair;
};

class AdmissionCases : public AdmissionTest, public ::testing::WithParamInterface<Case> {};

TEST_P(AdmissionCases, AnswerAndLogLine) {
    const Case &c = GetParam();
    loadOptions(c.options);
    for (const Ban &b : c.bans)
        banListInstance.add(utf8(b.address), b.mask, utf8(), b.sid);
    for (const auto &[address, sid] : c.rips)
        ripListInstance.add(utf8(address), sid, false);

    // Created after options and lists are set up, so that lines are collected for the check
    // itself.
    logCapture log;
    sliceDriver d(make(c.address, c.hostName));
    protocol_HTTPStyle *p = d.as<protocol_HTTPStyle>();
    auto &request = access::request(p);
    // make always passes a request line for /stream, so the row's own path replaces it here.
    request.url = utf8(c.url);
    for (const auto &[k, v] : c.query)
        request.queryParameters[utf8(k)] = utf8(v);
    for (const auto &[k, v] : c.headers)
        request.headers[utf8(k)] = utf8(v);
    access::setUserAgent(p, c.userAgent);

    // The empty second argument means the connection's own address is checked.
    EXPECT_EQ(p->isClientAllowed(2, utf8(), c.listenerFlag), c.allowed);
    // Stays empty for a silent row, so an unexpected log line fails the case just as a missing one
    // does.
    std::vector<std::string> expected;
    if (!c.log.empty())
        expected.push_back(c.log);
    std::vector<std::string> got;
    for (const logLine &l : log.lines())
        got.push_back(l.type + " " + l.text);
    EXPECT_EQ(got, expected);
}

// Names each test after its row, so row names must be unique and use letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Rules, AdmissionCases, ::testing::ValuesIn(cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(AdmissionTest, GivenAddressIsCheckedButExemptionsUseTheConnectionsOwn) {
    banListInstance.add(utf8("10.9.9.9"), 255, utf8(), 0);
    logCapture log;
    sliceDriver d(make("10.0.0.5", ""));
    auto *p = d.as<protocol_HTTPStyle>();
    EXPECT_TRUE(p->isClientAllowed(2, utf8(), 1));
    EXPECT_FALSE(p->isClientAllowed(2, utf8("10.9.9.9"), 1));
    EXPECT_EQ(log.texts(), std::vector<std::string>{"[10.0.0.5 sid=2] IP in banned list - disconnecting."});

    sliceDriver local(new protocol_HTTPStyle(-1, utf8("127.0.0.1"), utf8("127.0.0.1"), 1, "GET / HTTP/1.0",
                                             microServer::ALLOW_PAGES, false));
    EXPECT_TRUE(local.as<protocol_HTTPStyle>()->isClientAllowed(2, utf8("10.9.9.9"), 1));
}

// The refusal must come before sendForbiddenAndClose, because it decides the timing: one that was
// logged waits a second, a silent one answers at once.
TEST_F(AdmissionTest, LoggedRefusalSendsItsForbiddenReplyFromItsOwnTimer) {
    banListInstance.add(utf8("10.0.0.5"), 255, utf8(), 0);
    logCapture log;
    sliceDriver d(make("10.0.0.5", ""));
    auto *p = d.as<protocol_HTTPStyle>();
    ASSERT_FALSE(p->isClientAllowed(2, utf8(), 1));

    runnable::timeSliceResult r;
    p->sendForbiddenAndClose(r);
    // A timer of one second and no socket: the worker goes on with its other connections meanwhile.
    EXPECT_TRUE(r.writeSockets.empty());
    EXPECT_TRUE(r.readSockets.empty());
    // Seconds and microseconds are added up, so the test does not depend on how the second is
    // split between the two fields.
    EXPECT_EQ(r.timeoutSeconds * 1000000L + r.timeoutMicroseconds, 1000000L);
    // A slice run before the second is over must send nothing and wait for the rest of the time.
    ASSERT_TRUE(d.step());
    EXPECT_TRUE(d.last.writeSockets.empty());
    EXPECT_GT(d.last.timeoutSeconds * 1000000L + d.last.timeoutMicroseconds, 0);
    // Leaves one microsecond above the full second for rounding.
    EXPECT_LE(d.last.timeoutSeconds * 1000000L + d.last.timeoutMicroseconds, 1000001L);

    d.runToEnd();
    EXPECT_FALSE(d.failed) << d.error;
    // The handler has to be gone first: readAll blocks until the other end closes.
    d.end();
    EXPECT_EQ(readAll(pair.far), forbidden);
}

// The same ban asked with flag 0: no log line is due, so the first slice already waits for the
// socket to become writable instead of for a timer.
TEST_F(AdmissionTest, SilentRefusalSendsItsForbiddenReplyAtOnce) {
    banListInstance.add(utf8("10.0.0.5"), 255, utf8(), 0);
    sliceDriver d(make("10.0.0.5", ""));
    auto *p = d.as<protocol_HTTPStyle>();
    ASSERT_FALSE(p->isClientAllowed(2, utf8(), 0));
    runnable::timeSliceResult r;
    p->sendForbiddenAndClose(r);
    EXPECT_EQ(r.writeSockets.size(), 1u);
    d.runToEnd();
    d.end();
    EXPECT_EQ(readAll(pair.far), forbidden);
}

} // namespace
