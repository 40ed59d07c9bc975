// The pieces the admin pages share: both uptime scripts, the display form of a URL, the client badges, the
// order of unique listeners and the admin page reply. The scripts read only serverStartTime and the clock.
#include "admin/protocol_admincgi.h"

#include "admin/adminIcons.h"
#include "admin/adminPageFrame.h"
#include "foundation/monotonicClock.h"
#include "foundation/stringUtil.h"
#include "service/serverInfo.h"

#include <algorithm>
#include <ctime>

using uniString::utf8;

namespace {

const char *const scriptOpen = "<script type=\"text/javascript\" language=\"javascript\">"
                               "function $(id){return document.getElementById(id);}";

// time(t): t seconds in words, years of 52 weeks; every unit but seconds ends in a blank, 0 gives "".
const char *const timeFunction =
    "function time(t){var m=parseInt(t/60);var s=t%60;var h=parseInt(m/60);m=m%60;var d=parseInt(h/24);"
    "h=h%24;var w=parseInt(d/7);d=d%7;var y=parseInt(w/52);w=w%52;var r=\"\";"
    "function u(n,l,b){if(n!=0){r+=n+\" \"+l+(n!=1?\"s\":\"\")+(b?\" \":\"\");}}"
    "u(y,\"year\",1);u(w,\"week\",1);u(d,\"day\",1);u(h,\"hour\",1);u(m,\"minute\",1);u(s,\"second\",0);"
    "return r;}";

struct badge {
    unsigned bit;
    const char *label;
    const char *const *image;
};

utf8 badgeElement(const char *label, const char *image) {
    utf8 out = "<img border=\"0\" src=\"data:image/png;base64,";
    out += image;
    out += "\" style=\"float:right\" alt=\"";
    out += label;
    out += "\" title=\"";
    out += label;
    out += "\">";
    return out;
}

} // namespace

utf8 protocol_admincgi::getUptimeScript(bool bare) {
    const long long start =
        std::max(0LL, static_cast<long long>(monotonicClock::seconds() - serverStartTime.load()));
    utf8 script;
    if (!bare)
        script += scriptOpen;
    script += "var i=" + stringUtil::tos(start) + ";";
    script += timeFunction;
    script += "function count(){i++;$('up').innerHTML=\"&nbsp;Uptime: \"+(i==0?\"Starting...\":time(i));}"
              "count();setInterval(count,1000);";
    if (!bare)
        script += "</script>";
    return script;
}

utf8 protocol_admincgi::getStreamUptimeScript(unsigned long, long seconds) {
    utf8 script = scriptOpen;
    script += "var is=" + stringUtil::tos(seconds) + ";";
    script += timeFunction;
    // The waiting form of the Listeners page has no up2 cell: the counter then writes nowhere.
    script +=
        "function counts(){is++;var c=$('up2');if(c)c.innerHTML=\"<b>\"+(is==0?\"Starting...\":time(is))+"
        "\"</b>\";}counts();setInterval(counts,1000);</script>";
    return script;
}

utf8 protocol_admincgi::displayURLText(const utf8 &url) {
    utf8 text = url.compare(0, 7, utf8("http://")) == 0 ? url.substr(7) : url;
    // Escaping changes neither "/stream/" nor the place of the last "/", so cutting first gives the same.
    const utf8::size_type stream = text.find("/stream/");
    const utf8::size_type last = text.rfind('/');
    if (stream != utf8::npos && last != utf8::npos && stream < last && last + 1 == text.size())
        text = text.substr(0, last);
    return text;
}

utf8 protocol_admincgi::getDisplayURL(utf8 &url) {
    url = displayURLText(url).escapeXML();
    return url;
}

utf8 protocol_admincgi::getClientIcon(unsigned kindBits) {
    // The first row whose bit is set names the client; a framed Orvik player is still the Orvik player.
    static const badge order[] = {
        {0x02, "HTML5 Client", &adminIcons::iconHTML5},
        {0x10, "Icecast Client / Relay", &adminIcons::iconIcecast},
        {0x20, "VLC Client", &adminIcons::iconVLC},
        {0x08, "Orvik Client", &adminIcons::iconOrvik},
        {0x40, "Foobar2000 Client", &adminIcons::iconFoobar2000},
    };
    utf8 client;
    if (kindBits & 0x01) {
        client = (kindBits & 0x08) ? badgeElement("Orvik Client", adminIcons::iconOrvik)
                                   : badgeElement("v2 Client", adminIcons::iconV2);
    } else {
        for (const badge &b : order)
            if (kindBits & b.bit) {
                client = badgeElement(b.label, *b.image);
                break;
            }
        if (client.empty())
            client = badgeElement("v1 Client", adminIcons::iconV1);
    }
    // The relay badge goes first; both float right.
    if (kindBits & 0x04)
        return badgeElement("Relay Connection", adminIcons::iconRelay) + client;
    return client;
}

bool protocol_admincgi::sortByConnectTime(const stats::uniqueClientData_t &a,
                                          const stats::uniqueClientData_t &b) {
    return a.connectTime < b.connectTime;
}

void protocol_admincgi::sendAdminPage(const utf8 &body, bool blankInContentLength, timeSliceResult &result) {
    sendOnePieceReply(utf8(adminPageFrame::replyHead), body, result, blankInContentLength);
}
