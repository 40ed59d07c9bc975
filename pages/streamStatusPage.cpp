// pages::sendStreamStatusPage: the stream status page inside the public frame. Every value from a source or
// the directory is XML-escaped wherever it lands, and link targets taken from them keep only http(s).
#include "pages/streamStatusPage.h"

#include "config/config.h"
#include "foundation/ktqxml.h"
#include "foundation/serverLinks.h"
#include "foundation/stringUtil.h"
#include "foundation/urlUtils.h"
#include "listeners/protocol_HTTPStyle.h"
#include "pages/pageFrame.h"
#include "service/textHelpers.h"
#include "streams/directoryListing.h"
#include "streams/stats.h"
#include "streams/streamData.h"

#include <algorithm>

using uniString::utf8;

namespace pages {

namespace {

// For text between tags and for quoted attribute values; a value that also belongs in a URL needs
// uriEscaped instead.
utf8 esc(const utf8 &text) { return ktqxml::escapeXML(text.toStdString()); }

// URI escaping must come first. "A & B" becomes "A%20%26%20B", and XML escaping then covers what
// is left for the attribute. The other way round, the "&" would turn into an entity whose own
// characters get percent-encoded, and the link would carry the wrong text.
utf8 uriEscaped(const utf8 &text) {
    return ktqxml::escapeXML(urlUtils::escapeURI_RFC3986(text.toStdString()));
}

const char *const valueTableOpen =
    "<br><table cellpadding=\"2\" cellspacing=\"0\" border=\"0\" align=\"center\">";

// The value is inserted as HTML, so callers escape it or build the markup themselves. The first
// row of a table carries the width that sets the label column for the rows below.
void row(utf8 &out, const char *label, const utf8 &value, bool first = false) {
    out += first ? "<tr><td valign=\"top\" width=\"120\">" : "<tr><td valign=\"top\">";
    out += label;
    out += "</td><td><b>";
    out += value;
    out += "</b></td></tr>";
}

// Neither argument is escaped here, because callers pass markup-ready text and often need a
// different escaping for the target than for the label.
utf8 link(const utf8 &href, const utf8 &text) { return "<a href=\"" + href + "\">" + text + "</a>"; }

// The limit a listener count is shown against: the global maxuser unless the stream's own is smaller.
unsigned long shownLimit(unsigned long streamMaxUser) {
    const unsigned long global = globalConfig().maxUser();
    // Zero means the stream has no limit of its own. With a global limit of 200, a stream limit of
    // 50 shows 50, one of 500 shows 200, and 0 shows 200.
    return streamMaxUser == 0 ? global : std::min(streamMaxUser, global);
}

// Only an irc:// address becomes a link; anything else (a bare channel, text with irc:// later on) is text.
utf8 ircValue(const utf8 &irc) {
    static const utf8 scheme = "irc://";
    // The comparison looks at the start of the text only and is case-sensitive. A value shorter
    // than the scheme simply does not match and is shown as text.
    if (irc.compare(0, scheme.size(), scheme) != 0)
        return esc(irc);
    return link(esc(irc), esc(irc.substr(scheme.size())));
}

} // namespace

// Works from the copies it is given, so the stream record and listener figures stay the same
// across all rows. Only the global listener limit is read afresh, through shownLimit.
utf8 streamUpTable(unsigned long sid, const streamData::streamInfo &info, const streamData::extraInfo &extra,
                   const statusFigures &figures) {
    const unsigned listeners = figures.listeners;
    const unsigned unique = figures.unique;
    // Decides only whether the stream name links to the directory search. The status sentence is
    // worked out separately by serverStatusText, which also weighs the last directory code and the
    // authhash.
    const bool listed = info.streamPublic && extra.directoryState != 0;

    utf8 out = valueTableOpen;
    row(out, "Server Status: ",
        "Server is currently up and " +
            serverStatusText(info.streamPublic, extra.directoryState, extra.lastDirectoryCode, info.authHash),
        true);
    utf8 streamStatus = "Stream is up at " + stringUtil::tos(info.bitrate) + " kbps with " +
                        stringUtil::tos(listeners) + " of " +
                        stringUtil::tos(shownLimit(info.streamMaxUser)) + " listeners";
    // The unique count appears only when it says something new: 12 listeners with 12 unique show
    // no addition, while 9 unique add " (9 unique)".
    if (unique != listeners)
        streamStatus += " (" + stringUtil::tos(unique) + " unique)";
    row(out, "Stream Status: ", streamStatus);
    if (figures.peak != 0)
        row(out, "Listener Peak: ", stringUtil::tos(figures.peak));
    // durationString may return nothing, and then the row is left out instead of standing empty.
    const utf8 average = durationString(static_cast<time_t>(figures.averageListenTime));
    if (!average.empty())
        row(out, "Average Listen Time: ", average);
    // The name is escaped separately for each place: as a URL part in the search link and as plain
    // text in the label. An unlisted stream gets the text alone.
    if (listed)
        row(out, "Stream Name: ",
            "<a target=\"_blank\" href=\"" + utf8(serverLinks::directorySearchURL) +
                uriEscaped(info.streamName) + "\">" + esc(info.streamName) + "</a>");
    else
        row(out, "Stream Name: ", esc(info.streamName));
    row(out, "Content Type: ", info.contentType.empty() ? utf8("unknown") : esc(info.contentType));
    row(out, "Stream Genre: ", esc(info.streamGenre));
    row(out, "Stream URL: ", urlLink(info.streamURL, false));
    const utf8 &pxw = info.streamPXW;
    // Empty, "0" and "N/A" all count as no contact here, while the two rows below do not treat "0"
    // that way, so the three conditions are not interchangeable.
    if (!pxw.empty() && pxw != "0" && pxw != "N/A")
        row(out, "Stream PXW: ", link(utf8(serverLinks::pxwContactURL) + uriEscaped(pxw), esc(pxw)));
    const utf8 &kvl = info.streamKVL;
    if (!kvl.empty() && kvl != "N/A")
        row(out, "Stream KVL: ", link("kvl:goim?screenname=" + uriEscaped(kvl), esc(kvl)));
    if (!info.streamIRC.empty() && info.streamIRC != "N/A")
        row(out, "Stream IRC: ", ircValue(info.streamIRC));
    // The id is digits only, so it goes into the song links without escaping. Those links are
    // relative to the page's own address.
    const std::string id = stringUtil::tos(sid);
    if (!info.currentSong.empty())
        row(out, "Current Song: ", link("currentsong?sid=" + id, esc(info.currentSong)));
    if (!info.nextSong.empty())
        row(out, "Next Song: ", link("nextsong?sid=" + id, esc(info.nextSong)));
    out += "</table>";
    return out;
}

namespace {

// A configured moved address takes precedence over the down text. This is reached only when no
// source is connected, so a stream that is still on the air shows its figures even if it has a
// moved address.
void downRow(utf8 &out, unsigned long sid) {
    const utf8 moved = globalConfig().stream_movedUrl(sid);
    out += valueTableOpen;
    row(out, "Stream Status: ",
        moved.empty() ? utf8("Stream is currently down.<br>There is no source connected or no stream is "
                             "configured for stream #" +
                             stringUtil::tos(sid))
                      : "Stream has been moved to " + urlLink(moved, false),
        true);
    out += "</table>";
}

} // namespace

// The result already contains markup such as <br>, so callers must insert it without escaping. It
// completes the sentence begun in streamUpTable.
utf8 serverStatusText(bool streamPublic, int directoryState, int lastDirectoryCode, const utf8 &authhash) {
    switch (directoryListingOf(streamPublic, directoryState, lastDirectoryCode, authhash)) {
    case directoryListing::notPublic:
        return "private";
    case directoryListing::listed:
        return "public";
    case directoryListing::emptyAuthhash:
        return "not listed due to an empty authhash.<br>The server will act like it is private.";
    case directoryListing::invalidAuthhash:
        return "not listed due to an invalid authhash.<br>The server will act like it is private.";
    case directoryListing::unreachable:
        return "unable to connect to the Directory.<br>Listeners are allowed and the server will act like it "
               "is private.";
    case directoryListing::maintenance:
        return "received a Directory maintenance notification.<br>Listeners are allowed to connect and the "
               "server will act like it is private.";
    case directoryListing::refused:
        return "received Directory error code " + stringUtil::tos(lastDirectoryCode) +
               ".<br>Listeners are allowed and the server will act like it is private.";
    // Waiting leaves the switch for the return at the end, which also gives the function a result
    // for any value that matches no case.
    case directoryListing::waiting:
        break;
    }
    return "waiting on a Directory response.";
}

void sendStreamStatusPage(protocol_HTTPStyle &handler, unsigned long sid, runnable::timeSliceResult &result) {
    // Asked for this stream before anything is read or built, so a hidden page costs no lookup of
    // its record or listeners.
    if (globalConfig().stream_hideStats(sid) == "all") {
        handler.sendRedirect(sid, false, false, result);
        return;
    }
    utf8 page = streamPageTop(handler, sid, "Stream Status");
    page +=
        "<br><table cellpadding=\"5\" cellspacing=\"0\" border=\"0\" width=\"100%\"><tr><td class=\"tsp\" "
        "colspan=\"2\" align=\"center\">Current Stream Information</td></tr></table>";

    // The records start with their defaults. An id that is not live leaves no connected source, so
    // an unknown stream takes the same path as one that is down.
    streamData::streamInfo info;
    streamData::extraInfo extra;
    streamData::getStreamInfo(sid, info, extra);
    if (extra.sourceConnected) {
        statusFigures f;
        // getStats fills all its figures by position, so these three exist only to receive values
        // the page does not show. Several neighbouring arguments are of type unsigned, so swapping
        // two of them would still compile and show wrong numbers.
        unsigned connects = 0, newListeners = 0, hits = 0;
        stats::getStats(sid, f.listeners, f.averageListenTime, connects, newListeners, f.peak, f.unique, hits,
                        false);
        page += streamUpTable(sid, info, extra, f);
    } else
        downRow(page, sid);
    page += "</body></html>";
    // The page is moved into the reply, so nothing may read or extend it after this call.
    sendHtmlReply(handler, std::move(page), result);
}

} // namespace pages
