// pages::streamPageTop, streamListPageTop, sendHtmlReply: the shared frame of the public pages.
#include "pages/pageFrame.h"

#include "config/config.h"
#include "foundation/ktqxml.h"
#include "foundation/serverIdentity.h"
#include "foundation/serverLinks.h"
#include "foundation/stringUtil.h"
#include "listeners/protocol_HTTPStyle.h"
#include "service/listenIcon.h"
#include "pages/pageReply.h"

#include <string>
#include <vector>

using uniString::utf8;

namespace pages {

namespace {

// Builds the opening HTML that the stream pages and the stream list have in common, and sends the
// finished page. documentStart writes everything up to an opened menu table, the two page-top
// functions add their menu row, and frameClose ends the frame. The caller then appends its own
// content with the closing body and html tags before it calls sendHtmlReply.
const char *const tableOpen = "<table width=\"100%\" border=\"0\" cellpadding=\"0\" cellspacing=\"0\">";

// The doctype keyword is upper case on stream pages, lower case on the list page.
utf8 documentStart(const char *doctypeKeyword, const utf8 &logoText) {
    utf8 out = "<!DOCTYPE ";
    out += doctypeKeyword;
    out +=
        " PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\" \"http://www.w3.org/TR/html4/loose.dtd\">"
        "<html><head><title>Quorvane Server</title>"
        "<link href=\"index.css\" rel=\"stylesheet\" type=\"text/css\"></head><body style=\"margin: 0px;\">";
    out += tableOpen;
    out += "<tr><td><font class=\"logo\">&nbsp;";
    // Goes in as markup, unescaped, so a caller with outside text must escape it first, as
    // streamPageTop does with its title.
    out += logoText;
    out += "</font></td></tr><tr><td align=\"right\"><a target=\"_blank\" title=\"Built: ";
    out += serverIdentity::buildDate;
    out += "\" href=\"";
    out += serverLinks::homePageURL;
    out += "\">Quorvane Server v";
    out += getVersionInfo();
    out += "/";
    out += serverIdentity::platformWord;
    out += "</a>&nbsp;</td></tr><tr><td class=\"thr\" align=\"center\">";
    // This inner table is left open and without a row: what follows must begin with a tr.
    out += tableOpen;
    return out;
}

// Closes, in this order, the menu row, the inner table, the cell and row around it, and the outer
// table. The menu code must therefore leave its row open.
const char *const frameClose = "</tr></table></td></tr></table>";

} // namespace

utf8 streamPageTop(protocol_HTTPStyle &handler, unsigned long sid, const utf8 &title) {
    // Digits only, so it can stand in the links below without escaping.
    const std::string id = stringUtil::tos(sid);
    std::vector<std::string> entries;
    entries.push_back("<a href=\"index.html?sid=" + id + "\">Status</a>");
    if (globalConfig().stream_songHistory(sid) != 0)
        entries.push_back("<a href=\"played.html?sid=" + id + "\">Song History</a>");
    if (handler.isClientAllowed(sid, utf8(), 0))
        entries.push_back(
            "<a href=\"listen.pls?sid=" + id +
            "\">Listen&nbsp;<img border=\"0\" title=\"Listen to Stream\" alt=\"Listen to Stream\" "
            "style=\"vertical-align:middle\" src=\"data:image/png;base64," +
            listenIconPNG + "\"></a>");
    // Points at this server's own redirect, so the URL a source sent is not written into the menu.
    entries.push_back("<a target=\"_blank\" href=\"home.html?sid=" + id + "\">Stream URL</a>");
    entries.push_back("<a href=\"admin.cgi?sid=" + id + "\">Admin Login</a>");
    entries.push_back("<a href=\"admin.cgi\">Server Login</a>");

    utf8 out = documentStart("HTML", "Quorvane " + ktqxml::escapeXML(title.toStdString()));
    out += "<tr class=\"tnl\" align=\"center\">";
    // The separator goes before each entry but the first, so a left-out entry leaves no doubled
    // bar: four entries give four cells and three separators.
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i != 0)
            out += "<td>&nbsp;|&nbsp;</td>";
        out += "<td>" + entries[i] + "</td>";
    }
    out += frameClose;
    return out;
}

utf8 streamListPageTop() {
    utf8 out = documentStart("html", "Quorvane Stream Summary");
    out += "<tr class=\"tnl\"><td align=\"left\">&nbsp;<a target=\"_blank\" href=\"";
    out += serverLinks::supportForumURL;
    out += "\">Help</a>&nbsp;&nbsp;|&nbsp;&nbsp; <a target=\"_blank\" href=\"";
    out += serverLinks::documentationURL;
    out += "\">Documentation</a></td><td align=\"right\"><a href=\"admin.cgi\">Server Login&nbsp;</a></td>";
    out += frameClose;
    return out;
}

void sendHtmlReply(protocol_HTTPStyle &handler, utf8 page, runnable::timeSliceResult &result) {
    const bool gzip = (handler.request().acceptEncoding & 1) != 0;
    handler.sendMessageAndClose(pageReply("text/html;charset=utf-8", std::move(page), gzip), result);
}

} // namespace pages
