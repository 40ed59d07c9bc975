// protocol_admincgi::sendSourcesPage, mode "sources": the page "Server Source Login Details", what to enter
// in an encoder for each configured stream (or the relay that feeds it) and for any other stream ID. It shows
// whether a password is set, never the password: the page is easily saved, printed or shared.
#include "admin/protocol_admincgi.h"

#include "admin/adminPageFrame.h"
#include "config/config.h"
#include "config/serviceFlags.h"
#include "config/streamConfig.h"
#include "foundation/ktqxml.h"
#include "foundation/stringUtil.h"
#include "service/textHelpers.h"
#include "streams/streamData.h"

#include <string>

using uniString::utf8;

namespace {

// Markup that fits into the middle of the page: it first closes the cell, row and table
// sendSourcesPage has just opened, and it ends inside a cell of a nested table, where the stream
// boxes are then added. The closing tags at the end of sendSourcesPage match what is left open
// here, so the two must change together.
const char informationBox[] =
    "</td></tr></table><div style=\"padding-left:10px;padding-right:10px;\"><br><table align=\"center\" "
    "width=\"100%\"><tr valign=\"top\"><td><table border=\"0\" cellspacing=\"0\" cellpadding=\"0\" "
    "style=\"padding-left:10px;\"><tr><td><div style=\"width:215px;\" class=\"infb\"><div align=\"center\" "
    "class=\"infh\"><b>Information</b></div>Here are the login details to enter in your chosen source "
    "software "
    "so it can then be used to connect to the server.<br><br><b>Note:</b> Names of options in the source "
    "software may vary from those shown.<br><br><b><font color=\"red\">*</font></b> This may not be correct "
    "and "
    "is a best guess from the current connection.<br><br><hr><br>For the qv_trans examples, replace "
    "<b>_x</b> with the encoder number appropriate for your setup e.g. for encoder 1 change <b>_x</b> to "
    "<b>_1</b> like <b>serverip_1=1</b><br><br><hr><br>The example JSON-P response uses callback=func which "
    "can be changed to a custom value as required for usage.<br><br></div>";

utf8 escaped(const utf8 &text) { return ktqxml::escapeXML(text.toStdString()); }

// Whether a password is there, in place of the password itself.
utf8 passwordState(const utf8 &password) { return utf8(password.empty() ? "(not set)" : "(set)"); }

// The server values each box writes. Both hosts are already XML-escaped when sendSourcesPage fills
// them in, so the boxes insert them as they are; escaping again would show the entities as text.
struct serverFacts {
    utf8 addressHost; // the Server Address lines and the links
    utf8 exampleHost; // the qv_trans example
    utf8 port;
    // Scheme, host and port without a closing slash; linkLines adds paths that begin with one.
    utf8 linkBase;
};

// Limit text and example value of a bitrate limit in bits per second; none at or below 0.
utf8 limitText(int bitrate) {
    // Whole kilobits, the rest cut off: 128000 gives "128 kbps", 128500 gives the same and 999
    // gives "0 kbps".
    return bitrate <= 0 ? utf8("Unlimited") : utf8(stringUtil::tos(bitrate / 1000) + " kbps");
}
utf8 exampleBitrate(int bitrate) {
    // Stays in bits per second, unlike limitText, so a limit of 128000 reads 128000 here. The
    // placeholder is written with entities because it goes into the page unescaped.
    return bitrate <= 0 ? utf8("&lt;any valid bitrate&gt;") : utf8(stringUtil::tos(bitrate));
}

// The playlist, history and statistics links; id is the stream number ("xx" for any other stream).
utf8 linkLines(const serverFacts &server, const std::string &id) {
    const utf8 base = server.linkBase;
    // Already holds the "?", so every further parameter is joined with "&".
    const utf8 query = "?sid=" + id;
    utf8 out = "<br>Listen:<br><b><a href=\"" + base + "/listen.pls?sid=" + id +
               "\">PLS</a>&nbsp;&nbsp;<a href=\"" + base + "/listen.m3u?sid=" + id +
               "\">M3U</a>&nbsp;&nbsp;<a href=\"" + base + "/listen.asx?sid=" + id +
               "\">ASX</a>&nbsp;&nbsp;<a href=\"" + base + "/listen.xspf?sid=" + id +
               "\">XSPF</a>&nbsp;&nbsp;<a href=\"" + base + "/listen.qtl?sid=" + id +
               "\">QTL</a></b><br><br>Song History:<br><b><a href=\"";
    out += base + "/played" + query + "&type=xml\">XML</a>&nbsp;&nbsp;<a href=\"" + base + "/played" + query +
           "&type=json\">JSON</a>&nbsp;&nbsp;<a href=\"" + base + "/played" + query +
           "&type=json&callback=func\">JSON-P</a></b><br><br>Stream Statistics:<br><b><a href=\"";
    out += base + "/stats" + query + "\">XML</a>&nbsp;&nbsp;<a href=\"" + base + "/stats" + query +
           "&json=1\">JSON</a>&nbsp;&nbsp;<a href=\"" + base + "/stats" + query +
           "&json=1&callback=func\">JSON-P</a></b><br>";
    return out;
}

utf8 normalBox(const config::streamConfig &record, const serverFacts &server, int serverBitrate) {
    const std::string id = stringUtil::tos(record.streamID);
    // Stream 1 takes its legacy port from the running server's value, every other stream from its
    // own record. 0 or less means there is none; 8001 is shown below as 8000.
    const int legacy = record.streamID == 1 ? legacySourcePort.load() : record.portLegacy;
    // The stream's own limit counts only when it is above 0. With 0 here and 128000 for the server
    // the box shows 128 kbps; with both at 0 it shows "Unlimited".
    const int bitrate = record.maxBitrate > 0 ? record.maxBitrate : serverBitrate;
    utf8 out = "<div class=\"infb\" style=\"max-width:300px;word-wrap:break-word;\"><div align=\"center\" "
               "class=\"infh\"><b>Stream #" +
               id + "</b></div>";
    if (!record.relayURL.url.empty()) {
        // A copy, because getDisplayURL overwrites its argument with the shortened and escaped
        // text, and the record is const.
        utf8 relay = record.relayURL.url;
        out += "<b>Note:</b> Configured as a relay to use:<br><b>" + protocol_admincgi::getDisplayURL(relay) +
               "</b><br><br>";
    }
    out += "Stream ID: <b>" + id;
    out += "</b><br>Server Address: <b>" + server.addressHost;
    out += "</b> <b>(<font color=\"red\">*</font>)</b><br>Source Port: <b>" + server.port;
    // The legacy listener's port less one: what an ICY encoder is given as its base port.
    out += "</b><br>Legacy Source Port: <b>" +
           (legacy > 0 ? utf8(stringUtil::tos(legacy - 1)) : utf8("Disabled"));
    out += "</b><br>Password: <b>" + passwordState(record.password);
    out += "</b><br>Max Bitrate Allowed: <b>" + limitText(bitrate);
    // Only stream 1 with a legacy port is shown as taking v1; another stream shows v2 even when
    // its record has a legacy port.
    out += "</b><br>Protocol Mode: <b>" + utf8(record.streamID == 1 && legacy > 0 ? "v1 or v2" : "v2");
    // From here to the closing tag the text is preformatted, so each "\n" is a visible line break
    // and starts the next setting.
    out += "</b><br><br><br>qv_trans example:<pre><b>streamid_x=" + id;
    out += "\nserverip_x=" + server.exampleHost;
    out += "\nserverport_x=" + server.port;
    out += "\npassword_x=" + passwordState(record.password);
    out += "\nprotocol_x=2\nbitrate_x=" + exampleBitrate(bitrate);
    out += "</b></pre>";
    return out + linkLines(server, id) + "</div>";
}

// The box for a stream whose relay is running. It gives no address, port or example, since a
// source could not connect now; the listener links stay, as they depend only on the stream number.
utf8 relayBox(const config::streamConfig &record, const serverFacts &server) {
    const std::string id = stringUtil::tos(record.streamID);
    utf8 out =
        "<div class=\"infb\" style=\"max-width:215px;word-wrap:break-word;\"><div align=\"center\" "
        "class=\"infh\"><b>Stream #" +
        id +
        "</b></div>This stream has been configured for use as a relay which is currently active.<br><br>Any "
        "source connections attempted will be blocked whilst the relay is active.<br><br>Password: <b>" +
        passwordState(record.password);
    out += "</b><br>Source: <b>" + urlLink(protocol_admincgi::displayURLText(record.relayURL.url), false) +
           "</b><br>";
    if (!record.backupURL.url.empty())
        out += "Backup Source: <b>" +
               urlLink(protocol_admincgi::displayURLText(record.backupURL.url), false) + "</b><br>";
    return out + linkLines(server, id) + "</div>";
}

utf8 otherStreamsBox(const utf8 &configuredIds, const serverFacts &server, const utf8 &password,
                     int bitrate) {
    // Decides both the heading and the ID text. With "1, 2" they read "All Other Streams" and "any
    // value other than 1, 2"; with an empty list, "All Streams" and "any value".
    const bool withList = !configuredIds.empty();
    const utf8 anyValue = "&lt;any value" + (withList ? " other than " + configuredIds : utf8()) + "&gt;";
    utf8 out = "<div class=\"infb\" style=\"max-width:300px;word-wrap:break-word;\"><div align=\"center\" "
               "class=\"infh\"><b>All" +
               utf8(withList ? " Other" : "") + " Streams</b></div>Stream ID: <b>" + anyValue +
               "</b><br>Server Address: <b>" + server.addressHost;
    out += "</b> <b>(<font color=\"red\">*</font>)</b><br>Server Port: <b>" + server.port +
           "</b><br>Password: <b>" + passwordState(password);
    out += "</b><br>Max Bitrate Allowed: <b>" + limitText(bitrate);
    out += "</b><br>Protocol Mode: <b>v2</b><br><br><br>qv_trans example:<pre><b>streamid_x=" + anyValue +
           "\nserverip_x=" + server.exampleHost;
    out += "\nserverport_x=" + server.port + "\npassword_x=" + passwordState(password) +
           "\nprotocol_x=2\nbitrate_x=" + exampleBitrate(bitrate) + "</b></pre>";
    out += linkLines(server, "xx");
    out +=
        "<br><b>Note:</b> Replace the '<b>xx</b>' in '<b>sid=xx</b>' from all of the example links with the "
        "stream number required.<br></div>";
    return out;
}

} // namespace

void protocol_admincgi::sendSourcesPage(const utf8 &serverHost, timeSliceResult &result) {
    utf8 body = adminPageFrame::top("Server Source Login Details", adminPageFrame::variant::server, 0,
                                    accessRights::global);
    const config &cfg = globalConfig();
    const config::streamConfigs_t records = cfg.getStreamConfigs(true);
    const bool onlyConfigured = cfg.requireStreamConfigs();
    const int serverBitrate = cfg.maxBitrate();
    // Only whether it is empty reaches the page, through passwordState.
    const utf8 serverPassword = cfg.password();

    serverFacts server;
    // The placeholders are escaped too, or a browser would take their angle brackets for a tag and
    // show nothing.
    server.addressHost = escaped(serverHost.empty() ? utf8("<enter_server_address>") : serverHost);
    server.exampleHost = escaped(serverHost.empty() ? utf8("<enter server address>") : serverHost);
    server.port = utf8(stringUtil::tos(basePort.load()));
    // Built from the escaped host because it is written into href attributes. Needs addressHost
    // and port to be set first.
    server.linkBase = "http://" + server.addressHost + ":" + server.port;

    body +=
        "<br><table cellpadding=\"5\" cellspacing=\"0\" border=\"0\" width=\"100%\"><tr><td class=\"tsp\" "
        "align=\"center\">";
    body += onlyConfigured ? "Sources are only able to connect on the configured streams shown"
                           : "Sources are able to connect on any stream ID (using the appropriate details)";
    body += informationBox;

    utf8 configuredIds;
    for (const auto &[sid, record] : records) {
        if (!configuredIds.empty())
            configuredIds += ", ";
        // Added before the moved check below: a moved stream gets no box of its own, yet its
        // number is still excluded from "any other stream".
        configuredIds += stringUtil::tos(sid);
        if (!cfg.stream_movedUrl(sid).empty())
            continue;
        bool notFound = false;
        // The status is asked only for a stream with a relay URL. A configured relay that is not
        // active falls to normalBox, which names the relay in a note and still gives the login
        // details.
        if (!record.relayURL.url.empty() && streamData::getRelayStatus(sid, notFound) != 0)
            body += relayBox(record, server);
        else
            body += normalBox(record, server, serverBitrate);
    }
    // Comes after the loop because it needs the finished ID list. Left out when only configured
    // streams may connect, as no other ID would be accepted.
    if (!onlyConfigured)
        body += otherStreamsBox(configuredIds, server, serverPassword, serverBitrate);

    body += "</td></tr></table></td></tr></table></div></body></html>";
    // The script calls count() as soon as it loads and writes into the element "up", so it has to
    // follow that element in the page.
    body += getUptimeScript(false);
    sendAdminPage(body, true, result);
}
