// The Listeners and Status page over a loopback admin connection: its reply head and frame, the normal page
// against the waiting form and the scripts after the document, the log links by the stream's own admin
// password, gzip, a stream that is not there, and the stream reference given back after every build.
#include "admin/adminTestKit.h"
#include "admin/streamReference.h"
#include "foundation/gunzipForTests.h"
#include "streams/clientProtocol.h"
#include "streams/stats.h"
#include "streams/statsTestAccess.h"
#include "streams/streamTestFixture.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <vector>

using namespace adminTestKit;
using T = streamDataTestAccess;

namespace {

// Adds nothing to clientProtocol. One object is made for each listener a test adds, so that stats
// gets a distinct pointer for each of them.
struct testListener : clientProtocol {};

// Holds just the first two lines of the head. The tests append an optional Content-Encoding line,
// the Content-Length and the blank line, and compare the whole head, so an extra header or another
// order fails too.
const std::string pageHead = "HTTP/1.1 200 OK\r\nContent-Type:text/html;charset=utf-8\r\n";
// Stops short of the closing head tag, because the normal page closes the head here while the
// waiting form first puts in its refresh tag.
const std::string documentStart =
    "<!DOCTYPE html PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\" "
    "\"http://www.w3.org/TR/html4/loose.dtd\"><html><head><title>Quorvane Administrator</title><link "
    "href=\"index.css\" rel=\"stylesheet\" type=\"text/css\">";
// The session part is fixed to sid=1, so this and the two texts below fit only a request for
// stream 1.
const std::string refreshMeta = "<meta http-equiv=\"refresh\"content=\"5; url=admin.cgi?sid=1\">";
// Runs on through the closing tags to the end of the document. Matched right behind the menu's
// end, it proves that no other content stands between the menu and the end of the page.
const std::string waitingCell =
    "<br><table cellpadding=\"5\" cellspacing=\"0\" border=\"0\" width=\"100%\"><tr><td align=\"center\" "
    "id=\"counter\"><br>Waiting 5 seconds for any configuration changes to take effect.<br>If not "
    "automatically redirected or do not want to wait, <a href=\"admin.cgi?sid=1\">click "
    "here.</a><br><br></td></tr></table></tr></table></td></tr></table></body></html>";
// The script lowers c before it tests it: from 5 the texts show 4, 3, 2 and 1, and at 0 the cell
// is left as it was. The cell it rewrites is the one with the id "counter" in waitingCell.
const std::string countdown =
    "<script type=\"text/javascript\" language=\"javascript\">function $(id){return "
    "document.getElementById(id);}var c = 5;function countDown(){c--;if(c > 0){$('counter').innerHTML = "
    "\"<br>Waiting \"+c+\" seconds for any configuration changes to take effect.<br>If not automatically "
    "redirected or do not want to wait, <a href=\\\"admin.cgi?sid=1\\\">click "
    "here.</a><br><br>\";}}setInterval(countDown,1000);</script>";

bool has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// The search goes on one character after the start of each match, so overlapping matches count
// too: "aa" is found twice in "aaa". The texts counted here cannot overlap themselves, so the
// number is that of the listeners.
std::size_t count(const std::string &text, const std::string &part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

struct reply {
    std::string head, body;
};

// Cuts at the first blank line and leaves it with the head, so that comparing the head also checks
// how it ends. A reply without a blank line comes back as all head and an empty body.
reply split(const std::string &whole) {
    const auto at = whole.find("\r\n\r\n");
    if (at == std::string::npos)
        return {whole, ""};
    return {whole.substr(0, at + 4), whole.substr(at + 4)};
}

// Runs each request through the real handler by way of page(), against streams and listeners which
// the test registers itself beforehand. Streams, stats and configuration are shared by the whole
// process, so SetUp and TearDown put them back around each test.
class listenersPage : public streamTestFixture {
protected:
    void SetUp() override {
        streamTestFixture::SetUp();
        statsTestAccess::reset();
    }
    // The stats were handed raw pointers to the listeners, so they are reset while those objects
    // still exist; the objects go only after that.
    void TearDown() override {
        statsTestAccess::reset();
        m_listeners.clear();
        streamTestFixture::TearDown();
    }
    // The extra options are put behind the base ones, so a case names only what it changes. The
    // passwords are set up after loading, because that step works on the stream configurations
    // just read.
    static void configure(const listenerTestKit::optionList &extra = {}) {
        listenerTestKit::optionList options = {
            {"password", "srcpw"}, {"adminpassword", "adminpw"}, {"streamid_1", "1"}};
        options.insert(options.end(), extra.begin(), extra.end());
        listenerTestKit::loadOptions(options);
        globalConfig().setupPasswords(globalConfig().getStreamConfigs(true));
    }
    // The object is put into m_listeners first and its raw pointer passed on from there. A failed
    // ASSERT leaves only this helper, not the test that called it.
    void listen(unsigned long sid, const std::string &address) {
        m_listeners.push_back(std::make_unique<testListener>());
        ASSERT_TRUE(stats::addClient(sid, m_listeners.back().get(), utf8(address), utf8(address), 5000,
                                     utf8("ExamplePlayer/1.0"), false, streamData::ICY_SOURCE, false));
    }
    // Takes the query by value because it adds the administrator's password to it. An
    // acceptEncoding of 0 asks for the plain page; the gzip tests pass 1.
    static reply page(pairs query, int acceptEncoding = 0) {
        query.emplace_back("pass", "adminpw");
        return split(serve<protocol_admincgi>({query, {}, "GET", acceptEncoding}));
    }

    // Owns the listeners through pointers, so that a growing vector moves the pointers and not the
    // objects, and the addresses given to stats stay valid.
    std::vector<std::unique_ptr<testListener>> m_listeners;
};

TEST_F(listenersPage, NormalPageHasTheFrameTheTableAndBothUptimeScripts) {
    configure();
    streamData *s = T::registerStream(1);
    listen(1, "10.0.0.1");
    const reply r = page({{"sid", "1"}});
    // The length is taken from the body that arrived, so a page cut short or one with bytes left
    // over fails here.
    EXPECT_EQ(r.head, pageHead + "Content-Length: " + std::to_string(r.body.size()) + "\r\n\r\n");
    // Searching backwards from position 0 can match only at the very start, which makes this a
    // test for a prefix.
    EXPECT_EQ(r.body.rfind(documentStart + "</head><body style=\"margin: 0px;\">", 0), 0u) << r.body;
    EXPECT_TRUE(has(r.body, "<font class=\"logo\">&nbsp;Quorvane Listeners and Status</font>"));
    EXPECT_TRUE(has(r.body, "Current Listener List"));
    EXPECT_TRUE(has(r.body, "&mode=bandst&bandst=10.0.0.1&banmsk=255"));
    EXPECT_FALSE(has(r.body, "id=\"counter\""));
    EXPECT_FALSE(has(r.body, "countDown"));

    // After the document: the stream's counter (its source is on), then the server's.
    const std::size_t end = r.body.find("</body></html>");
    const std::size_t streamScript = r.body.find("var is=");
    // The "=" right after the i keeps this search from finding the stream's "var is=".
    const std::size_t serverScript = r.body.find("var i=");
    ASSERT_NE(end, std::string::npos);
    EXPECT_LT(end, streamScript);
    // This also catches a missing stream script: its position would be npos, which passes the
    // comparison above but is less than nothing here.
    EXPECT_LT(streamScript, serverScript);
    EXPECT_TRUE(has(r.body, "$('up2')"));
    EXPECT_EQ(r.body.substr(r.body.size() - 9), "</script>");
    // The registration itself counts as 1, so any higher number would mean that the page kept its
    // reference.
    EXPECT_EQ(T::refCount(s), 1);

    // Without a source only the server's counter runs.
    T::setSourceConnected(s, false);
    const reply off = page({{"sid", "1"}});
    EXPECT_FALSE(has(off.body, "var is="));
    // The text runs from the end of the document straight into the server's counter, so no other
    // script can stand between them.
    EXPECT_TRUE(has(off.body,
                    "</body></html><script type=\"text/javascript\" language=\"javascript\">function "
                    "$(id){return document.getElementById(id);}var i="));
    EXPECT_EQ(T::refCount(s), 1);
}

TEST_F(listenersPage, WaitingFormShowsOnlyTheNoticeAndCountsDown) {
    configure();
    streamData *s = T::registerStream(1);
    listen(1, "10.0.0.1");
    const reply r = page({{"sid", "1"}, {"refresh", "1"}});
    EXPECT_EQ(r.head, pageHead + "Content-Length: " + std::to_string(r.body.size()) + "\r\n\r\n");
    EXPECT_EQ(r.body.rfind(documentStart + refreshMeta + "</head>", 0), 0u) << r.body;
    // The notice closes the menu's tables directly; the countdown, the stream counter at 0 and the server
    // counter follow the document.
    const std::string menuEnd = "Server Login</a></td></tr></table></td></tr></table>";
    // The four pieces are joined into one text on purpose: finding it proves their order and that
    // nothing lies between them, which separate searches would not.
    EXPECT_TRUE(
        has(r.body, menuEnd + waitingCell + countdown +
                        "<script type=\"text/javascript\" language=\"javascript\">function $(id){return "
                        "document.getElementById(id);}var is=0;"))
        << r.body;
    EXPECT_FALSE(has(r.body, "Current Listener List"));
    EXPECT_FALSE(has(r.body, "Current Stream Information"));
    EXPECT_EQ(T::refCount(s), 1);
    // The server uptime counter's global "i" is its own: the countdown must not count it down.
    const std::size_t uptimeVar = r.body.find("var i=");
    ASSERT_NE(uptimeVar, std::string::npos);
    EXPECT_EQ(r.body.find("var i=", uptimeVar + 1), std::string::npos);
    // Looks for the name i under other spellings. The countdown uses c, and a second script that
    // declared or lowered i would change the server's counter, since both scripts share the page's
    // globals.
    EXPECT_FALSE(has(r.body, "var i ="));
    EXPECT_FALSE(has(r.body, "(i--") || has(r.body, "{i--"));

    // A refresh that says no is the normal page.
    for (const char *no : {"0", "no", "false", ""}) {
        const reply normal = page({{"sid", "1"}, {"refresh", no}});
        EXPECT_FALSE(has(normal.body, "http-equiv")) << no;
        EXPECT_TRUE(has(normal.body, "Current Listener List")) << no;
    }
}

TEST_F(listenersPage, LogLinksOnlyWithoutTheStreamsOwnAdminPassword) {
    // The middle case sets the option to an empty value, which must count the same as not setting
    // it: the links stay. Only a password with text in it takes them away.
    struct {
        listenerTestKit::optionList options;
        bool logLinks;
    } cases[] = {
        {{}, true},
        {{{"streamadminpassword_1", ""}}, true},
        {{{"streamadminpassword_1", "own"}}, false},
    };
    for (const auto &c : cases) {
        // Drops what the round before loaded, so each case starts from its own options alone.
        globalConfig().clearAll();
        configure(c.options);
        const reply r = page({{"sid", "1"}});
        // One comparison serves both outcomes: the complete link cell has to be found exactly when
        // the case expects it.
        EXPECT_EQ(has(r.body, "<td><a href=\"admin.cgi?sid=1&mode=viewlog\">Log</a> (<a "
                              "href=\"admin.cgi?sid=1&mode=viewlog&viewlog=tail\">Tailing</a>&nbsp;|&nbsp;<a "
                              "href=\"admin.cgi?sid=1&mode=viewlog&viewlog=save\">Save</a>)</td>"),
                  c.logLinks)
            << (c.options.empty() ? "unset" : c.options[0].second);
    }
}

TEST_F(listenersPage, GzipBodyInflatesToThePlainPageAndItsLengthIsTheBytesSent) {
    configure();
    // No stream: nothing on the page moves with the clock before the scripts.
    const reply plain = page({{"sid", "1"}});
    const reply packed = page({{"sid", "1"}}, 1);
    EXPECT_EQ(packed.head, pageHead + "Content-Encoding:gzip\r\nContent-Length: " +
                               std::to_string(packed.body.size()) + "\r\n\r\n");
    // A body that does not unpack turns into a marker text, so the check below fails and prints it
    // instead of reading an empty optional.
    const std::string inflated = gunzipForTests::gunzip(packed.body).value_or("(bad gzip)");
    const std::string close = "</body></html>";
    ASSERT_TRUE(has(inflated, close)) << inflated;
    // Only the part before the end of the document is compared. The scripts behind it carry the
    // uptime, which may have moved on between the two requests.
    EXPECT_EQ(inflated.substr(0, inflated.find(close)), plain.body.substr(0, plain.body.find(close)));
    EXPECT_EQ(inflated.substr(inflated.size() - 9), "</script>");
}

TEST_F(listenersPage, ThousandsOfListenersOfOneAddressAreWrittenOverManySlices) {
    // 3000 listeners behind one address (a reverse proxy): the page is made a share per slice, the worker
    // given back in between, and it is the whole page, plain and compressed. The XML and JSON listener
    // reports likewise.
    configure({{"maxuser", "5000"}});
    T::registerStream(1);
    for (int i = 0; i < 3000; ++i)
        listen(1, "10.0.0.1");
    // Gives a low estimate of the page's size: 3000 * 300 is 900000 bytes, and divided by 65536
    // that is 13 in whole numbers. The handler therefore has to give the worker back at least 14
    // times.
    const std::size_t rowBytes = 300; // far less than a row of the page takes
    for (const int gzip : {0, 1}) {
        const slicedServe served =
            serveInSlices<protocol_admincgi>({{{"sid", "1"}, {"pass", "adminpw"}}, {}, "GET", gzip});
        const reply r = split(served.reply);
        const std::string body = gzip ? gunzipForTests::gunzip(r.body).value_or("(bad gzip)") : r.body;
        // The length counts the bytes sent, so for gzip it is checked against the packed body and
        // not the inflated one.
        EXPECT_EQ(r.head, pageHead + (gzip ? "Content-Encoding:gzip\r\n" : "") +
                              "Content-Length: " + std::to_string(r.body.size()) + "\r\n\r\n");
        EXPECT_EQ(count(body, "ExamplePlayer/1.0"), 3000u);
        // The listeners share one address, so a single cell spans all of their 3000 rows.
        EXPECT_TRUE(has(body, "rowspan=\"3000\""));
        EXPECT_EQ(body.substr(body.size() - 9), "</script>");
        EXPECT_GT(static_cast<std::size_t>(served.yielded), 3000 * rowBytes / (64 * 1024)) << gzip;
    }
    for (const char *mode : {"viewxml", "viewjson"}) {
        const slicedServe served = serveInSlices<protocol_admincgi>(
            {{{"sid", "1"}, {"pass", "adminpw"}, {"mode", mode}, {"page", "3"}}, {}, "GET", 0});
        const reply r = split(served.reply);
        // These two reports write the header without a blank after the colon, unlike the page,
        // hence the different text.
        EXPECT_TRUE(has(r.head, "Content-Length:" + std::to_string(r.body.size()) + "\r\n")) << r.head;
        EXPECT_EQ(count(r.body, "ExamplePlayer"), 3000u) << mode;
        EXPECT_GT(served.yielded, 3) << mode;
    }
}

TEST_F(listenersPage, AStreamThatIsNotThereStillGetsTheWholePage) {
    configure();
    const reply r = page({{"sid", "7"}});
    EXPECT_EQ(r.head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    EXPECT_EQ(r.body.rfind(documentStart, 0), 0u);
    // The links are built from the number asked for, even though no stream has it.
    EXPECT_TRUE(has(r.body, "admin.cgi?sid=7&mode=history"));
    EXPECT_FALSE(has(r.body, "Current Listener List"));
    EXPECT_FALSE(has(r.body, "var is="));
    EXPECT_TRUE(has(r.body, "</body></html>"));
}

TEST_F(listenersPage, TheStreamReferenceGoesBackAlsoWhenTheBuildThrows) {
    streamData *s = T::registerStream(1);
    // Inside the block the count is 2, one for the registration and one for the held reference.
    // The exception leaves the block, which destroys the reference on the way out, so the count
    // must be back at 1 afterwards.
    EXPECT_THROW(
        {
            const streamReference held(1, "[test] ");
            ASSERT_EQ(held.get(), s);
            EXPECT_EQ(T::refCount(s), 2);
            throw std::runtime_error("build failed");
        },
        std::runtime_error);
    EXPECT_EQ(T::refCount(s), 1);
    // No stream 9 is registered: the reference is then simply empty and does not throw, which lets
    // a page for a missing stream be built.
    const streamReference none(9, "[test] ");
    EXPECT_EQ(none.get(), nullptr);
}

} // namespace
