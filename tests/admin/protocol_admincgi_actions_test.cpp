// The server actions through the real handler, on the real stream registry, listener table, logger and W3C
// logs: each one's redirect, what it changed, and the log lines it writes.
#include "admin/adminTestKit.h"
#include "config/configReloadHooks.h"
#include "config/streamConfig.h"
#include "foundation/systemLogger.h"
#include "listeners/frontDoorTestKit.h"
#include "service/w3cLog.h"
#include "streams/clientProtocol.h"
#include "streams/configReloadTargets.h"
#include "streams/ripList.h"
#include "streams/stats.h"
#include "streams/statsTestAccess.h"
#include "streams/streamTestFixture.h"
#include "testKit/capturedLog.h"
#include "testKit/tempDir.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

using namespace adminTestKit;

namespace {

std::string location(const std::string &reply) {
    if (reply.rfind("HTTP/1.1 302 Found\r\n", 0) != 0)
        return reply;
    const std::size_t at = reply.find("Location:");
    return reply.substr(at + 9, reply.find("\r\n", at) - at - 9);
}

const std::string baseConfig = "password=src\nadminpassword=adm\nstreamid_1=1\nstreamid_2=2\nstreamid_3=3\n";

class admincgiActions : public streamTestFixture {
protected:
    void SetUp() override {
        streamTestFixture::SetUp();
        statsTestAccess::reset();
        m_previousHooks = setConfigReloadHooks(configReloadTargets());
        load(baseConfig);
    }
    void TearDown() override {
        setConfigReloadHooks(m_previousHooks);
        statsTestAccess::reset();
        streamTestFixture::TearDown();
    }
    void load(const std::string &text) {
        globalConfig().clearAll();
        ASSERT_TRUE(globalConfig().load(utf8(dir.write("qv.conf", text)), true));
        globalConfig().setupPasswords(globalConfig().getStreamConfigs(true));
    }
    static std::string ask(pairs query, pairs headers = {}) {
        query.emplace_back("pass", "adm");
        return location(serve<protocol_admincgi>({query, headers}));
    }
    static bool live(unsigned long sid) {
        streamData *s = streamData::accessStream(sid);
        if (s)
            streamData::releaseStream("[test] ", s);
        return s != nullptr;
    }

    testKit::tempDir dir;
    configReloadHooks m_previousHooks;
};

struct listenerStub : clientProtocol {
    void wake() override {}
};

TEST_F(admincgiActions, ResetStatsRestartsPeakAndHitsFromTheListenersNow) {
    listenerStub a, b;
    for (listenerStub *l : {&a, &b})
        ASSERT_TRUE(stats::addClient(2, l, utf8("h"), utf8("192.0.2.1"), 1, utf8("ExamplePlayer/1.0"), false,
                                     streamData::ICY_SOURCE, false));
    stats::removeClient(2, &b);
    EXPECT_EQ(ask({{"sid", "2"}, {"mode", "resetxml"}}), "/admin.cgi?sid=2");
    unsigned listeners = 0, connects = 0, fresh = 0, peak = 0, unique = 0, hits = 0;
    unsigned long average = 0;
    stats::getStats(2, listeners, average, connects, fresh, peak, unique, hits, false);
    EXPECT_EQ(peak, 1u);
    EXPECT_EQ(hits, 1u);
    stats::removeClient(2, &a);
}

TEST_F(admincgiActions, ReservedListsReloadFromTheirFiles) {
    load(baseConfig + "ripfile=" + dir.write("qv.rip", "192.0.2.44\n") + "\n");
    testKit::capturedLog log;
    EXPECT_EQ(ask({{"mode", "reservelist"}}), "/admin.cgi");
    EXPECT_TRUE(ripListInstance.find(utf8("192.0.2.44"), 0));
    EXPECT_TRUE(log.contains("INFO [RIP] Reloaded all reserved list(s)."));
    ripListInstance.remove(utf8(), 0, true);
}

TEST_F(admincgiActions, ReloadReportsAChangeOnlyWhenSourcesWereDropped) {
    struct Case {
        const char *what;
        std::string next; // the file as the reload finds it
        const char *force;
        std::string target;
        bool sourceStays;
    };
    const Case cases[] = {
        {"unchanged", baseConfig, nullptr, "/admin.cgi?sid=0", true},
        {"force not a number", baseConfig, "yes", "/admin.cgi?sid=0", true},
        {"forced", baseConfig, "1", "/admin.cgi?sid=0&refresh=1", false},
        {"the source's password changed", baseConfig + "streampassword_1=other\n", "0",
         "/admin.cgi?sid=0&refresh=1", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        load(baseConfig);
        streamDataTestAccess::registerStream(1);
        dir.write("qv.conf", c.next);
        pairs query = {{"mode", "reload"}};
        if (c.force)
            query.emplace_back("force", c.force);
        EXPECT_EQ(ask(query), c.target);
        EXPECT_EQ(live(1), c.sourceStays);
        streamDataTestAccess::reset();
    }
}

// Every rotation the logger's elements are asked for, among the texts, in order.
class rotationLog : public KTQ_logger::logger_element {
public:
    explicit rotationLog(std::vector<std::string> &out) : m_out(out) {}
    void install() override {}
    void uninstall() override {}
    void log(const KTQ_logger::message &m) override { m_out.push_back(m.text().toStdString()); }
    void rotate() override { m_out.push_back("(rotated)"); }

private:
    std::vector<std::string> &m_out;
};

TEST_F(admincgiActions, RotateQueuesTheServerLogRotationAndRotatesTheW3CLogs) {
    struct Case {
        const char *files; // null: no parameter
        const char *kind;
        bool serverLog, w3c;
    };
    const Case cases[] = {
        {nullptr, "all ", true, true}, {"", "all ", true, true},    {"log", "", true, false},
        {"w3c", "W3C ", false, true},  {"x", "all ", false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.files ? c.files : "(none)");
        testKit::tempDir logs;
        const std::string w3c = logs.at("qv_w3c.log");
        globalConfig().setOption("w3cenable", "1");
        globalConfig().setOption("w3clog", utf8(w3c));
        openW3CLog(utf8(w3c), 0);

        std::vector<std::string> texts;
        KTQ_logger::createSystemLogger();
        KTQ_logger::addSystemLoggerElement(new rotationLog(texts));
        KTQ_logger::startSystemLogger();
        pairs query = {{"mode", "rotate"}};
        if (c.files)
            query.emplace_back("files", c.files);
        EXPECT_EQ(ask(query), "/admin.cgi");
        KTQ_logger::destroySystemLogger(); // everything queued has been handed out

        std::vector<std::string> expected = {std::string("[ADMINCGI] Rotating ") + c.kind + "log file(s)"};
        if (c.serverLog)
            expected.push_back("(rotated)");
        expected.push_back(std::string("[ADMINCGI] Rotated ") + c.kind + "log file(s)");
        EXPECT_EQ(texts, expected);
        EXPECT_EQ(logs.exists("qv_w3c_1.log"), c.w3c);
        closeW3CLog(0);
    }
}

// The relay start itself is the relays' (tested there); what shows here is its relay status: a stop request
// is taken back, a running relay is left alone, and nothing is started for a stream that is not configured.
// A relay that no worker takes (none run here) leaves its status at 0.
TEST_F(admincgiActions, StartRelayStartsWhatIsNotRunningAndRefreshesThePage) {
    struct Case {
        const char *what;
        unsigned long sid;
        int status; // -1: no entry
        const char *referer;
        int statusAfter;
        std::string target;
    };
    const Case cases[] = {
        {"none yet", 1, -1, nullptr, 0, "/admin.cgi?sid=1&refresh=1"},
        {"given up", 1, 0, nullptr, 0, "/admin.cgi?sid=1&refresh=1"},
        {"running", 2, 1, nullptr, 1, "/admin.cgi?sid=2"},
        {"running, from the summary", 2, 1, "http://h.example.org/admin.cgi", 1, "/admin.cgi?sid=0"},
        {"asked to stop", 3, 2, "http://h.example.org/admin.cgi?sid=0", 1, "/admin.cgi?sid=0&refresh=1"},
        {"not configured", 4, 2, nullptr, 2, "/admin.cgi?sid=4&refresh=1"},
        {"no relay URL", 2, -1, nullptr, 0, "/admin.cgi?sid=2&refresh=1"},
    };
    // No worker runs here: a relay made is refused and leaves status 0 behind.
    load(baseConfig + "streamrelayurl_1=http://127.0.0.1:9/\nstreamrelayurl_3=http://127.0.0.1:9/\n");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        streamDataTestAccess::reset();
        if (c.status >= 0)
            streamData::setRelayStatus(c.sid, c.status);
        pairs headers;
        if (c.referer)
            headers.emplace_back("referer", c.referer);
        EXPECT_EQ(ask({{"sid", std::to_string(c.sid)}, {"mode", "startrelay"}}, headers), c.target);
        bool notFound = false;
        EXPECT_EQ(streamData::getRelayStatus(c.sid, notFound), c.statusAfter);
    }
}

TEST_F(admincgiActions, ClearCacheMakesTheStyleSheetComeFromItsFileAgain) {
    load(baseConfig + "admincssfile=" + dir.write("own.css", "p{color:red}") + "\n");
    const auto sheet = [] { return frontDoorTestKit::request("GET /index.css HTTP/1.0", "").body; };
    EXPECT_EQ(sheet(), "p{color:red}");
    dir.write("own.css", "p{color:blue}");
    EXPECT_EQ(sheet(), "p{color:red}") << "kept until the clearing";

    testKit::capturedLog log;
    EXPECT_EQ(ask({{"mode", "clearcache"}}), "/admin.cgi");
    EXPECT_TRUE(log.contains("INFO [ADMINCGI] Cleared resource cache(s)."));
    EXPECT_EQ(sheet(), "p{color:blue}");
}

TEST_F(admincgiActions, ServerWideActionsNeedTheGlobalAdministrator) {
    load(baseConfig + "streamadminpassword_2=s2admin\n");
    for (const char *mode : {"rotate", "reload", "clearcache", "reservelist"}) {
        SCOPED_TRACE(mode);
        const std::string reply =
            serve<protocol_admincgi>({{{"sid", "2"}, {"mode", mode}, {"files", "x"}, {"pass", "s2admin"}}});
        EXPECT_EQ(reply.substr(0, reply.find("\r\n")), "HTTP/1.0 401 Unauthorized");
    }
    for (const char *mode : {"resetxml", "startrelay", "kicksrc"}) {
        SCOPED_TRACE(mode);
        const std::string reply =
            serve<protocol_admincgi>({{{"sid", "2"}, {"mode", mode}, {"pass", "s2admin"}}});
        EXPECT_EQ(reply.substr(0, reply.find("\r\n")), "HTTP/1.1 302 Found");
    }
}

} // namespace
