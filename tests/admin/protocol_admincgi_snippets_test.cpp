// The snippets the admin pages share: both uptime scripts run under node against a stand-in document
// (skipped where node is missing), the client badges chosen by kind bits, the display form of URLs and the
// order of unique listeners.
#include "admin/protocol_admincgi.h"

#include "foundation/monotonicClock.h"
#include "service/serverInfo.h"
#include "testKit/tempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <regex>
#include <string>
#include <vector>

using uniString::utf8;

namespace {

bool nodePresent() { return std::system("command -v node >/dev/null 2>&1") == 0; }

// Runs the script text under node with a document whose elements keep their innerHTML, and setInterval
// that only records its period; prints element id=innerHTML lines, then the periods.
// What node prints running the program (stdout and stderr), after it has ended.
std::string nodeOutput(const std::string &program) {
    testKit::tempDir dir("qv_admin_node");
    const std::string file = dir.write("page.js", program);
    std::string out;
    FILE *p = ::popen(("node " + file + " 2>&1").c_str(), "r");
    if (!p)
        return "(node did not start)";
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;)
        out.append(buf, n);
    ::pclose(p);
    return out;
}

std::string runInNode(const std::string &script) {
    return nodeOutput(
        "var el={};var document={getElementById:function(id){return el[id]||(el[id]={innerHTML:''});}};"
        "var periods=[];function setInterval(f,ms){periods.push(ms);}\n" +
        script +
        "\nfor(var k in "
        "el){console.log(k+'='+el[k].innerHTML);}console.log('periods='+periods.join(','));\n");
}

// The script element's content.
std::string inner(const std::string &element) {
    const std::string open = "<script type=\"text/javascript\" language=\"javascript\">";
    EXPECT_EQ(element.rfind(open, 0), 0u) << element;
    EXPECT_EQ(element.substr(element.size() - 9), "</script>");
    return element.substr(open.size(), element.size() - open.size() - 9);
}

struct uptimeCase {
    long start;
    const char *shown; // the cell's text right after the page opened
};

const uptimeCase uptimeCases[] = {
    {0, "1 second"},
    {59, "1 minute "},
    {7321, "2 hours 2 minutes 2 seconds"},
    {90059, "1 day 1 hour 1 minute "},
    {691199, "1 week 1 day "},
    {52L * 7 * 86400 - 1, "1 year "},
    {2L * 52 * 7 * 86400 + 7 * 86400 + 1, "2 years 1 week 2 seconds"},
    {-1, "Starting..."},
};

TEST(adminUptimeScripts, CountInWordsFromTheStartValueOnceASecond) {
    if (!nodePresent())
        GTEST_SKIP() << "node is not installed";
    const time_t saved = serverStartTime.load();
    for (const uptimeCase &c : uptimeCases) {
        SCOPED_TRACE(c.start);
        // The server script's start value is now minus the start time; it is read back and set to the case's.
        serverStartTime.store(monotonicClock::seconds() - c.start);
        for (bool bare : {false, true}) {
            std::string script = protocol_admincgi::getUptimeScript(bare).toStdString();
            std::smatch m;
            ASSERT_TRUE(std::regex_search(script, m, std::regex("var i=(-?[0-9]+);"))) << script;
            const long written = std::stol(m[1]);
            EXPECT_GE(written, c.start);
            EXPECT_LE(written, c.start + 300); // a slow machine, never a wrong origin
            script.replace(m.position(0), m.length(0), "var i=" + std::to_string(c.start) + ";");
            if (bare) {
                EXPECT_EQ(script.find("<script"), std::string::npos);
                EXPECT_EQ(script.find("function $("), std::string::npos);
                script = "function $(id){return document.getElementById(id);}" + script;
            } else {
                script = inner(script);
            }
            EXPECT_EQ(runInNode(script), "up=&nbsp;Uptime: " + std::string(c.shown) + "\nperiods=1000\n");
        }
        const std::string stream = protocol_admincgi::getStreamUptimeScript(7, c.start).toStdString();
        EXPECT_EQ(runInNode(inner(stream)), "up2=<b>" + std::string(c.shown) + "</b>\nperiods=1000\n");
    }
    serverStartTime.store(saved);
}

// The Listeners page's waiting form has no stream uptime cell: its counter must not throw there.
TEST(adminUptimeScripts, TheStreamCounterWithoutItsCellThrowsNothing) {
    if (!nodePresent())
        GTEST_SKIP() << "node is not installed";
    // Every interval runs at once, so a throw in the counter would show.
    const std::string out = nodeOutput("var document={getElementById:function(id){return null;}};"
                                       "function setInterval(f,ms){f();}\n" +
                                       inner(protocol_admincgi::getStreamUptimeScript(1, 0).toStdString()) +
                                       "\nconsole.log('ran');\n");
    EXPECT_EQ(out, "ran\n");
}

TEST(adminUptimeScripts, BothFitOnOnePage) {
    if (!nodePresent())
        GTEST_SKIP() << "node is not installed";
    serverStartTime.store(monotonicClock::seconds());
    const std::string page = inner(protocol_admincgi::getStreamUptimeScript(1, 59).toStdString()) + "\n" +
                             inner(protocol_admincgi::getUptimeScript(false).toStdString());
    const std::string out = runInNode(page);
    EXPECT_NE(out.find("up2=<b>1 minute </b>\n"), std::string::npos) << out;
    EXPECT_NE(out.find("up=&nbsp;Uptime: "), std::string::npos) << out;
    EXPECT_NE(out.find("periods=1000,1000\n"), std::string::npos) << out;
}

// The alt texts of the badges, in the order written.
std::vector<std::string> labels(const std::string &html) {
    std::vector<std::string> out;
    const std::regex img("<img border=\"0\" src=\"data:image/png;base64,[A-Za-z0-9+/=]+\" "
                         "style=\"float:right\" alt=\"([^\"]*)\" title=\"([^\"]*)\">");
    std::string rest = html;
    for (std::smatch m; std::regex_search(rest, m, img); rest = m.suffix()) {
        EXPECT_EQ(m.position(0), 0) << html;
        EXPECT_EQ(m[1], m[2]);
        out.push_back(m[1]);
    }
    EXPECT_TRUE(rest.empty()) << html;
    return out;
}

TEST(adminClientIcon, FirstKindThatAppliesWithTheRelayBadgeFirst) {
    const struct {
        unsigned bits;
        std::vector<std::string> expected;
    } cases[] = {
        {0x00, {"v1 Client"}},
        {0x01, {"v2 Client"}},
        {0x09, {"Orvik Client"}},
        {0x0A, {"HTML5 Client"}},
        {0x05, {"Relay Connection", "v2 Client"}},
        {0x14, {"Relay Connection", "Icecast Client / Relay"}},
        {0x60, {"VLC Client"}},
        {0x48, {"Orvik Client"}},
        {0x40, {"Foobar2000 Client"}},
        {0x04, {"Relay Connection", "v1 Client"}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(labels(protocol_admincgi::getClientIcon(c.bits).toStdString()), c.expected) << c.bits;
}

TEST(adminDisplayURL, DropsHttpSchemeAndStreamSlashAndEscapesInPlace) {
    const struct {
        const char *url;
        const char *shown;
    } cases[] = {
        {"http://h:8000/stream/2/", "h:8000/stream/2"},
        {"https://h/stream/1/", "https://h/stream/1"},
        {"http://h:8000/", "h:8000/"},
        {"HTTP://h/stream/1/", "HTTP://h/stream/1"},
        {"a&b", "a&amp;b"},
        {"http://h/stream/1/x?a=<b>", "h/stream/1/x?a=&lt;b&gt;"},
        {"", ""},
    };
    for (const auto &c : cases) {
        utf8 url(c.url);
        EXPECT_EQ(protocol_admincgi::getDisplayURL(url), utf8(c.shown)) << c.url;
        EXPECT_EQ(url, utf8(c.shown)) << c.url;
    }
}

TEST(adminUniqueListeners, OldestFirstConnectionComesFirst) {
    std::vector<stats::uniqueClientData_t> groups(4);
    const int32_t times[] = {300, -5, 100, 200};
    for (size_t i = 0; i < groups.size(); ++i)
        groups[i].connectTime = times[i];
    std::sort(groups.begin(), groups.end(), protocol_admincgi::sortByConnectTime);
    std::vector<int32_t> sorted;
    for (const auto &g : groups)
        sorted.push_back(g.connectTime);
    EXPECT_EQ(sorted, (std::vector<int32_t>{-5, 100, 200, 300}));
}

} // namespace
