// The Listeners page's rows of a stream's origin and listing: relay, listen icon, Server Status, Directory
// ID, contacts and songs. Each is text only; values from sources and the directory are XML-escaped (URI-
// escaped in query values), and only http(s), irc and kvl targets or the server's own pages are linked.
#include "admin/protocol_admincgi.h"

#include "config/config.h"
#include "directory/yp2.h"
#include "foundation/serverLinks.h"
#include "foundation/stringUtil.h"
#include "foundation/urlUtils.h"
#include "service/listenIcon.h"
#include "service/textHelpers.h"
#include "streams/directoryListing.h"
#include "streams/streamData.h"

#include <string>

using uniString::utf8;

namespace {

// Takes long long so that signed and unsigned figures share one conversion. The callers holding an
// unsigned stream id cast it first.
utf8 number(long long value) { return utf8(stringUtil::tos(value)); }

// Meant for values inside an href query. The visible text beside such a link is escaped separately
// with escapeXML, because percent-encoded text would be unreadable there.
utf8 uriEscaped(const utf8 &text) { return utf8(urlUtils::escapeURI_RFC3986(text.toStdString())); }

// The text goes in as it is, so a caller must pass something that needs no escaping. Both uses
// here pass digits: the literal 505 and a formatted code. The link target is the same help page
// whatever the code.
utf8 errorCodeLink(const utf8 &text) {
    return "<a target=\"_blank\" href=\"" + utf8(serverLinks::directoryErrorHelpURL) + "\">" + text + "</a>";
}

// What follows "Server is currently up and ".
utf8 serverStatus(unsigned long sid, const streamData::streamInfo &info, const streamData::extraInfo &extra) {
    // Read once because it serves twice: it helps to choose the case, and it is printed in the
    // error text after the switch.
    const int code = extra.lastDirectoryCode;
    switch (directoryListingOf(info.streamPublic, extra.directoryState, code, info.authHash)) {
    case directoryListing::notPublic:
        // The private and public answers carry the listen icon; the other states return a sentence
        // without it.
        return "private" + protocol_admincgi::getListenIconLink(sid);
    case directoryListing::listed:
        return "public" + protocol_admincgi::getListenIconLink(sid);
    case directoryListing::emptyAuthhash:
        return "not listed due to an empty authhash.<br>Listeners are not allowed until an authhash has "
               "been "
               "created.<br><br>To create an authhash you need to go to the <a href=\"admin.cgi\">Server "
               "Login</a> page.<br><br>";
    case directoryListing::invalidAuthhash:
        return "not listed due to an invalid authhash.<br>Listeners are not allowed until the authhash issue "
               "is "
               "resolved.";
    case directoryListing::waiting:
        return "waiting on a Directory response.";
    case directoryListing::unreachable:
        return "unable to connect to the Directory.<br>Listeners are allowed and the server will act like it "
               "is "
               "private.";
    case directoryListing::maintenance:
        return "received a Directory maintenance notification: " + errorCodeLink("505") +
               "<br>Listeners will be allowed though the stream will not be listed in the Directory.";
    // Leaves the switch for the error text below, which also answers for a value that no case
    // names.
    case directoryListing::refused:
        break;
    }
    // State 2 adds the sentence about a listing update, other states add nothing. With code 12 and
    // state 2 the text reads "error code: 12", then "during a listing update", then the advice to
    // check the log.
    return "received Directory error code: " + errorCodeLink(number(code)) + "<br>" +
           (extra.directoryState == 2 ? "during a listing update. The stream may no longer appear." : "") +
           "<br>Check the server log and / or contact the server administrator.";
}

// Compares the first six characters, the length of the prefix. getContactRows cuts the same six
// off with substr(6), so the two must change together. A shorter or empty field cannot match.
bool isIrcLink(const utf8 &field) { return field.compare(0, 6, utf8("irc://")) == 0; }

} // namespace

// Offers to start or abort a configured relay while no source is connected; downColumn appends the
// result without testing it, so "nothing to offer" is an empty string. tokenQuery is joined
// straight onto the mode value, so unless it is empty it must bring its own leading ampersand.
utf8 protocol_admincgi::getRelayRow(unsigned long sid, const utf8 &tokenQuery) {
    const config &cfg = globalConfig();
    const utf8 relayURL = cfg.stream_relayURL(sid);
    // A moved stream gets no relay row even if a relay URL is configured, which agrees with the
    // notice in downColumn that no source connections will be allowed.
    if (relayURL.empty() || !cfg.stream_movedUrl(sid).empty())
        return utf8();
    // urlLink escapes the display form once, for the link and its text alike.
    const utf8 link = urlLink(displayURLText(relayURL), false);
    const std::string n = stringUtil::tos(sid);
    bool notFound = false;
    // Status 1 means a connection attempt is pending, so the row offers to abort it through
    // kicksrc, the same mode that upColumn uses to drop a connected source. Other statuses lead to
    // the start link. notFound is required by the call and not looked at here.
    if (streamData::getRelayStatus(sid, notFound) == 1)
        return "<tr><td><br>Starting Relay:</td><td><br><b>Connection pending to " + link +
               "</b> [ <a href=\"/admin.cgi?sid=" + n + "&mode=kicksrc" + tokenQuery +
               "\">abort</a> ]</td></tr>";
    return "<tr><td><br>Start Relay:</td><td><br><b>" + link + "</b> [ <a href=\"/admin.cgi?sid=" + n +
           "&mode=startrelay" + tokenQuery + "\">start relay</a> ]</td></tr>";
}

// The image travels inside the page as base64 data, so showing the icon needs no further request.
// The target is relative: stream 3 gives listen.pls?sid=3.
utf8 protocol_admincgi::getListenIconLink(unsigned long sid) {
    return "<a href=\"listen.pls?sid=" + number(static_cast<long long>(sid)) +
           "\"><img border=\"0\" title=\"Listen to Stream\" alt=\"Listen to Stream\" "
           "style=\"vertical-align:middle\" "
           "src=\"data:image/png;base64," +
           listenIconPNG + "\"></a>";
}

// Opens the column's cell and its table and leaves both open after the first row. It must
// therefore come before the other rows of upColumn, which closes the table at its end;
// appendStreamInformation closes the cell.
utf8 protocol_admincgi::getServerStatusRow(unsigned long sid, const streamData::streamInfo &info,
                                           const streamData::extraInfo &extra) {
    return "<td><table cellspacing=\"0\" cellpadding=\"2\" border=\"0\" style=\"padding-left:10px;\"><tr><td "
           "width=\"120\" valign=\"top\">Server Status: </td><td style=\"white-space:nowrap;\"><b>Server is "
           "currently up and " +
           serverStatus(sid, info, extra) + "</b></td></tr>";
}

utf8 protocol_admincgi::getDirectoryIdRow(unsigned long sid, const streamData::streamInfo &info,
                                          const streamData::extraInfo &extra) {
    // Both facts are needed: a public stream with directory state 0 has no row. upColumn uses the
    // same test to decide whether the stream name links to the directory listing, so keep the two
    // alike.
    if (!info.streamPublic || extra.directoryState == 0)
        return utf8();
    const utf8 id = number(streamData::getStnId(sid));
    // The directory host is configuration text and is escaped for the attribute. The id is digits
    // from number(), so it can stand unescaped in the query and as the text.
    return "<tr><td valign=\"top\"><img border=\"0\" src=\"favicon.ico\" style=\"vertical-align:bottom\" "
           "alt=\"Directory Station ID\" title=\"Directory Station ID\"> Directory ID: </td><td><b><a "
           "title=\"Directory ID\" href=\"http://" +
           globalConfig().ypAddr().escapeXML() + "/sbin/tunein-station.pls?id=" + id + "\">" + id +
           "</a></b></td></tr>";
}

// The three fields are tested independently, and a result without rows is an empty string that
// upColumn can append as it is.
utf8 protocol_admincgi::getContactRows(const streamData::streamInfo &info) {
    utf8 rows;
    const utf8 &pxw = info.streamPXW;
    // For this field "0" counts as unset too, besides empty and "N/A". The two fields below have
    // no such exception, so a "0" there is shown.
    if (!pxw.empty() && !(pxw == "0") && !(pxw == "N/A"))
        rows += "<tr><td valign=\"top\">Stream PXW: </td><td><b><a href=\"" +
                utf8(serverLinks::pxwContactURL) + uriEscaped(pxw) + "\">" + pxw.escapeXML() +
                "</a></b></td></tr>";
    const utf8 &kvl = info.streamKVL;
    if (!kvl.empty() && !(kvl == "N/A"))
        rows += "<tr><td valign=\"top\">Stream KVL: </td><td><b><a href=\"kvl:goim?screenname=" +
                uriEscaped(kvl) + "\">" + kvl.escapeXML() + "</a></b></td></tr>";
    const utf8 &irc = info.streamIRC;
    if (!irc.empty() && !(irc == "N/A")) {
        // Only a field that is an irc:// address becomes a link; anything else (a bare channel) is text.
        const utf8 value = isIrcLink(irc)
                               ? "<a href=\"" + irc.escapeXML() + "\">" + irc.substr(6).escapeXML() + "</a>"
                               : irc.escapeXML();
        rows += "<tr><td valign=\"top\">Stream IRC: </td><td><b>" + value + "</b></td></tr>";
    }
    return rows;
}

// The titles are plain text inside links that carry just the stream id. An empty title drops its
// row, and with neither title the result is empty.
utf8 protocol_admincgi::getSongRows(unsigned long sid, const streamData::streamInfo &info) {
    const utf8 n = number(static_cast<long long>(sid));
    utf8 rows;
    if (!info.currentSong.empty())
        rows += "<tr><td valign=\"top\">Current Song: </td><td><b><a href=\"currentsong?sid=" + n + "\">" +
                info.currentSong.escapeXML() + "</a></b></td></tr>";
    if (!info.nextSong.empty())
        rows += "<tr><td valign=\"top\">Next Song: </td><td><b><a href=\"nextsong?sid=" + n + "\">" +
                info.nextSong.escapeXML() + "</a></b></td></tr>";
    return rows;
}
