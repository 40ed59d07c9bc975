// The public page frame byte for byte: both tops (doctypes, version row, menus with and without Song History
// and Listen), and the HTML reply's gzip choice and Content-Length. Stream tops are read off the status page
// of a stream that has no source.
#include "pages/pageFrame.h"

#include "config/config.h"
#include "foundation/serverIdentity.h"
#include "foundation/serverLinks.h"
#include "listeners/frontDoorTestKit.h"
#include "listeners/listenerTestKit.h"
#include "listeners/pageWriterHooks.h"
#include "service/listenIcon.h"
#include "pages/pageWriters.h"
#include "pages/pagesTestKit.h"
#include "streams/banList.h"
#include "streams/streamDataTestAccess.h"

#include <gtest/gtest.h>

#include <string>

using uniString::utf8;

namespace {

// Builds what both tops share. Only the doctype word and the logo text vary; version, build date
// and home link come from the server's own values, so a new version needs no edit here. The result
// ends inside an inner table that is still open: the caller adds a menu row, starting with its
// "<tr>", and then frameEnd.
std::string frameStart(const std::string &doctype, const std::string &logo) {
    return "<!DOCTYPE " + doctype +
           " PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\" \"http://www.w3.org/TR/html4/loose.dtd\">"
           "<html><head><title>Quorvane Server</title><link href=\"index.css\" rel=\"stylesheet\" "
           "type=\"text/css\"></head><body style=\"margin: 0px;\">"
           "<table width=\"100%\" border=\"0\" cellpadding=\"0\" cellspacing=\"0\">"
           "<tr><td><font class=\"logo\">&nbsp;" +
           logo + "</font></td></tr><tr><td align=\"right\"><a target=\"_blank\" title=\"Built: " +
           serverIdentity::buildDate + "\" href=\"" + serverLinks::homePageURL + "\">Quorvane Server v" +
           getVersionInfo().toStdString() + "/" + serverIdentity::platformWord +
           "</a>&nbsp;</td></tr><tr><td class=\"thr\" align=\"center\">"
           "<table width=\"100%\" border=\"0\" cellpadding=\"0\" cellspacing=\"0\">";
}

// Closes the menu row and the inner table, then the cell, row and outer table that frameStart left
// open. The body element stays open, since only the top is compared.
const std::string frameEnd = "</tr></table></td></tr></table>";
const std::string bar = "<td>&nbsp;|&nbsp;</td>";

// The links carry a fixed sid=2, so the page under test has to be requested for stream 2.
std::string streamTop(const std::string &title, bool songHistory, bool listen) {
    std::string menu = "<tr class=\"tnl\" align=\"center\"><td><a href=\"index.html?sid=2\">Status</a></td>";
    // Each optional entry brings the bar in front of it, so leaving one out also drops its
    // separator. With both gone, Status is followed by a single bar and Stream URL.
    if (songHistory)
        menu += bar + "<td><a href=\"played.html?sid=2\">Song History</a></td>";
    if (listen)
        menu += bar +
                "<td><a href=\"listen.pls?sid=2\">Listen&nbsp;<img border=\"0\" title=\"Listen to Stream\" "
                "alt=\"Listen to Stream\" style=\"vertical-align:middle\" src=\"data:image/png;base64," +
                listenIconPNG + "\"></a></td>";
    menu += bar + "<td><a target=\"_blank\" href=\"home.html?sid=2\">Stream URL</a></td>" + bar +
            "<td><a href=\"admin.cgi?sid=2\">Admin Login</a></td>" + bar +
            "<td><a href=\"admin.cgi\">Server Login</a></td>";
    return frameStart("HTML", "Quorvane " + title) + menu + frameEnd;
}

class PageFrame : public pagesTestKit::writersInstalled {};

TEST_F(PageFrame, StreamTopLeavesOutSongHistoryAndListenWithTheirSeparators) {
    struct Case {
        const char *name;
        listenerTestKit::optionList options;
        const char *visitor;
        bool songHistory;
        bool listen;
    };
    // The song history options and the ban are varied separately: the first removes only Song
    // History, the second only Listen, and the last case shows both effects together.
    const Case cases[] = {
        {"all entries", {}, "127.0.0.1", true, true},
        {"global songhistory 0", {{"songhistory", "0"}}, "127.0.0.1", false, true},
        {"stream songhistory 0", {{"streamsonghistory_2", "0"}}, "127.0.0.1", false, true},
        {"banned visitor", {}, "10.0.0.5", true, false},
        {"both gone", {{"songhistory", "0"}}, "10.0.0.5", false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // SetUp runs once for the whole test, so options and ban of the previous case have to be
        // cleared here.
        clean();
        listenerTestKit::optionList options = c.options;
        options.push_back({"streamid_2", "2"});
        listenerTestKit::loadOptions(options);
        banListInstance.add(utf8("10.0.0.5"), 255, utf8(), 0);
        const std::string body = pagesTestKit::get("/index.html?sid=2", "", c.visitor).body;
        const std::string top = streamTop("Stream Status", c.songHistory, c.listen);
        // Only the leading bytes are compared, as the page goes on after the frame. A body shorter
        // than the top gives a shorter string and a plain mismatch.
        EXPECT_EQ(body.substr(0, top.size()), top);
    }
}

TEST_F(PageFrame, ListTopHasTheLowerCaseDoctypeAndTheHelpMenu) {
    // Called directly, without a request: this top takes no stream and no visitor.
    EXPECT_EQ(pages::streamListPageTop(),
              frameStart("html", "Quorvane Stream Summary") +
                  "<tr class=\"tnl\"><td align=\"left\">&nbsp;<a target=\"_blank\" href=\"" +
                  serverLinks::supportForumURL +
                  "\">Help</a>&nbsp;&nbsp;|&nbsp;&nbsp; <a target=\"_blank\" href=\"" +
                  serverLinks::documentationURL +
                  "\">Documentation</a></td><td align=\"right\"><a href=\"admin.cgi\">Server Login&nbsp;</a>"
                  "</td>" +
                  frameEnd);
}

TEST_F(PageFrame, ListenIconIsA22By13GreyAlphaPNG) {
    const std::string png = pagesTestKit::base64Decode(listenIconPNG);
    // Stops the test before the reads below, the last of which is at index 25.
    ASSERT_GE(png.size(), 26u);
    EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
    EXPECT_EQ(png.substr(12, 4), "IHDR");
    // The signature takes 8 bytes, the chunk length and type 4 each, so width and height start at
    // 16 as big-endian numbers: 0x16 is 22, 0x0d is 13. The explicit length 8 is needed because
    // the literal contains zero bytes.
    EXPECT_EQ(png.substr(16, 8), std::string("\0\0\0\x16\0\0\0\x0d", 8));
    EXPECT_EQ(png[24], 8); // bit depth
    EXPECT_EQ(png[25], 4); // grey with alpha
}

// A page is gzipped only when the client takes gzip and that makes it smaller; Content-Length is always the
// body actually sent.
TEST_F(PageFrame, HtmlReplyGzipsOnlyWhenAcceptedAndSmaller) {
    listenerTestKit::loadOptions({{"streamid_2", "2"}});
    const frontDoorTestKit::reply plain = pagesTestKit::get("/index.html?sid=2");
    // Compared only up to Content-Length, whose value depends on the page. A Content-Encoding line
    // ahead of it would break the match.
    EXPECT_EQ(
        plain.head.substr(0, plain.head.find("Content-Length:")),
        "HTTP/1.1 200 OK\r\nContent-Type:text/html;charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n");
    EXPECT_EQ(plain.header("Content-Length"), std::to_string(plain.body.size()));

    const frontDoorTestKit::reply zipped =
        pagesTestKit::get("/index.html?sid=2", "Accept-Encoding: gzip\r\n");
    EXPECT_EQ(zipped.header("Content-Encoding"), "gzip");
    EXPECT_EQ(zipped.header("Content-Length"), std::to_string(zipped.body.size()));
    EXPECT_LT(zipped.body.size(), plain.body.size());
    // The two replies come from separate requests, so this also needs the page to come out the
    // same both times.
    EXPECT_EQ(pagesTestKit::gunzip(zipped.body), plain.body);
}

} // namespace
