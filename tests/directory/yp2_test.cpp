// The directory client's records and queries without a directory: a new listing record and its log text,
// the station details by listing state with the listing's own last answer, listing keys, the traffic estimate
// of a request and the size of a reply, the authhash form check and what every query gives without a client.
#include "yp2TestKit.h"

#include "foundation/bandWidth.h"
#include "service/serverInfo.h"

#include <climits>

using namespace webClientTestKit;
using uniString::utf8;

namespace {

class yp2Test : public webClientTest {};

TEST_F(yp2Test, NewListingRecordHasItsDefaultsAndLogText) {
    globalConfig().setOption("ypreportinterval", "120");
    yp2 client;
    yp2::yp2_server_state &e = yp2TestAccess::entry(client, 7);
    EXPECT_EQ(&yp2TestAccess::entry(client, 7), &e);
    EXPECT_EQ(yp2TestAccess::entries(client), 1u);
    EXPECT_EQ(e.state, yp2::addNone);
    EXPECT_EQ(e.addCount, 0);
    EXPECT_EQ(e.key, 0u);
    EXPECT_EQ(e.streamId, 1u);
    EXPECT_EQ(e.lastAddTime, 0);
    EXPECT_EQ(e.request.port, 80);
    EXPECT_EQ(plain(e.request.path), "/");
    EXPECT_EQ(e.request.method, webClient::GET);
    EXPECT_EQ(e.stationInfo.updateFrequency, 120);
    EXPECT_TRUE(e.stationInfo.backupServers.empty());
    EXPECT_EQ(plain(e.logString()), "key=0 state=0 serverId= title= genre=");

    e.key = 3;
    e.state = yp2::addListed;
    e.serverId = "17";
    e.stationInfo.name = "A";
    e.stationInfo.genre = "B";
    EXPECT_EQ(plain(e.logString()), "key=3 state=2 serverId=17 title=A genre=B");
    EXPECT_EQ(stringUtil::tos(yp2::addUpdateFailed), "5");
    EXPECT_EQ(plain(yp2::keyText(4294967295u)), "key=4294967295");

    globalConfig().clearAll();
    EXPECT_EQ(yp2::stationInfo().updateFrequency, 300);
}

TEST_F(yp2Test, StationInfoFollowsTheListingStateAndItsOwnLastAnswer) {
    struct Case {
        const char *what;
        bool entry;
        yp2::addState_t state;
        bool failed; // the listing's own last request failed in transport
        int code;    // the listing's own last code
        int directoryStatus;
        bool copied;
    };
    const Case cases[] = {
        {"no entry", false, yp2::addNone, false, 0, 0, false},
        {"pending, no answer yet", true, yp2::addPending, false, 0, 0, false},
        {"pending after a failure", true, yp2::addPending, true, -1, 1, false},
        {"pending after a 505", true, yp2::addPending, false, 505, 1, false},
        {"listed", true, yp2::addListed, false, 200, 0, true},
        {"listed, last code 505", true, yp2::addListed, false, 505, 1, true},
        {"listed after a failure", true, yp2::addListed, true, -1, 1, true},
        {"add failed", true, yp2::addFailed, false, 470, 0, false},
        {"remove pending", true, yp2::addRemovePending, false, 200, 0, false},
        {"update refused with 505", true, yp2::addUpdateFailed, false, 505, 2, true},
        {"update failed after a failure", true, yp2::addUpdateFailed, true, -1, 2, true},
    };
    for (const Case &c : cases) {
        // Whatever the whole client saw last (another stream's failure or refusal), the listing's own
        // answer decides.
        for (const auto &[clientFailed, clientCode] :
             {std::pair<bool, int>{false, 200}, {true, -1}, {false, 505}}) {
            yp2 client;
            if (c.entry) {
                yp2::yp2_server_state &e = yp2TestAccess::entry(client, 5);
                e.state = c.state;
                e.lastRequestFailed = c.failed;
                e.lastCode = c.code;
                e.stationInfo.name = "Example FM";
                e.stationInfo.backupServers = {"b1.example.org", "b2.example.org"};
            }
            yp2TestAccess::setStatus(client, clientFailed, clientCode);
            yp2::stationInfo out;
            out.name = "untouched";
            int status = -7, code = -7;
            EXPECT_EQ(yp2::getStationInfo(5, out, status, code), c.entry ? c.state : yp2::addNone) << c.what;
            EXPECT_EQ(status, c.directoryStatus) << c.what << " client code " << clientCode;
            EXPECT_EQ(code, c.code) << c.what << " client code " << clientCode;
            EXPECT_EQ(plain(out.name), c.copied ? "Example FM" : "untouched") << c.what;
            EXPECT_EQ(out.backupServers.size(), c.copied ? 2u : 0u) << c.what;
        }
    }
}

TEST_F(yp2Test, StationAndServerIdsReadTheirLeadingNumber) {
    struct Case {
        const char *text;
        int value;
    };
    const Case cases[] = {{"123", 123}, {"123abc", 123}, {"", 0}, {"x1", 0}};
    yp2 client;
    for (const Case &c : cases) {
        yp2::yp2_server_state &e = yp2TestAccess::entry(client, 9);
        e.stnId = c.text;
        e.serverId = c.text;
        EXPECT_EQ(yp2::getStnId(9), c.value) << c.text;
        EXPECT_EQ(yp2::getServerId(9), c.value) << c.text;
    }
    EXPECT_EQ(yp2::getStnId(10), 0);
    EXPECT_EQ(yp2::getServerId(10), 0);
}

TEST_F(yp2Test, ListingKeysStartAtOneAndSkipZeroWhenTheyWrap) {
    struct Case {
        uint32_t next, key, after;
    };
    const Case cases[] = {{1, 1, 2}, {41, 41, 42}, {UINT32_MAX, UINT32_MAX, 1}, {0, 1, 2}};
    for (const Case &c : cases) {
        uint32_t next = c.next;
        EXPECT_EQ(yp2::takeListingKey(next), c.key) << c.next;
        EXPECT_EQ(next, c.after) << c.next;
    }
}

TEST_F(yp2Test, TrafficIsCountedAsTheRequestEstimateAndTheReplySize) {
    const auto ident = static_cast<uint64_t>(serverIdent.size());
    ASSERT_GT(ident, 0u);
    webClient::request form;
    form.method = webClient::POST;
    form.host = "yp.example.org";
    form.path = "/x";
    form.queryVariables = {{"a b", "1"}, {"k", ""}, {"z", "x/y"}};
    form.forwardedFor = "10.0.0.1";
    form.keepAlive = true;
    webClient::request body;
    body.method = webClient::POST;
    body.host = "yp.example.org";
    body.content = {'a', 'b', 'c'};
    body.contentType = "text/xml";
    struct Case {
        const char *what;
        webClient::request r;
        uint64_t expected;
    };
    const Case cases[] = {
        // 64 + host + type + ident + 3, POST 1, "a%20b=1&k&z=x%2Fy" 17, forwarded 8 + 18, keep-alive 23, form
        // 48
        {"form", form, 64 + 14 + 0 + ident + 3 + 1 + 17 + 26 + 23 + 48},
        // the body counts twice; its type line 8 + 15
        {"body", body, 64 + 14 + 8 + ident + 3 + 1 + 6 + 23},
    };
    for (const Case &c : cases) {
        const uint64_t before = bandWidth::getAmount(bandWidth::YP_SENT);
        yp2TestAccess::countRequestBytes(c.r);
        EXPECT_EQ(bandWidth::getAmount(bandWidth::YP_SENT) - before, c.expected) << c.what;
    }

    webClient::response resp;
    resp.body = {'h', 'e', 'l', 'l', 'o'};
    resp.headers = {{"content-length", "5"}};
    resp.trailers = {{"x-not-counted", "1"}};
    const uint64_t before = bandWidth::getAmount(bandWidth::YP_RECV);
    yp2TestAccess::countResponseBytes(resp);
    EXPECT_EQ(bandWidth::getAmount(bandWidth::YP_RECV) - before, 5u + 14 + 1 + 2);
}

TEST_F(yp2Test, AuthhashFormIsTwentyLettersOrDigits) {
    struct Case {
        std::string text;
        bool valid;
    };
    const Case cases[] = {
        {"abcdefghijKLMNOPQR90", true},
        {"abcdefghijKLMNOPQR9", false},
        {"abcdefghijKLMNOPQR901", false},
        {"abcdefghij-LMNOPQR90", false},
        {"abcdefghij LMNOPQR90", false},
        {"", false},
        {std::string("abcdefghij\0LMNOPQR90", 20), false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(yp2::isValidAuthHash(utf8(c.text)), c.valid) << c.text;
}

TEST_F(yp2Test, WithoutAClientEveryQueryGivesItsDefault) {
    for (int round = 0; round < 2; ++round) {
        if (round == 1) {
            yp2 gone; // made and destroyed: the pointer is cleared with it
            EXPECT_EQ(yp2::requestQueueSize(), 0);
        }
        yp2::stationInfo out;
        out.name = "untouched";
        int status = -7, code = -7;
        EXPECT_EQ(yp2::getStationInfo(1, out, status, code), yp2::addNone);
        EXPECT_EQ(plain(out.name), "untouched");
        EXPECT_EQ(status, -7);
        EXPECT_EQ(code, -7);
        EXPECT_EQ(yp2::getStnId(1), 0);
        EXPECT_EQ(yp2::getServerId(1), 0);
        EXPECT_EQ(yp2::requestQueueSize(), 0);
        EXPECT_FALSE(
            yp2::runAuthHashAction("12", yp2::cmdCheckAuthhash, "/checkauthhash", {{"veld", "1"}}, {1, 2}));
        yp2::authhashResult result;
        EXPECT_FALSE(yp2::getAuthHashResult("12", {1, 2}, result, false));
        EXPECT_FALSE(yp2::runAutomaticAuthhashCreation(1, {{"veld", "1"}}));
    }
}

TEST_F(yp2Test, AuthhashRequestsNeedAnIdAndParameters) {
    yp2 client;
    const yp2::authhashOwner owner{1, 2};
    EXPECT_FALSE(yp2::runAuthHashAction("", yp2::cmdCheckAuthhash, "/checkauthhash", {{"veld", "1"}}, owner));
    EXPECT_FALSE(yp2::runAuthHashAction("3", yp2::cmdCheckAuthhash, "/checkauthhash", {}, owner));
    EXPECT_FALSE(yp2::runAutomaticAuthhashCreation(1, {}));
    EXPECT_FALSE(yp2::runAutomaticAuthhashCreation(0, {{"veld", "1"}}));
    // An id without digits names no slot (it once read as slot 0).
    EXPECT_FALSE(
        yp2::runAuthHashAction("abc", yp2::cmdRemoveAuthhash, "/removeauthhash", {{"veld", "1"}}, owner));
    EXPECT_EQ(yp2::requestQueueSize(), 0);
    yp2::authhashResult result;
    EXPECT_FALSE(yp2::getAuthHashResult("3", owner, result, false));
    EXPECT_FALSE(yp2::getAuthHashResult("", owner, result, false));
    EXPECT_FALSE(yp2::getAuthHashResult("xyz", owner, result, false));

    EXPECT_TRUE(
        yp2::runAuthHashAction("0", yp2::cmdRemoveAuthhash, "/removeauthhash", {{"veld", "1"}}, owner));
    EXPECT_EQ(yp2::requestQueueSize(), 1);
    ASSERT_TRUE(yp2::getAuthHashResult("000", owner, result, false));
    EXPECT_EQ(result.cmd, yp2::cmdRemoveAuthhash);
    EXPECT_EQ(result.replyCode, 0);
}

} // namespace
