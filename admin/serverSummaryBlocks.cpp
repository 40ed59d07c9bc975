// The Server Summary's texts. Every text from a stream, a source, the configuration or the directory is
// escaped here (XML escape, or urlLink for links), so the page that gathers the facts only joins the blocks.
#include "admin/serverSummaryBlocks.h"

#include "admin/adminIcons.h"
#include "admin/protocol_admincgi.h"
#include "foundation/authhashForm.h"
#include "foundation/serverLinks.h"
#include "foundation/stringUtil.h"
#include "foundation/urlUtils.h"
#include "service/listenIcon.h"
#include "service/textHelpers.h"
#include "streams/directoryListing.h"

#include <string>

using uniString::utf8;

namespace {

// Builds the table rows, boxes and script of the Server Summary as strings of HTML, from facts
// handed in by the caller. sourceBlock, relayBlock and configuredBlock each make the rows for one
// stream and share the heading, moved and authhash helpers. Many fragments are deliberately
// unbalanced: one piece opens a bold, a link or a cell and another closes it, so a change to one
// end needs the matching change at the other. The out parameters, moved and the listen permission,
// carry a decision back to the caller along with the text. Links that trigger an action carry
// tokenQuery, links that only show something do not.
utf8 number(long long value) { return utf8(stringUtil::tos(value)); }

// n is inserted unescaped in markup and links; the callers pass the decimal digits of a stream id.
utf8 streamHeading(const std::string &n) {
    return "<a href=\"index.html?sid=" + n + "\">Stream #" + n + "</a> <a href=\"admin.cgi?sid=" + n +
           "\">(Admin Login)</a>";
}

// Both callers place this inside a bold they have opened and close it themselves, and both call it
// only when movedURL is not empty.
utf8 movedText(const utf8 &movedURL) {
    return "This stream is configured as having been moved or retired.<br>No source connections will be "
           "allowed for this stream.<br><br>All client connections received will be redirected to:<br>" +
           urlLink(movedURL, false);
}

// The target is one help page whatever the code is; the code is only the link's text.
utf8 errorCodeLink(int code) {
    return "<a target=\"_blank\" href=\"" + utf8(serverLinks::directoryErrorHelpURL) + "\">" + number(code) +
           "</a>";
}

// The authhash row; allowed says whether the listen link is offered.
utf8 authhashRow(const std::string &n, bool streamPublic, const utf8 &authhash, const utf8 &tokenQuery,
                 bool &allowed) {
    utf8 row = "<tr><td align=\"center\">";
    // Only a notice: the row goes on and still offers the authhash links to a private stream.
    if (!streamPublic)
        row += "<b>An authhash is not required for private streams.</b><br>";
    // An unfinished anchor, with its href still open. Each use adds an optional &register= value,
    // then the closing quote, the bracket and the label. For stream 3 it starts as
    // admin.cgi?sid=3&mode=register, followed by the token, and &register=manual completes it.
    const utf8 reg = "<a href=\"admin.cgi?sid=" + n + "&mode=register" + tokenQuery;
    if (authhash.empty()) {
        row += reg + "\">Create Authhash</a>&nbsp;&nbsp;|&nbsp;&nbsp;" + reg +
               "&register=manual\">Manually Edit Authhash</a>";
        // Without an authhash, a private stream may still be listened to, while a public one gets
        // no listen link.
        allowed = !streamPublic;
    } else if (isAuthhashForm(authhash)) {
        row += reg + "&register=update\">Update Authhash</a>&nbsp;&nbsp;|&nbsp;&nbsp;" + reg +
               "&register=remove\">Remove Authhash</a>&nbsp;&nbsp;|&nbsp;&nbsp;" + reg +
               "&register=manual\">Manually Edit Authhash</a>";
        allowed = true;
    } else {
        row += "Invalid Authhash Detected&nbsp;&nbsp;&nbsp;[&nbsp;" + reg +
               "&register=clear\">Clear</a>&nbsp;&nbsp;|&nbsp;&nbsp;" + reg +
               "&register=manual\">Manually Edit</a>&nbsp;]&nbsp;&nbsp;&nbsp;";
        // The authhash passes through two readers, the HTML attribute and then the script string,
        // which is why it goes through alertText. The doubled backslashes leave \n in the page for
        // the script to turn into line breaks; a real line break would end the script string.
        row += "<input class=\"submit\" type=\"button\" onclick=\"alert('The read authhash is: " +
               serverSummaryBlocks::alertText(authhash) +
               "\\n\\nIf <enter_your_auth_key_here> is above, use the\\n[ Clear ] option to allow you to "
               "create an authhash.\\n\\nIf you think this is a valid authhash then please go to:\\n" +
               utf8(serverLinks::supportForumURL) + "')\" value=\"?\">";
        // An authhash of the wrong form withholds the listen link even from a private stream,
        // unlike an empty one.
        allowed = false;
    }
    row += "</td></tr>";
    return row;
}

// path, label and image go in unescaped, so pass constants only. image is the base64 text of a
// PNG, without the data: prefix.
utf8 artworkLink(const std::string &n, const char *path, const char *label, const char *image) {
    return " <a href=\"" + utf8(path) + "?sid=" + n + "\"><img border=\"0\" title=\"" + label + "\" alt=\"" +
           label + "\" style=\"vertical-align:middle;padding-left:4px;\" src=\"data:image/png;base64," +
           image + "\"></a>";
}

// The unique count is shown only when it differs from the total: 5 listeners with 5 unique read
// "5", 5 with 3 unique read "5 (3 unique)", and none reads "0" whatever the unique count is.
utf8 listenerText(const serverSummaryBlocks::sourceFacts &f) {
    utf8 text;
    if (f.listeners == 0)
        text = "0";
    else if (f.listeners == f.unique)
        text = number(f.listeners);
    else
        text = number(f.listeners) + " (" + number(f.unique) + "&nbsp;unique)";
    const unsigned long own = f.info.streamMaxUser;
    // The stream's own limit counts only when it is set and below the global one. With a global
    // limit of 32, an own limit of 10 shows 10, while 50 or 0 shows 32.
    const unsigned long most = (own != 0 && own < f.maxUser) ? own : f.maxUser;
    return text + "&nbsp;of&nbsp;" + number(static_cast<long long>(most));
}

} // namespace

namespace serverSummaryBlocks {

utf8 alertText(const utf8 &authhash) {
    utf8 out;
    // Read as unsigned char so that the bytes of UTF-8 characters, 0x80 and above, pass the
    // control byte test below; as negative chars they would be dropped.
    for (unsigned char c : authhash) {
        switch (c) {
        case '\'':
            // A backslash and not an entity: the browser decodes entities before it runs the
            // script, so an encoded quote would be a plain quote again by then and end the string.
            out += "\\'";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        default:
            // A line break or other control byte would end the script string.
            if (c >= 0x20)
                out.push_back(c);
        }
    }
    return out;
}

// The result is markup placed inside a bold that the caller opens and closes, so each return has
// to leave exactly one bold open at its end. directoryListingOf makes the choice; this only words
// it, so this page and the ypstatus report, which asks the same function, agree on a stream's
// state.
utf8 statusText(bool streamPublic, int directoryState, const utf8 &authhash, int lastDirectoryCode,
                int stationId, const utf8 &directoryHost, bool listedAlone) {
    switch (directoryListingOf(streamPublic, directoryState, lastDirectoryCode, authhash)) {
    case directoryListing::notPublic:
        return "Private";
    case directoryListing::listed: {
        if (listedAlone)
            return "Public";
        const utf8 id = number(stationId);
        // Closes the caller's bold right after Public and opens a new one around the id, which the
        // caller's closing tag then ends.
        return "Public</b><br><img border=\"0\" title=\"Directory ID\" alt=\"Directory ID\" "
               "style=\"vertical-align:bottom\" src=\"favicon.ico\"> Directory ID: <b><a title=\"Directory "
               "ID\" "
               "href=\"http://" +
               directoryHost.escapeXML() + "/sbin/tunein-station.pls?id=" + id + "\">" + id +
               "</a>"; // the caller closes the bold and the cell
    }
    case directoryListing::emptyAuthhash:
        return " Not listed - Empty authhash";
    case directoryListing::invalidAuthhash:
        return " Not listed - Invalid authhash";
    case directoryListing::waiting:
        return " Waiting on a Directory response";
    case directoryListing::unreachable:
        return "Unable to connect to the Directory.<br>The server will behave like it is private.";
    case directoryListing::maintenance:
        return "Directory is down for maintenance: " + errorCodeLink(lastDirectoryCode) +
               "<br>Listeners are allowed, stream will not be listed";
    // Leaves the switch for the general error text below, which also serves as the result for a
    // value that no case names.
    case directoryListing::refused:
        break;
    }
    utf8 text = " Directory returned error code: " + errorCodeLink(lastDirectoryCode) + "<br>";
    // Only state 2 gets this explanation; in other states a refusal shows just its code.
    if (directoryState == 2)
        text += "during a listing update. The stream may not<br>appear in the Directory due to the "
                "error. The<br> server will attempt to re-list the stream.";
    return text;
}

// Builds the rows from top to bottom: heading with icons, authhash, name and codec, songs,
// listeners with status and source, page links, then the stream's message. Parts whose facts are
// empty or 0 are left out.
utf8 sourceBlock(const sourceFacts &f) {
    const std::string n = stringUtil::tos(f.sid);
    const streamData::streamInfo &info = f.info;
    bool listenAllowed = false;
    // Built before the heading although it is shown below it: the call also sets listenAllowed,
    // which the heading needs for its listen icon.
    const utf8 authRow = authhashRow(n, info.streamPublic, info.authHash, f.tokenQuery, listenAllowed);

    utf8 block = "<tr><td align=\"center\" class=\"tnl\">" + streamHeading(n);
    if (listenAllowed)
        block += " <a href=\"listen.pls?sid=" + n +
                 "\"><img border=\"0\" title=\"Listen to Stream\" alt=\"Listen to Stream\" "
                 "style=\"vertical-align:middle\" src=\"data:image/png;base64," +
                 listenIconPNG + "\"></a>";
    if (f.streamLive && f.hasStreamArtwork)
        block += artworkLink(n, "/streamart", "View Stream Artwork", adminIcons::streamArtwork);
    if (f.streamLive && f.hasPlayingArtwork)
        block += artworkLink(n, "/playingart", "View Playing Artwork", adminIcons::playingArtwork);
    block += "</td></tr>";
    block += authRow;

    utf8 name = info.streamName.escapeXML();
    // The search link is made from the raw name and the visible text from the escaped one. Using
    // the escaped name for both would search for "R&amp;B" instead of "R&B". The link appears only
    // for a public stream whose directory state is not 0.
    if (info.streamPublic && f.extra.directoryState != 0)
        name = "<a target=\"_blank\" href=\"" + utf8(serverLinks::directorySearchURL) +
               urlUtils::escapeURI_RFC3986(info.streamName.toStdString()) + "\">" + name + "</a>";
    utf8 codec = codecLabel(info.contentType);
    if (!info.djName.empty())
        codec = info.djName.escapeXML() + " - " + codec;
    block += "<tr><td align=\"center\"><br>" + name + " (" + codec + "&nbsp;@&nbsp;" + number(info.bitrate) +
             "&nbsp;kbps)</td></tr>";

    // The coming song is nested in here, so a next title without a current one is not shown.
    if (!info.currentSong.empty()) {
        block += "<tr><td align=\"center\" style=\"padding-bottom:0;\">Playing:&nbsp;<b><a "
                 "href=\"currentsong?sid=" +
                 n + "\">" + info.currentSong.escapeXML() + "</a></b></td></tr>";
        if (!info.nextSong.empty())
            block += "<tr><td align=\"center\" style=\"padding-top:0;\">Coming:&nbsp;<b><a "
                     "href=\"currentsong?sid=" +
                     n + "\">" + info.nextSong.escapeXML() + "</a></b></td></tr>";
    }

    const utf8 peak = f.peak != 0 ? "<br>Peak:&nbsp;<b>" + number(f.peak) + "</b>" : utf8();
    // tokenQuery begins with an ampersand, so it can only follow a query that has already been
    // started, as it does here. With no listeners there is nobody to kick and the link is left
    // out.
    const utf8 kickAll = f.listeners != 0
                             ? " [&nbsp;<a href=\"/admin.cgi?sid=" + n + "&mode=kickdst&kickdst=all" +
                                   f.tokenQuery + "\">kick all</a>&nbsp;]"
                             : utf8();
    // Everything other than an ICY source is shown as v2. Relay and backup are tested separately,
    // so a source that is both reads "v2 relay backup".
    utf8 source = info.sourceType == streamData::ICY_SOURCE ? "v1" : "v2";
    if (f.extra.isRelay)
        source += "&nbsp;relay";
    if (f.extra.isBackup)
        source += "&nbsp;backup";
    const utf8 status = statusText(info.streamPublic, f.extra.directoryState, info.authHash,
                                   f.extra.lastDirectoryCode, f.stationId, f.directoryHost, false);
    // The bold tags around status are the ones statusText relies on. The last link has the same
    // kicksrc target in both cases; only its word changes, to stop for a relay or backup and kick
    // for a direct source.
    block += "<tr><td><table align=\"center\"><tr valign=\"top\"><td align=\"center\">Listeners:&nbsp;<b>" +
             listenerText(f) + "</b>" + peak + kickAll +
             "</td><td>&nbsp;&nbsp;&nbsp;</td><td align=\"center\">Status: <b>" + status +
             "</b></td><td>&nbsp;&nbsp;&nbsp;</td><td>Source: <b>" + source +
             "</b> [&nbsp;<a href=\"/admin.cgi?sid=" + n + "&mode=kicksrc" + f.tokenQuery + "\">" +
             (f.extra.isRelay || f.extra.isBackup ? "stop" : "kick") +
             "</a>&nbsp;]</td></tr></table></td></tr>";

    block +=
        "<tr><td align=\"center\"><a href=\"admin.cgi?sid=" + n +
        "&mode=viewxml\">Summary</a>&nbsp;&nbsp;|&nbsp;&nbsp;<a href=\"admin.cgi?sid=" + n +
        "&mode=viewxml&page=3\">Listeners</a>&nbsp;&nbsp;|&nbsp;&nbsp;<a href=\"admin.cgi?sid=" + n +
        "&mode=viewxml&page=4\">Song&nbsp;History</a>&nbsp;&nbsp;|&nbsp;&nbsp;<a href=\"admin.cgi?sid=" + n +
        "&mode=viewxml&page=5\">Metadata</a>&nbsp;&nbsp;|&nbsp;&nbsp;<a href=\"stats?sid=" + n +
        "\">Statistics</a></td></tr>";

    // The message is shown only if the stream object was still live when the facts were read.
    if (f.streamLive && !info.streamMessage.empty())
        block +=
            "<tr><td><table cellspacing=\"0\" cellpadding=\"15px;\" class=\"ent\"><br><tr><td valign=\"top\" "
            "align=\"center\" style=\"border:1px;display:block;max-width:320px;\"><br><div align=\"center\" "
            "class=\"infh\" style=\"margin-left:-15px;margin-right:-15px;margin-top:-14px;\"><b>Message "
            "Received</b></div>" +
            info.streamMessage.escapeXML() + "</td></tr></table></td></tr>";
    return block;
}

// status goes in as ready markup, unescaped, and must keep the bold rule of statusText. moved is
// written on both paths, so the caller need not set it first.
utf8 relayBlock(unsigned long sid, const utf8 &relayURL, const utf8 &movedURL, int relayStatus,
                const utf8 &status, const utf8 &tokenQuery, bool &moved) {
    const std::string n = stringUtil::tos(sid);
    utf8 block = "<tr align=\"center\" class=\"tnl\"><td>" + streamHeading(n) +
                 "</td></tr><tr><td align=\"center\" style=\"white-space:nowrap;\"><b>";
    moved = !movedURL.empty();
    // A moved stream gets neither relay details nor start and abort links. The closing tags match
    // the bold and the cell opened with the heading row.
    if (moved)
        return block + movedText(movedURL) + "</b></td></tr>";
    block += "Authhash management not available<br>whilst the relay source is not active.</b></td></tr>";
    const utf8 link = urlLink(protocol_admincgi::displayURLText(relayURL), false);
    utf8 relay;
    // Either text begins inside the bold that the Source cell opens below, and closes it itself.
    // The pending form ends it after the link; the inactive form ends it after its first words and
    // opens a second one for the link. That is why the cell adds no closing bold. Any relayStatus
    // other than 1 counts as inactive.
    if (relayStatus == 1)
        relay = "Connection pending to " + link + "</b> [&nbsp;<a href=\"/admin.cgi?sid=" + n +
                "&mode=kicksrc" + tokenQuery + "\">abort</a>&nbsp;]";
    else
        relay = "Inactive relay</b> [&nbsp;<a href=\"/admin.cgi?sid=" + n + "&mode=startrelay" + tokenQuery +
                "\">start&nbsp;relay</a>&nbsp;]<br>Using: <b>" + link + "</b>";
    block += "<tr><td><table align=\"center\"><tr valign=\"top\"><td align=\"right\">Status: <b>" + status +
             "</b></td><td>&nbsp;&nbsp;&nbsp;</td><td>Source: <b>" + relay + "</td></tr></table></td></tr>";
    return block;
}

// Does for a configured stream what relayBlock does for a relay, but both outcomes share one
// ending, since there are no further rows.
utf8 configuredBlock(unsigned long sid, const utf8 &movedURL, bool &moved) {
    const std::string n = stringUtil::tos(sid);
    utf8 block = "<tr><td align=\"center\" class=\"tnl\">" + streamHeading(n) +
                 "</td></tr><tr><td align=\"center\" style=\"white-space:nowrap;\"><b>";
    moved = !movedURL.empty();
    block +=
        moved ? movedText(movedURL)
              : utf8("This stream is configured but has no source connected.<br>Authhash management is not "
                     "available without a source.");
    return block + "</b></td></tr>";
}

// The id counter is the hook for pageScript, whose countdown replaces this cell's content.
// Renaming it, or changing the 5 seconds, needs the same change there.
utf8 waitingRow() {
    return "<tr><td align=\"center\" id=\"counter\" style=\"white-space:nowrap;\">Waiting 5 seconds for any "
           "configuration changes to take effect.<br>If not automatically redirected or do not want to wait, "
           "<a "
           "href=\"admin.cgi?sid=0\">click here.</a><br><br></td></tr>";
}

utf8 noSourcesRow(bool setupNotice) {
    if (setupNotice)
        return "<tr><td align=\"center\"><br><div align=\"center\" class=\"infh\" "
               "style=\"border-bottom:0;top:-19px;\">Setup Successfully Completed</div></td></tr><tr><td "
               "align=\"center\" style=\"white-space:nowrap;\">No stream sources are currently "
               "connected.<br>To "
               "find newly connected sources, <a href=\"admin.cgi?sid=0\">click here.</a></td></tr>";
    return "<tr><td align=\"center\" style=\"white-space:nowrap;\">No stream sources are currently "
           "connected.<br>To find newly connected sources, <a href=\"admin.cgi?sid=0\">click "
           "here.</a><br><br></td></tr>";
}

utf8 blockSeparator() { return "<tr><td align=\"center\"><br><hr style=\"width:350px;\"><br></td></tr>"; }

utf8 totalsBar(int availableStreams, unsigned long listeners, unsigned long peak, int unique) {
    const char *const bar = "&nbsp;&nbsp;&nbsp;|&nbsp;&nbsp;&nbsp;";
    // The chain has to reach a utf8 value before bar is added: two plain character pointers cannot
    // be joined with +, and number gives the first string object.
    return "<br><table cellpadding=\"5\" cellspacing=\"0\" border=\"0\" width=\"100%\"><tr><td class=\"tsp\" "
           "align=\"center\">Available Streams: " +
           number(availableStreams) + bar + "Server Listeners: " + number(static_cast<long long>(listeners)) +
           bar + "Peak Server Listeners: " + number(static_cast<long long>(peak)) + bar +
           "Unique Listeners: " + number(unique) + "</td></tr></table>";
}

// Returns with the side column's cell, its row, the outer table and the surrounding div still
// open; whoever adds the column has to close all four.
utf8 managementBox(bool requireStreamConfigs, const utf8 &tokenQuery) {
    // Each link in "[&nbsp;...&nbsp;]"; a line's groups joined by "&nbsp;". An action's link carries the
    // page's token.
    auto group = [](const char *href, const char *text) {
        return "[&nbsp;<a href=\"" + utf8(href) + "\">" + text + "</a>&nbsp;]";
    };
    // href must already hold a question mark, because the token is added as a further parameter:
    // admin.cgi?mode=rotate becomes admin.cgi?mode=rotate&tk= and the token.
    auto action = [&tokenQuery](const char *href, const char *text) {
        return "[&nbsp;<a href=\"" + utf8(href) + tokenQuery + "\">" + text + "</a>&nbsp;]";
    };
    const char *const line = "<br><br>";
    const char *const rule = "<br><br><hr><br>";
    utf8 box =
        "<div style=\"padding-left:10px;padding-right:10px;\"><br><table width=\"100%\" "
        "align=\"center\"><tr valign=\"top\"><td><table class=\"en\" cellpadding=\"15px\" "
        "style=\"border:0;display:block;max-width:260px;\"><tr><td valign=\"top\"><div align=\"center\" "
        "class=\"infh\"><b>Management Options</b></div>";
    box += "Rotate Log File(s):&nbsp;" + action("admin.cgi?mode=rotate", "All") + "&nbsp;" +
           action("admin.cgi?mode=rotate&files=log", "Log") + "&nbsp;" +
           action("admin.cgi?mode=rotate&files=w3c", "W3C") + rule;
    // Page 6 is the stream configurations page, the one sendViewXML answers with configBlock.
    // These two links only read, so they go without the token.
    box += "Stream Configuration(s):&nbsp;" + group("admin.cgi?sid=1&mode=viewjson&page=6", "JSON") +
           "&nbsp;" + group("admin.cgi?sid=1&mode=viewxml&page=6", "XML") + line;
    box += "View Source Login Details:&nbsp;" + group("admin.cgi?mode=sources", "View") + line;
    box += "View Stream Statistics:&nbsp;" + group("statistics?json=1", "JSON") + "&nbsp;" +
           group("statistics", "XML") + rule;
    box += "Reload Stream Configuration(s):<br>" + action("/admin.cgi?mode=reload", "Update") +
           "&nbsp;&nbsp;&nbsp;" + action("/admin.cgi?mode=reload&force=1", "Forced") + line;
    box += "Reload Reserved List(s):&nbsp;" + action("/admin.cgi?mode=reservelist", "Update") + rule;
    box += "Clear Resource Cache(s):&nbsp;" + action("/admin.cgi?mode=clearcache", "Clear");
    box += "</td></tr>";
    if (requireStreamConfigs)
        box += "<tr><td style=\"border:0;\"></td></tr><tr><td valign=\"top\"><div align=\"center\" "
               "class=\"infh\"><b>Information</b></div>Only configured streams are allowed on this server. "
               "See <a "
               "href=\"admin.cgi?mode=sources\">here</a> for relevant details.</td></tr>";
    // The row above is closed once, so the box is one well-formed table with or without the Information.
    box += "</table></td><td>";
    return box;
}

// The $ helper is defined first because the countdown calls it.
utf8 pageScript(bool refreshing, const utf8 &bareUptimeScript) {
    utf8 script = "<script type=\"text/javascript\" language=\"javascript\">function $(id){return "
                  "document.getElementById(id);}";
    if (refreshing)
        script +=
            "var c=5;setInterval(function(){c--;if(c>0){$('counter').innerHTML=\"Waiting \"+c+\" seconds "
            "for any configuration changes to take effect.<br>If not automatically redirected or do not "
            "want to wait, <a href=\\\"admin.cgi\\\">click here.</a><br><br>\";}},1000);";
    // Must be plain script without a script element of its own, since it is placed inside the one
    // opened above.
    script += bareUptimeScript;
    return script + "</script>";
}

} // namespace serverSummaryBlocks
