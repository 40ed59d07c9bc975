// protocol_admincgi::sendBandwidthPage, sendBandwidthXML and sendBandwidthJSON, mode "bandwidth": the
// traffic counters since start as the page "Server Bandwidth Usage", as XML or as JSON (JSONP with a checked
// callback). Each view reads the counters afresh; the reply itself is counted as admin traffic when queued.
#include "admin/protocol_admincgi.h"

#include "admin/adminPageFrame.h"
#include "admin/bandwidthReport.h"
#include "foundation/monotonicClock.h"
#include "foundation/stringUtil.h"
#include "pages/pageReply.h"
#include "pages/statsJSON.h"
#include "pages/statsXML.h"
#include "service/cannedReplies.h"
#include "service/textHelpers.h"

#include <ctime>
#include <string>

using uniString::utf8;

namespace {

// The head stops after one header, without the blank line that ends an HTTP head, so it is only a
// beginning for sendOnePieceReply to complete. The JSON view passes a head of the same shape.
const char xmlHead[] = "HTTP/1.1 200 OK\r\nContent-Type:text/xml\r\n";

// A group's heading row pairs a "t" cell, which has no right border, with an "st" cell, which has
// no left one, so the two read as one box. The byte cells below use "s", closed on all four sides.
const char cellStyles[] =
    "<style type=\"text/css\">"
    ".s{border:1px solid #CCCCCC;padding-left:10px;padding-right:10px;text-align:center;}"
    ".t{border-top:1px solid #CCCCCC;border-bottom:1px solid #CCCCCC;border-left:1px solid #CCCCCC;"
    "padding-left:10px;padding-right:10px;text-align:center;}"
    ".st{border-top:1px solid #CCCCCC;border-right:1px solid #CCCCCC;border-bottom:1px solid #CCCCCC;"
    "padding-left:10px;padding-right:10px;text-align:center;}"
    ".infh{position:static;}</style>";

// Gives plain digits for the XML and JSON views, where a program reads the value; the page uses
// formatByteCount instead. The cast hands tos the same type on platforms where uint64_t is a
// different integer type.
utf8 number(uint64_t value) { return utf8(stringUtil::tos(static_cast<unsigned long long>(value))); }

utf8 withEstimate(uint64_t bytes, long uptime) {
    return bandwidthReport::formatByteCount(bytes) + bandwidthReport::perDayEstimate(bytes, uptime);
}

// The value goes in as it is, without quotes or escaping, so it must already be valid JSON: digits
// or a finished object. No comma is written here or by the callers, so separating the members is
// left to appendJSONKey.
void jsonMember(utf8 &out, const char *name, const utf8 &value) {
    pages::appendJSONKey(out, name);
    out += value;
}

} // namespace

void protocol_admincgi::sendBandwidthPage(unsigned long, int refresh, timeSliceResult &result) {
    // One read serves the whole page, so the three per-day estimates share one uptime.
    const bandwidthReport::figures f = bandwidthReport::read(monotonicClock::seconds());
    const utf8 period = utf8(stringUtil::tos(refresh));
    // The address repeats the period, so a page opened with refresh=30 asks for 30 again on each
    // reload. A missing or non-numeric value arrives as 0 and, like a negative one, gives a page
    // that does not reload.
    const utf8 refreshElement =
        refresh >= 1
            ? adminPageFrame::refreshElement(refresh, "admin.cgi?sid=0&mode=bandwidth&refresh=" + period)
            : utf8();
    // The stream ID is ignored and global rights are fixed here, because the mode table admits
    // only the global administrator to this mode.
    utf8 body = adminPageFrame::top("Server Bandwidth Usage", adminPageFrame::variant::server, 0,
                                    accessRights::global, refreshElement);
    body += cellStyles;
    body +=
        "<br><table cellpadding=\"5\" cellspacing=\"0\" border=\"0\" width=\"100%\"><tr><td class=\"tsp\" "
        "align=\"center\">Total: <b>" +
        withEstimate(f.total, f.uptime) + "</b>&nbsp;&nbsp;&nbsp;|&nbsp;&nbsp;&nbsp;Sent: <b>" +
        withEstimate(f.sent, f.uptime) + "</b>&nbsp;&nbsp;&nbsp;|&nbsp;&nbsp;&nbsp;Received: <b>" +
        withEstimate(f.received, f.uptime) + "</b></td></tr></table>";
    body += "<div><br><table align=\"center\" class=\"ent\" cellspacing=\"0\" cellpadding=\"1\" "
            "style=\"border:0;\">";
    // Puts a blank spacer row between groups but not above the first: three groups get two
    // spacers.
    bool first = true;
    for (const bandwidthReport::group &g : f.groups) {
        if (!first)
            body += "<tr><td style=\"border:0;\">&nbsp;</td></tr>";
        first = false;
        // Titles and row labels are inserted without escaping, so they must already be fit for
        // HTML.
        body += "<tr class=\"infh\"><td class=\"t\">&nbsp;" + utf8(g.title) + "</td><td class=\"st\"><b>" +
                bandwidthReport::formatByteCount(g.total) + "</b></td></tr>";
        for (const bandwidthReport::figure &row : g.rows)
            body += "<tr class=\"t\"><td>" + utf8(row.label) + "</td><td class=\"s\">" +
                    bandwidthReport::formatByteCount(row.bytes) + "</td></tr>";
    }
    body += "</table></div></body></html>";
    body += getUptimeScript(false);
    // The ban list page passes false here to get "Content-Length:" without a blank; this page
    // passes true.
    sendAdminPage(body, true, result);
}

void protocol_admincgi::sendBandwidthXML(timeSliceResult &result) {
    const bandwidthReport::figures f = bandwidthReport::read(monotonicClock::seconds());
    utf8 body = pages::xmlDeclaration;
    body += "<QUORVANESERVER>";
    pages::appendXMLElement(body, "TOTAL", number(f.total));
    pages::appendXMLElement(body, "SENT", number(f.sent));
    pages::appendXMLElement(body, "RECV", number(f.received));
    // TIME is the uptime from the same read, not a time of day.
    pages::appendXMLElement(body, "TIME", utf8(stringUtil::tos(f.uptime)));
    for (const bandwidthReport::group &g : f.groups) {
        // Each group is built on its own and then wrapped as ready markup. TOTAL therefore occurs
        // at the top level and again inside each group, and a reader must tell them apart by their
        // parent.
        utf8 inner;
        pages::appendXMLElement(inner, "TOTAL", number(g.total));
        for (const bandwidthReport::figure &row : g.rows)
            pages::appendXMLElement(inner, row.element, number(row.bytes));
        pages::appendXMLElement(body, g.element, inner);
    }
    body += "</QUORVANESERVER>";
    sendOnePieceReply(utf8(xmlHead), body, result);
}

void protocol_admincgi::sendBandwidthJSON(const utf8 &callback, timeSliceResult &result) {
    // The name is copied unchanged to the front of the script, so it is checked before any output
    // is built. An empty one is no error: it selects plain JSON.
    if (!callback.empty() && !isValidJsonpCallback(callback)) {
        sendMessageAndClose(utf8(std::string(reply400BadRequest)), result);
        return;
    }
    const bandwidthReport::figures f = bandwidthReport::read(monotonicClock::seconds());
    // With callback "cb" the body becomes cb({...}); the closing bracket below depends on the same
    // test, so the two must change together.
    utf8 body = callback.empty() ? utf8() : callback + "(";
    body += "{";
    jsonMember(body, "total", number(f.total));
    jsonMember(body, "sent", number(f.sent));
    jsonMember(body, "recv", number(f.received));
    jsonMember(body, "time", utf8(stringUtil::tos(f.uptime)));
    for (const bandwidthReport::group &g : f.groups) {
        // The brace opened here is closed only when the group is handed to jsonMember, after its
        // last row.
        utf8 inner = "{";
        jsonMember(inner, "total", number(g.total));
        for (const bandwidthReport::figure &row : g.rows)
            jsonMember(inner, row.element, number(row.bytes));
        jsonMember(body, g.element, inner + "}");
    }
    body += "}";
    if (!callback.empty())
        body += ")";
    // JSONP goes as a script, as the public documents do: the saved login never opens it (only pass= does).
    sendOnePieceReply("HTTP/1.1 200 OK\r\nContent-Type:" + utf8(pages::jsonContentType(callback)) + "\r\n",
                      body, result);
}
