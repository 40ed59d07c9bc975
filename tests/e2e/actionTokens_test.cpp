// The admin pages' action tokens on the real server: which state-changing requests are taken and which are
// refused by who sends them (a browser on its saved login with or without its page's token, curl, pass=,
// the metadata update), a source's Stream URL that points at an action, and JSONP that never counts the
// saved login.
#include "e2e/harness.h"

#include "foundation/base64.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <regex>
#include <string>

namespace {

using e2e::askWhole;

const std::string browser =
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/120.0 Safari/537.36\r\n";
const std::string curl = "User-Agent: curl/8.5.0\r\n";
const std::string streamTwoAuth = "Authorization: Basic " +
                                  base64::encode(std::string("admin:stream2-admin-secret")).toStdString() +
                                  "\r\n";
const char *const refusedLine = "' from a browser without the admin page's action token";

using e2e::bodyOf;
using e2e::headOf;
using e2e::statusOf;
bool has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

void startAndWait(e2e::serverProcess &server, const std::string &extra) {
    server.start(server.standardConfig(extra));
    ASSERT_TRUE(server.waitForLog("[MICROSERVER] Listening for source and client connections on port " +
                                  std::to_string(server.basePort())))
        << server.log() << server.err();
}

// The tokens a page carries, in links ("tk=") and in forms (the hidden field "tk"); every one must be the
// same. Empty when the page has none.
std::string tokenOnPage(const std::string &page) {
    const std::regex token("(?:tk=|name=\"tk\" value=\")([0-9a-f]*)");
    std::string found;
    for (auto it = std::sregex_iterator(page.begin(), page.end(), token); it != std::sregex_iterator();
         ++it) {
        const std::string value = (*it)[1].str();
        if (!found.empty() && value != found)
            return "two tokens on one page: " + found + " and " + value;
        found = value;
    }
    return found;
}

std::string serverConfig(const e2e::serverProcess &server) {
    return "publicserver=never\nstreamid_1=1\nstreamid_2=2\nstreamadminpassword_2=stream2-admin-secret\n"
           "streambanfile_2=" +
           server.dir().path() + "/stream2.ban\nstreamhidestats_2=stats\n";
}

TEST(ActionTokens, PagesCarryTheirCredentialsOwnTokenNewInEveryRun) {
    e2e::serverProcess server;
    startAndWait(server, serverConfig(server));
    const int port = server.basePort();
    const std::string summary = askWhole(port, "/admin.cgi", e2e::globalAdminAuth);
    const std::string global = tokenOnPage(summary);
    ASSERT_EQ(global.size(), 32u) << global;
    // Every action link of the Server Summary and of a list page carries it.
    for (const char *link :
         {"mode=rotate&tk=", "mode=rotate&files=log&tk=", "mode=rotate&files=w3c&tk=", "mode=reload&tk=",
          "mode=reload&force=1&tk=", "mode=reservelist&tk=", "mode=clearcache&tk="})
        EXPECT_TRUE(has(summary, link + global)) << link;
    const std::string banPage = askWhole(port, "/admin.cgi?sid=1&mode=viewban", e2e::globalAdminAuth);
    EXPECT_EQ(tokenOnPage(banPage), global);
    EXPECT_EQ(e2e::countOf(banPage, "<input type=\"hidden\" name=\"tk\" value=\"" + global + "\">"), 2u);
    EXPECT_EQ(tokenOnPage(askWhole(port, "/admin.cgi?sid=1&mode=viewrip", e2e::globalAdminAuth)), global);

    // Stream 2's own administrator gets a token of its own, never the server's.
    const std::string own = tokenOnPage(askWhole(port, "/admin.cgi?sid=2&mode=viewban", streamTwoAuth));
    EXPECT_EQ(own.size(), 32u) << own;
    EXPECT_NE(own, global);
    // The global administrator on stream 2's pages acts with the global token.
    EXPECT_EQ(tokenOnPage(askWhole(port, "/admin.cgi?sid=2&mode=viewban", e2e::globalAdminAuth)), global);
    // No token is ever logged.
    EXPECT_FALSE(has(server.log(), global)) << server.log();
    EXPECT_EQ(server.stop(), 0) << server.log();

    // Another run of the same configuration: other tokens.
    e2e::serverProcess second;
    startAndWait(second, serverConfig(second));
    const std::string again = tokenOnPage(askWhole(second.basePort(), "/admin.cgi", e2e::globalAdminAuth));
    EXPECT_EQ(again.size(), 32u);
    EXPECT_NE(again, global);
    EXPECT_EQ(second.stop(), 0) << second.log();
}

// Every state-changing mode by every kind of sender. A refused one is the 403 page and one WARN; a taken one
// is whatever the mode answers (a redirect or its page), never that 403.
TEST(ActionTokens, StateChangingModesNeedTheTokenOnlyFromABrowserOnItsSavedLogin) {
    e2e::serverProcess server;
    startAndWait(server, serverConfig(server));
    const int port = server.basePort();
    const std::string global = tokenOnPage(askWhole(port, "/admin.cgi", e2e::globalAdminAuth));
    const std::string own = tokenOnPage(askWhole(port, "/admin.cgi?sid=2&mode=viewban", streamTwoAuth));
    ASSERT_EQ(global.size(), 32u);
    ASSERT_EQ(own.size(), 32u);
    const std::string wrong(32, 'a');

    const char *const modes[] = {
        "sid=1&mode=kicksrc",
        "sid=1&mode=kickdst&kickdst=all",
        "sid=1&mode=bandst&bandst=192.0.2.200",
        "sid=1&mode=unbandst&bandst=192.0.2.200&banmsk=255",
        "sid=1&mode=ripdst&ripdst=192.0.2.201",
        "sid=1&mode=ripip&ip1=192&ip2=0&ip3=2&ip4=202",
        "sid=1&mode=unripdst&ripdst=192.0.2.201",
        "sid=1&mode=resetxml",
        "mode=clearcache",
        "mode=reservelist",
        "mode=reload",
        "mode=rotate&files=w3c",
        "sid=1&mode=startrelay",
        "sid=1&mode=processing&tempid=1",
        "sid=1&mode=manualauthhash&tempid=1&authhash=",
        "sid=1&mode=register",
    };
    struct Case {
        const char *sender;
        std::string query;   // added to the mode's query
        std::string headers; // the request's header lines
        bool taken;
    };
    const Case cases[] = {
        {"browser with its token", "&tk=" + global, browser + e2e::globalAdminAuth, true},
        {"browser without a token", "", browser + e2e::globalAdminAuth, false},
        {"browser with an empty token", "&tk=", browser + e2e::globalAdminAuth, false},
        {"browser with a wrong token", "&tk=" + wrong, browser + e2e::globalAdminAuth, false},
        {"browser with another credential's token", "&tk=" + own, browser + e2e::globalAdminAuth, false},
        {"browser with its token and every same-origin header", "&tk=" + global,
         browser + e2e::globalAdminAuth + "Sec-Fetch-Site: same-origin\r\nReferer: http://127.0.0.1:" +
             std::to_string(port) + "/admin.cgi\r\n",
         true},
        {"browser with every same-origin header, no token", "",
         browser + e2e::globalAdminAuth + "Sec-Fetch-Site: same-origin\r\nReferer: http://127.0.0.1:" +
             std::to_string(port) + "/admin.cgi\r\n",
         false},
        {"curl with Basic", "", curl + e2e::globalAdminAuth, true},
        {"no user agent with Basic", "", e2e::globalAdminAuth, true},
        {"browser with pass=", "&pass=admin-test-secret", browser, true},
        {"browser with pass= and its saved login", "&pass=admin-test-secret", browser + e2e::globalAdminAuth,
         true},
    };
    std::size_t refused = 0;
    for (const char *mode : modes) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(mode) + ": " + c.sender);
            const std::string reply = askWhole(port, "/admin.cgi?" + std::string(mode) + c.query, c.headers);
            if (c.taken) {
                EXPECT_NE(statusOf(reply), "HTTP/1.1 403 Forbidden") << headOf(reply);
                EXPECT_NE(statusOf(reply).substr(0, 12), "HTTP/1.0 401") << headOf(reply);
            } else {
                EXPECT_EQ(statusOf(reply), "HTTP/1.1 403 Forbidden") << headOf(reply);
                EXPECT_TRUE(has(headOf(reply), "\r\nContent-Type:text/html;charset=utf-8\r\n"))
                    << headOf(reply);
                EXPECT_TRUE(has(bodyOf(reply), "use its own links")) << bodyOf(reply);
                EXPECT_TRUE(has(bodyOf(reply), "pass=")) << bodyOf(reply);
                ++refused;
            }
        }
    }
    EXPECT_TRUE(server.waitForLogCount(refusedLine, refused)) << server.log();
    EXPECT_EQ(e2e::countOf(server.log(), refusedLine), refused);

    // A stream's own administrator: its own token on its own stream; the server's token is another
    // credential's.
    const std::string ban2 = "/admin.cgi?sid=2&mode=banip&ip1=192&ip2=0&ip3=2&ip4=";
    EXPECT_EQ(statusOf(askWhole(port, ban2 + "210&banmsk=255&tk=" + own, browser + streamTwoAuth)),
              "HTTP/1.1 302 Found");
    EXPECT_EQ(statusOf(askWhole(port, ban2 + "211&banmsk=255&tk=" + global, browser + streamTwoAuth)),
              "HTTP/1.1 403 Forbidden");
    EXPECT_EQ(statusOf(askWhole(port, ban2 + "212&banmsk=255", browser + streamTwoAuth)),
              "HTTP/1.1 403 Forbidden");
    const std::string list2 = askWhole(port, "/admin.cgi?sid=2&mode=viewban", streamTwoAuth);
    EXPECT_TRUE(has(list2, "192.0.2.210"));
    EXPECT_FALSE(has(list2, "192.0.2.211"));
    EXPECT_FALSE(has(list2, "192.0.2.212"));

    // A refused ban changes nothing; a taken one is in the list.
    const std::string ban1 = "/admin.cgi?sid=1&mode=banip&ip1=192&ip2=0&ip3=2&ip4=";
    EXPECT_EQ(statusOf(askWhole(port, ban1 + "220&banmsk=255", browser + e2e::globalAdminAuth)),
              "HTTP/1.1 403 Forbidden");
    EXPECT_EQ(statusOf(askWhole(port, ban1 + "221&banmsk=255&tk=" + global, browser + e2e::globalAdminAuth)),
              "HTTP/1.1 302 Found");
    const std::string list1 = askWhole(port, "/admin.cgi?sid=1&mode=viewban", e2e::globalAdminAuth);
    EXPECT_FALSE(has(list1, "192.0.2.220"));
    EXPECT_TRUE(has(list1, "192.0.2.221"));

    // The metadata update needs no token from anyone, and pages that change nothing need none either.
    for (const std::string &headers : {browser + e2e::globalAdminAuth, browser, curl}) {
        SCOPED_TRACE(headers);
        EXPECT_EQ(
            statusOf(askWhole(port, "/admin.cgi?sid=1&mode=updinfo&song=X&pass=source-test-secret", headers)),
            "HTTP/1.1 200 OK");
    }
    EXPECT_EQ(
        statusOf(askWhole(port, "/admin.cgi?sid=1&mode=updinfo&song=Y", browser + e2e::globalAdminAuth)),
        "HTTP/1.1 200 OK");
    for (const char *view : {"/admin.cgi", "/admin.cgi?sid=1", "/admin.cgi?sid=1&mode=viewban",
                             "/admin.cgi?sid=1&mode=viewxml&page=3", "/admin.cgi?mode=bandwidth"})
        EXPECT_EQ(statusOf(askWhole(port, view, browser + e2e::globalAdminAuth)).substr(9, 3), "200") << view;
    EXPECT_EQ(server.stop(), 0) << server.log();
}

// A reload that gives a credential a new password makes it another credential: whoever held the old
// password keeps its old token, which must not act for the new holder's browser. A credential the reload
// left alone keeps its token.
TEST(ActionTokens, AReloadThatChangesAPasswordRetiresItsToken) {
    e2e::serverProcess server;
    // The request lines are logged too: the tokens in them never are.
    const std::string streamThree =
        "httpstyledebug=1\nstreamid_3=3\nstreamadminpassword_3=stream3-admin-secret\n"
        "streambanfile_3=" +
        server.dir().path() + "/stream3.ban\n";
    startAndWait(server, serverConfig(server) + streamThree);
    const int port = server.basePort();
    const std::string streamThreeAuth =
        "Authorization: Basic " + base64::encode(std::string("admin:stream3-admin-secret")).toStdString() +
        "\r\n";
    const std::string global = tokenOnPage(askWhole(port, "/admin.cgi", e2e::globalAdminAuth));
    const std::string oldOwn = tokenOnPage(askWhole(port, "/admin.cgi?sid=2&mode=viewban", streamTwoAuth));
    const std::string three = tokenOnPage(askWhole(port, "/admin.cgi?sid=3&mode=viewban", streamThreeAuth));
    ASSERT_EQ(global.size(), 32u);
    ASSERT_EQ(oldOwn.size(), 32u);
    ASSERT_EQ(three.size(), 32u);

    server.dir().writeFile("test.conf", server.standardConfig(serverConfig(server) + streamThree +
                                                              "streamadminpassword_2=stream2-new-secret\n"));
    ASSERT_EQ(statusOf(askWhole(port, "/admin.cgi?mode=reload&pass=admin-test-secret", curl)),
              "HTTP/1.1 302 Found");
    const std::string newOwnAuth = "Authorization: Basic " +
                                   base64::encode(std::string("admin:stream2-new-secret")).toStdString() +
                                   "\r\n";
    const std::string newOwn = tokenOnPage(askWhole(port, "/admin.cgi?sid=2&mode=viewban", newOwnAuth));
    ASSERT_EQ(newOwn.size(), 32u);
    EXPECT_NE(newOwn, oldOwn);
    // The credentials the reload left alone keep theirs.
    EXPECT_EQ(tokenOnPage(askWhole(port, "/admin.cgi", e2e::globalAdminAuth)), global);
    EXPECT_EQ(tokenOnPage(askWhole(port, "/admin.cgi?sid=3&mode=viewban", streamThreeAuth)), three);

    const std::string ban = "&mode=banip&ip1=192&ip2=0&ip3=2&banmsk=255&ip4=";
    struct Case {
        std::string query;
        std::string auth;
        const char *status;
    };
    const Case cases[] = {
        {"sid=2" + ban + "232&tk=" + oldOwn, newOwnAuth, "HTTP/1.1 403 Forbidden"},
        {"sid=2" + ban + "233&tk=" + newOwn, newOwnAuth, "HTTP/1.1 302 Found"},
        {"sid=1" + ban + "231&tk=" + global, e2e::globalAdminAuth, "HTTP/1.1 302 Found"},
        {"sid=3" + ban + "234&tk=" + three, streamThreeAuth, "HTTP/1.1 302 Found"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(statusOf(askWhole(port, "/admin.cgi?" + c.query, browser + c.auth)), c.status) << c.query;
    const std::string list2 = askWhole(port, "/admin.cgi?sid=2&mode=viewban", newOwnAuth);
    EXPECT_FALSE(has(list2, "192.0.2.232"));
    EXPECT_TRUE(has(list2, "192.0.2.233"));
    EXPECT_TRUE(has(askWhole(port, "/admin.cgi?sid=1&mode=viewban", e2e::globalAdminAuth), "192.0.2.231"));
    EXPECT_TRUE(has(askWhole(port, "/admin.cgi?sid=3&mode=viewban", streamThreeAuth), "192.0.2.234"));
    EXPECT_TRUE(
        server.waitForLog("HTTP Query [sid=2&mode=banip&ip1=192&ip2=0&ip3=2&banmsk=255&ip4=233&tk=*****]"))
        << server.log();
    // A page whose address holds its token (the authhash page) sends it on in the Referer of its requests.
    const std::string fromPage =
        "http://127.0.0.1:" + std::to_string(port) + "/admin.cgi?sid=1&mode=register";
    askWhole(port, "/index.css", "Referer: " + fromPage + "&tk=" + global + "\r\n");
    EXPECT_TRUE(server.waitForLog("HTTP Header [referer:" + fromPage + "&tk=*****]")) << server.log();
    for (const std::string &token : {global, oldOwn, newOwn, three})
        EXPECT_FALSE(has(server.log(), token)) << token;
    EXPECT_EQ(server.stop(), 0) << server.log();
}

// A source's Stream URL that names an action of this very server: the logged-in administrator who follows
// it from the stream's page (a same-origin navigation with the saved login) carries no token, so nothing
// happens.
TEST(ActionTokens, AStreamURLPointingAtAnActionDoesNothing) {
    e2e::serverProcess server;
    startAndWait(server, "publicserver=never\n");
    const int port = server.basePort();
    const std::string action = "/admin.cgi?sid=1&mode=banip&ip1=10&ip2=200&ip3=0&ip4=1&banmsk=255";
    const std::string own = "http://127.0.0.1:" + std::to_string(port);
    ASSERT_TRUE(server.waitForLog("[MICROSERVER] Listening for legacy source connections on port " +
                                  std::to_string(server.legacyPort())))
        << server.log();
    const int source = e2e::connectIcySource(server.legacyPort(), "source-test-secret", "",
                                             "icy-url:" + own + action + "\r\n");
    ASSERT_GE(source, 0) << server.log();
    std::string location;
    for (int i = 0; i < 600 && location.empty(); ++i) { // a generous bound, never a measured time
        if (i > 0)
            ::usleep(50 * 1000);
        const std::string reply = askWhole(port, "/home.html?sid=1", browser);
        const std::smatch m = [&] {
            std::smatch found;
            std::regex_search(reply, found, std::regex("\r\nLocation: ?([^\r]*)\r\n", std::regex::icase));
            return found;
        }();
        if (!m.empty() && has(m[1].str(), "mode=banip"))
            location = m[1].str();
    }
    ASSERT_EQ(location, own + action);
    const std::string reply =
        askWhole(port, action, browser + e2e::globalAdminAuth + "Referer: " + own + "/index.html?sid=1\r\n");
    EXPECT_EQ(statusOf(reply), "HTTP/1.1 403 Forbidden");
    EXPECT_FALSE(has(askWhole(port, "/admin.cgi?sid=1&mode=viewban", e2e::globalAdminAuth), "10.200.0.1"));
    ::close(source);
    EXPECT_EQ(server.stop(), 0) << server.log();
}

// A JSONP request (a callback named) never counts the Authorization header: a page of any site may load it
// as a script with the administrator's saved login. pass= in the URL still counts, and the admin reports'
// JSONP goes as a script, as the public documents do.
TEST(ActionTokens, JsonpCountsOnlyAPasswordInTheURL) {
    e2e::serverProcess server;
    startAndWait(server, serverConfig(server));
    const int port = server.basePort();
    struct Case {
        std::string target;
        std::string headers;
        std::string expect; // a text the answer holds, or "no:" and a text it must not hold
    };
    const std::string streamTwo = "\"id\":2";
    const Case cases[] = {
        {"/statistics?json=1", e2e::globalAdminAuth, streamTwo},
        {"/statistics?json=1&callback=f", e2e::globalAdminAuth, "no:" + streamTwo},
        {"/statistics?json=1&callback=f", browser + e2e::globalAdminAuth + "Sec-Fetch-Site: same-origin\r\n",
         "no:" + streamTwo},
        {"/statistics?json=1&callback=f&pass=admin-test-secret", "", streamTwo},
        {"/statistics?json=1&callback=f&pass=admin-test-secret", e2e::globalAdminAuth, streamTwo},
        {"/stats?sid=2&json=1", e2e::globalAdminAuth, "\"streamstatus\""},
        {"/stats?sid=2&json=1&callback=f", e2e::globalAdminAuth, "no:\"streamstatus\""},
        {"/stats?sid=2&json=1&callback=f", streamTwoAuth, "no:\"streamstatus\""},
        {"/stats?sid=2&json=1&callback=f&pass=stream2-admin-secret", "", "f({"},
        {"/admin.cgi?sid=1&mode=viewjson&page=3", e2e::globalAdminAuth, "HTTP/1.1 200 OK"},
        {"/admin.cgi?sid=1&mode=viewjson&page=3&callback=f", e2e::globalAdminAuth, "HTTP/1.0 401"},
        {"/admin.cgi?mode=bandwidth&type=json&callback=f", e2e::globalAdminAuth, "HTTP/1.0 401"},
        {"/admin.cgi?mode=ypstatus&type=json&callback=f", e2e::globalAdminAuth, "HTTP/1.0 401"},
        {"/admin.cgi?sid=1&mode=viewjson&page=3&callback=f&pass=admin-test-secret", "",
         "Content-Type:text/javascript;charset=utf-8\r\n"},
        {"/admin.cgi?mode=bandwidth&type=json&callback=f&pass=admin-test-secret", "",
         "Content-Type:text/javascript;charset=utf-8\r\n"},
        {"/admin.cgi?mode=ypstatus&type=json&callback=f&pass=admin-test-secret", "",
         "Content-Type:text/javascript;charset=utf-8\r\n"},
        {"/admin.cgi?mode=ypstatus&type=json&pass=admin-test-secret", "",
         "Content-Type:application/json;charset=utf-8\r\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.target + " " + c.headers);
        const std::string reply = askWhole(port, c.target, c.headers);
        if (c.expect.rfind("no:", 0) == 0)
            EXPECT_FALSE(has(reply, c.expect.substr(3))) << reply;
        else
            EXPECT_TRUE(has(reply, c.expect)) << reply;
    }
    EXPECT_EQ(server.stop(), 0) << server.log();
}

} // namespace
