// The statistics password check: a table over the request's real parsing (the check runs inside a handler
// that has read the request), and the router with the installed writers, where only a real credential opens
// a hidden document.
#include "pages/statsAccessCheck.h"

#include "config/config.h"
#include "listeners/frontDoorTestKit.h"
#include "listeners/listenerTestKit.h"
#include "listeners/pageWriterHooks.h"
#include "pages/pageWriters.h"
#include "streams/streamDataTestAccess.h"

#include <gtest/gtest.h>

#include <string>

using uniString::utf8;

namespace {

// Base64 of "admin:src" and "admin:adm": the credential tokens of the global passwords below.
const char *const sourceToken = "YWRtaW46c3Jj";
const char *const adminToken = "YWRtaW46YWRt";
// Base64 of "admin:sa2": stream 2's own administrator.
const char *const streamAdminToken = "YWRtaW46c2Ey";

const listenerTestKit::optionList passwords = {
    {"password", "src"},        {"adminpassword", "adm"},
    {"streampassword_2", "s2"}, {"streamadminpassword_2", "sa2"},
    {"streampassword_3", ""},   {"streamadminpassword_3", ""},
};

struct checkCall {
    unsigned long sid;
    bool adminOnly;
    bool required;
};

struct checkOutcome {
    bool result = false;
    bool matched = false;
    bool fromAdminPage = false;
};

// Answers "/robots.txt" by running the check on its own request, so the check sees parsed values.
class probeHandler : public protocol_HTTPStyle {
public:
    probeHandler(int fd, const std::string &requestLine, checkCall call, checkOutcome &out)
        : protocol_HTTPStyle(fd, utf8("127.0.0.1"), utf8("127.0.0.1"), 40000, requestLine,
                             microServer::ALLOW_PAGES, false),
          m_call(call), m_out(out) {}

protected:
    void sendRobotsTxt(timeSliceResult &r) override {
        m_out.fromAdminPage = true; // must be overwritten
        m_out.matched = true;
        m_out.result = pages::checkStatsPassword(*this, m_call.sid, m_call.adminOnly, m_out.fromAdminPage,
                                                 m_call.required, m_out.matched);
        sendMessageAndClose(utf8(), r);
    }

private:
    checkCall m_call;
    checkOutcome &m_out;
};

class StatsAccessCheck : public ::testing::Test {
protected:
    void SetUp() override {
        listenerTestKit::loadOptions(passwords);
        globalConfig().setupPasswords(globalConfig().getStreamConfigs(true));
    }
    void TearDown() override {
        globalConfig().clearAll();
        globalConfig().setupPasswords({});
    }
};

// The server-wide rule: the global administrator opens every output, a stream's own admin password its
// stream's only (never a document of every stream), a source password none of them.
TEST_F(StatsAccessCheck, AcceptsExactlyTheAdministratorsOfTheOutput) {
    struct Case {
        std::string query; // after "?", URL-encoded
        std::string headers;
        checkCall call;
        bool result, matched, fromAdminPage;
    };
    const std::string basic = "Authorization: Basic ";
    const Case cases[] = {
        // An empty value matches nothing, required or not.
        {"pass=", "", {1, false, true}, false, false, false},
        {"", "", {1, false, false}, false, false, false},
        // The global administrator, for one stream and for every stream.
        {"pass=adm", "", {1, false, true}, true, true, false},
        {"pass=adm", "", {1, true, true}, true, true, false},
        {"pass=adm", "", {2, false, true}, true, true, false},
        {"pass=adm", "", {3, true, true}, true, true, false},
        {"pass=ADM", "", {1, false, true}, false, false, false},
        {"pass=adm%20", "", {1, false, true}, false, false, false},
        {"pass=" + std::string(adminToken), "", {2, true, true}, true, true, false},
        {"", basic + adminToken + "\r\n", {2, true, true}, true, true, false},
        // A source password, plain or as its token, opens none of these outputs.
        {"pass=src", "", {1, false, true}, false, false, false},
        {"pass=s2", "", {2, false, true}, false, false, false},
        {"pass=" + std::string(sourceToken), "", {1, false, true}, false, false, false},
        {"", basic + sourceToken + "\r\n", {1, false, true}, false, false, false},
        // A stream's own admin password: its stream only, never a document of every stream.
        {"pass=sa2", "", {2, false, true}, true, true, false},
        {"pass=sa2", "", {2, true, true}, false, false, false},
        {"pass=sa2", "", {1, false, true}, false, false, false},
        {"", basic + streamAdminToken + "\r\n", {2, false, true}, true, true, false},
        {"", basic + streamAdminToken + "\r\n", {2, true, true}, false, false, false},
        // Only the text after the first ':' is compared; `pass` wins over the header.
        {"pass=user:adm", "", {1, false, true}, true, true, false},
        {"pass=a:b:adm", "", {1, false, true}, false, false, false},
        {"pass=adm:", "", {1, false, true}, false, false, false},
        {"pass=wrong", basic + adminToken + "\r\n", {1, false, true}, false, false, false},
        // Not required: the match is still reported, the result is false.
        {"pass=adm", "", {1, false, false}, false, true, false},
        // The Referer only reports where the request came from.
        {"",
         "Referer: http://example.org/admin.cgi?sid=1&mode=viewxml\r\n",
         {1, false, true},
         false,
         false,
         true},
        {"pass=adm", "Referer: http://example.org/x/admin.cgi\r\n", {1, true, true}, true, true, true},
        {"", "Referer: http://example.org/ADMIN.CGI?sid=1\r\n", {1, false, true}, false, false, false},
        {"", "Referer: http://example.org/index.html?page=admin\r\n", {1, false, true}, false, false, false},
    };
    for (const Case &c : cases) {
        const std::string line = "GET /robots.txt" + (c.query.empty() ? "" : "?" + c.query) + " HTTP/1.1";
        SCOPED_TRACE(line + " " + c.headers + " sid=" + std::to_string(c.call.sid) + " adminOnly=" +
                     std::to_string(c.call.adminOnly) + " required=" + std::to_string(c.call.required));
        checkOutcome out;
        frontDoorTestKit::request(
            line, c.headers, microServer::ALLOW_PAGES, "127.0.0.1",
            [&](int fd, const std::string &l) { return new probeHandler(fd, l, c.call, out); });
        EXPECT_EQ(out.result, c.result);
        EXPECT_EQ(out.matched, c.matched);
        EXPECT_EQ(out.fromAdminPage, c.fromAdminPage);
    }
}

// The router with the real writers installed, under hidestats=stats: the hidden document opens only on a
// credential, never on an admin-page Referer. A refusal is the redirect to the stream list.
TEST_F(StatsAccessCheck, OnlyARealCredentialOpensAHiddenDocument) {
    listenerTestKit::loadOptions(
        {{"password", "src"}, {"adminpassword", "adm"}, {"hidestats", "stats"}, {"streampassword_3", ""}});
    globalConfig().setupPasswords(globalConfig().getStreamConfigs(true));
    const pageWriterHooks previous = setPageWriterHooks(pages::pageWriters());
    struct Case {
        const char *line;
        std::string headers;
        bool served;
    };
    const Case cases[] = {
        {"GET /stats?sid=1 HTTP/1.1", "", false},
        {"GET /stats?sid=1 HTTP/1.1", "Referer: http://example.org/admin.cgi?sid=1\r\n", false},
        {"GET /stats?sid=1&pass=wrong HTTP/1.1", "Referer: http://example.org/admin.cgi?sid=1\r\n", false},
        {"GET /stats?sid=3&pass= HTTP/1.1", "", false},
        {"GET /stats?sid=1&pass=src HTTP/1.1", "", false},
        {"GET /stats?sid=1&pass=adm HTTP/1.1", "", true},
        {"GET /statistics?pass=src HTTP/1.1", "", false},
        {"GET /statistics?pass=adm HTTP/1.1", "", true},
        {"GET /stats?sid=1 HTTP/1.1", std::string("Authorization: Basic ") + adminToken + "\r\n", true},
        {"GET /statistics HTTP/1.1", std::string("Authorization: Basic ") + adminToken + "\r\n", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.line) + " " + c.headers);
        const frontDoorTestKit::reply r = frontDoorTestKit::request(c.line, c.headers);
        if (c.served)
            EXPECT_EQ(r.head.rfind("HTTP/1.1 200 OK\r\nContent-Type:text/xml\r\n", 0), 0u) << r.all;
        else
            EXPECT_EQ(r.header("Location"), "/index.html") << r.all;
    }
    setPageWriterHooks(previous);
    streamDataTestAccess::reset();
}

} // namespace
