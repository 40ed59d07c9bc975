// protocol_admincgi::appendStreamInformation: the Listeners page's "Current Stream Information": the Stream
// Details box and the stream's down, moved or up column. Options are read through the locked getters; the
// live stream is read one lock at a time (each file holder's, then the stream lock) and never looked up.
#include "admin/protocol_admincgi.h"

#include "config/config.h"
#include "foundation/linkTarget.h"
#include "foundation/monotonicClock.h"
#include "foundation/serverLinks.h"
#include "foundation/stringUtil.h"
#include "foundation/urlUtils.h"
#include "service/textHelpers.h"
#include "streams/streamData.h"

#include <ctime>
#include <string>
#include <vector>

using uniString::utf8;

namespace {

// Shown when the log file option is empty, so that the Details box still names a path.
const char *const defaultLogPath = "/tmp/qv_serv.log";

utf8 number(long long value) { return utf8(stringUtil::tos(value)); }

// Without a slash the whole path is the name; with a trailing slash the result is empty. For
// example, logs/main.log gives main.log.
utf8 baseName(const utf8 &path) {
    const utf8::size_type slash = path.rfind('/');
    return slash == utf8::npos ? path : path.substr(slash + 1);
}

// The full path as the tooltip, its last part as the text.
utf8 pathLine(const char *label, const utf8 &path) {
    // The label is inserted as markup, so it must be fixed text from the code. The path is escaped
    // in both places, since it stands once in an attribute and once as content.
    return "&nbsp;" + utf8(label) + ": <b><div style=\"display:inline;\" title=\"" + path.escapeXML() +
           "\">" + baseName(path).escapeXML() + "</div></b><br>";
}

// Data that came from the source wins over the configured file name. holder may be null, but only
// together with stream: the stream test comes first and keeps the null holder from being used.
utf8 fileText(streamData *stream, streamData::specialFileData *holder, const utf8 &fileName) {
    if (stream && holder->hasData())
        return "from source";
    return fileName.empty() ? utf8("empty") : fileName.escapeXML();
}

// path is a fixed address without a query, and n is the stream id as digits, so neither needs
// escaping here.
utf8 artworkLine(const char *label, const char *path, const std::string &n, bool available) {
    if (!available)
        return "&nbsp;" + utf8(label) + " artwork <b>not available</b>";
    return "&nbsp;" + utf8(label) + " artwork <b>available</b> [&nbsp;<a href=\"" + path + "?sid=" + n +
           "\">view</a>&nbsp;]</b>";
}

// Builds the content of the Details box. stream may be null: the intro and backup lines then fall
// back to the configured names, and the artwork, song URL and message parts are left out.
utf8 detailsText(unsigned long sid, const streamData::streamInfo &info, const streamData::extraInfo &extra,
                 streamData *stream) {
    const config &cfg = globalConfig();
    const std::string n = stringUtil::tos(sid);
    utf8 details;
    // A stream with an admin password of its own does not get the server's log and configuration
    // paths in its box.
    if (cfg.stream_adminPassword(sid).empty()) {
        utf8 logPath = cfg.logFileOption();
        if (logPath.empty())
            logPath = defaultLogPath;
        details += pathLine("Log file", logPath);
        details += pathLine("Configuration file", cfg.loadedFileName());
    }
    // The conditional takes a holder's address from a live stream only; without one, null goes to
    // fileText for stream and holder alike. The timeout shown is the value configured for this
    // stream.
    details +=
        "&nbsp;Intro file is <b>" +
        fileText(stream, stream ? &stream->getIntroFile() : nullptr, cfg.effective_stream_introFile(sid)) +
        "</b><br>&nbsp;Backup file is <b>" +
        fileText(stream, stream ? &stream->getBackupFile() : nullptr, cfg.effective_stream_backupFile(sid)) +
        "</b><br><br>&nbsp;Idle timeouts are <b>" + number(cfg.stream_autoDumpSourceTime(sid)) + "s</b><br>";

    // The relay and backup marks are independent, so a connection can read "v2 relay backup". A
    // zero sourceType reads v1, and other values read v2.
    if (extra.sourceConnected) {
        details += "&nbsp;Source connection type: <b>" + utf8(info.sourceType != 0 ? "v2" : "v1");
        if (extra.isRelay)
            details += "&nbsp;relay";
        if (extra.isBackup)
            details += "&nbsp;backup";
        details += "</b>";
    }

    if (stream) {
        // The dividing rule is drawn when a connection line stands above it. A live stream without
        // a connected source gets a plain break.
        details += extra.sourceConnected ? "<br><br><hr><br>" : "<br>";
        // The artwork is fetched only to learn whether there is some; the bytes themselves are not
        // used. Index 0 is the stream's artwork and 1 that of the playing song.
        std::vector<unsigned char> image;
        stream->getCachedArtwork(0, image);
        details += artworkLine("Stream", "/streamart", n, !image.empty()) + "<br>";
        // Emptied before the second fetch, so that stream artwork left in the buffer cannot pass
        // for playing artwork if the call adds nothing.
        image.clear();
        stream->getCachedArtwork(1, image);
        details += artworkLine("Playing", "/playingart", n, !image.empty());
        if (!info.currentSongURL.empty())
            details += "<br>&nbsp;Song url from source [&nbsp;<a href=\"" +
                       linkTarget(info.currentSongURL).escapeXML() + "\">view</a>&nbsp;]</b>";
        // The message comes from this separate read of the live stream, while the song URL above
        // comes from the caller's info, so the two need not be from the same moment.
        streamData::streamInfo live;
        stream->getAllInfo(live);
        if (!live.streamMessage.empty())
            details += "<tr><td style=\"border:0;\"></td></tr><tr><td align=\"center\" valign=\"top\" "
                       "style=\"display:block;max-width:300px;padding-top:1px;\"><br><div align=\"center\" "
                       "class=\"infh\"><b>Message Received</b></div>" +
                       live.streamMessage.escapeXML() + "</td></tr>";
    }
    return details;
}

// Shows a moved or down stream. Like upColumn it closes its table but leaves the cell open for
// appendStreamInformation to close.
utf8 downColumn(unsigned long sid, const utf8 &movedURL, const utf8 &tokenQuery) {
    const bool moved = !movedURL.empty();
    utf8 column =
        utf8("<td") + (moved ? " align=\"center\"" : "") +
        "><table cellspacing=\"0\" cellpadding=\"2\" border=\"0\"><tr><td valign=\"top\" width=\"120\" "
        "valign=\"top\">Stream Status: </td><td style=\"white-space:nowrap;\"><b>";
    if (moved)
        column += "Stream has been moved to " + urlLink(movedURL, false) +
                  "<br>No source connections will be allowed for this stream.";
    else
        column += "Stream is currently down.<br>There is no source connected or no stream is configured for "
                  "stream #" +
                  number(static_cast<long long>(sid));
    column += "</b></td></tr>";
    // Appended without a test: the row is empty for a moved stream or one without a relay URL.
    column += protocol_admincgi::getRelayRow(sid, tokenQuery);
    return column + "</table>";
}

// The Stream Source row's source: a relay's or backup's URL as a link, a direct source's address (with the
// host name found when it connected) as text.
utf8 sourceText(const streamData::streamInfo &info, const streamData::extraInfo &extra) {
    // Tested before isRelay because both flags can be set. In that case the backup's URL is shown,
    // and the note in upColumn reads "(relaying backup)".
    if (extra.isBackup)
        return urlLink(protocol_admincgi::displayURLText(info.backupURL), false);
    if (extra.isRelay)
        return urlLink(protocol_admincgi::displayURLText(info.relayURL), false);
    // A copy, because info is const and the display form is made from a local value.
    utf8 address = info.sourceAddress;
    const utf8 display = protocol_admincgi::getDisplayURL(address);
    // The host name leads, with the address in brackets, only when it adds something: an empty
    // name or one equal to the address leaves the address alone.
    if (!info.sourceHost.empty() && !(info.sourceHost == info.sourceAddress))
        return info.sourceHost.escapeXML() + " (" + display + ")";
    return display;
}

// Appends the rows of a connected stream to column, which is the page body itself, and returns the
// uptime in seconds for the caller to hand on. The status row has to be first, since it opens the
// table that the last append closes.
int upColumn(unsigned long sid, const streamData::streamInfo &info, const streamData::extraInfo &extra,
             const protocol_admincgi::listenerFigures &figures, const utf8 &tokenQuery, utf8 &column) {
    const config &cfg = globalConfig();
    const std::string n = stringUtil::tos(sid);
    column += protocol_admincgi::getServerStatusRow(sid, info, extra);

    const unsigned long globalLimit = cfg.maxUser();
    const unsigned long own = info.streamMaxUser;
    // The stream's own limit counts when it is set and lower than the server's. With a server
    // limit of 100, an own limit of 50 gives 50, while 200 or 0 (none set) gives 100.
    const unsigned long limit = own != 0 && own < globalLimit ? own : globalLimit;
    column += "<tr><td valign=\"top\">Stream Status: </td><td><b>Stream is up at " + number(info.bitrate) +
              " kbps with " + number(figures.listeners) + " of " + number(static_cast<long long>(limit)) +
              " listeners";
    // Shown only when it differs: 10 listeners of whom 8 are unique add "(8 unique)", and 10 of 10
    // add nothing.
    if (figures.unique != figures.listeners)
        column += " (" + number(figures.unique) + " unique)";
    column += "</b></td></tr>";
    if (figures.peak != 0)
        column +=
            "<tr><td valign=\"top\">Listener Peak: </td><td><b>" + number(figures.peak) + "</b></td></tr>";
    // The emptiness of the formatted text decides whether the row appears, not the number itself.
    const utf8 average = durationString(static_cast<time_t>(figures.averageListenTime));
    if (!average.empty())
        column += "<tr><td valign=\"top\">Average Listen Time: </td><td><b>" + average + "</b></td></tr>";

    utf8 name = info.streamName.escapeXML();
    // The query is made from the raw name, not from the XML-escaped one. Encoding the escaped form
    // would carry its entities into the directory search, so a name like A&B would be looked up
    // wrongly.
    if (info.streamPublic && extra.directoryState != 0)
        name = "<a target=\"_blank\" href=\"" + utf8(serverLinks::directoryListingURL) +
               urlUtils::escapeURI_RFC3986(info.streamName.toStdString()) + "\">" + name + "</a>";
    column += "<tr><td valign=\"top\">Stream Name: </td><td><b>" + name + "</b></td></tr>";
    column += protocol_admincgi::getDirectoryIdRow(sid, info, extra);
    // An empty content type is shown as unknown. The genre row appears even when the genre is
    // empty.
    column += "<tr><td valign=\"top\">Content Type: </td><td><b>" +
              (info.contentType.empty() ? utf8("unknown") : info.contentType.escapeXML()) +
              "</b></td></tr><tr><td valign=\"top\">Stream Genre: </td><td><b>" +
              info.streamGenre.escapeXML() + "</b></td></tr>";
    if (!info.djName.empty())
        column +=
            "<tr><td valign=\"top\">Stream DJ: </td><td><b>" + info.djName.escapeXML() + "</b></td></tr>";
    column +=
        "<tr><td valign=\"top\">Stream URL: </td><td><b>" + urlLink(info.streamURL, false) + "</b></td></tr>";
    column += protocol_admincgi::getContactRows(info);
    column += protocol_admincgi::getSongRows(sid, info);

    utf8 note;
    // The four cases are "(relaying backup)", "(relaying)", "(backup)" and no note for a direct
    // source. The trailing space separates the note from the kick or stop link.
    if (extra.isRelay)
        note = utf8("(relaying") + (extra.isBackup ? " backup" : "") + ") ";
    else if (extra.isBackup)
        note = "(backup) ";
    // A start time that is missing or ahead of the clock counts as just started.
    const time_t now = monotonicClock::seconds();
    const time_t started = streamData::getStreamStartTime(sid);
    // With a start of 1000 and a clock at 1090 the uptime is 90. A start of 0, or one at 1090 or
    // later, gives 0, so the result is not negative. The difference means seconds only if both
    // values count on the same clock.
    const int uptime = started > 0 && now > started ? static_cast<int>(now - started) : 0;
    // Both words lead to the same kicksrc action; "stop" is used for connections that are relays
    // or backups, "kick" for a source that connected by itself.
    column += "<tr><td valign=\"top\">Stream Source: </td><td><b>" + sourceText(info, extra) + " " + note +
              "</b>[&nbsp;<a href=\"/admin.cgi?sid=" + n + "&mode=kicksrc" + tokenQuery + "\">" +
              (extra.isRelay || extra.isBackup ? "stop" : "kick") +
              "</a>&nbsp;]</td></tr><tr><td valign=\"top\">Stream Uptime: </td><td id=\"up2\"><b>" +
              durationString(uptime) + "</td></tr></table>";
    return uptime;
}

} // namespace

// Appends the section to body and returns the uptime of a connected stream, or 0 when no source is
// connected. stream may be null; it is passed on to detailsText, which allows for that.
int protocol_admincgi::appendStreamInformation(utf8 &body, unsigned long sid,
                                               const streamData::streamInfo &info,
                                               const streamData::extraInfo &extra,
                                               const listenerFigures &figures, streamData *stream,
                                               const utf8 &tokenQuery) {
    body +=
        "<br><table cellpadding=\"5\" cellspacing=\"0\" border=\"0\" width=\"100%\"><tr><td class=\"tsp\" "
        "colspan=\"2\" align=\"center\">Current Stream Information</td></tr></table>";
    const utf8 details = detailsText(sid, info, extra, stream);
    body +=
        "<div style=\"padding-left:10px;padding-right:10px;\"><br><table width=\"100%\" align=\"center\"><tr "
        "valign=\"top\">";
    const utf8 movedURL = globalConfig().stream_movedUrl(sid);
    // The Details box is left out as soon as a moved URL is set, whether or not a source is
    // connected.
    if (movedURL.empty())
        body +=
            "<td><table class=\"en\" cellpadding=\"15px\" style=\"border:0;\"><tr><td valign=\"top\"><div "
            "align=\"center\" class=\"infh\"><b>Stream Details</b></div>" +
            details + "</td></tr></table></td>";
    int uptime = 0;
    // The connection decides the column, not the moved URL: a stream that still has a source shows
    // its up column even when marked as moved. upColumn writes into body directly, while
    // downColumn returns its text.
    if (extra.sourceConnected)
        uptime = upColumn(sid, info, extra, figures, tokenQuery, body);
    else
        body += downColumn(sid, movedURL, tokenQuery);
    // Ends the cell that either column has left open, then the row and the table around both
    // columns.
    body += "</td></tr></table>";
    return uptime;
}
