// protocol_admincgi's "history" and "art" modes: a stream's Recently Played page from one copy of its record,
// and its cached artwork through the shared artwork reply. Titles are escaped text.
#include "admin/protocol_admincgi.h"

#include "admin/adminPageFrame.h"
#include "foundation/ktqxml.h"
#include "service/textHelpers.h"
#include "streams/artworkReply.h"
#include "streams/streamData.h"

using uniString::utf8;

void protocol_admincgi::sendHistoryPage(unsigned long sid, timeSliceResult &result) {
    streamData::streamInfo info;
    streamData::extraInfo extra;
    streamData::getStreamInfo(sid, info, extra);

    utf8 body =
        adminPageFrame::top("Recently Played", adminPageFrame::variant::stream, sid, credentialRights(sid));
    body += "<table width=\"100%\" border=\"0\" cellpadding=\"0\" cellspacing=\"0\"><tr valign=\"top\"><td>"
            "<table border=\"0\" cellpadding=\"2\" cellspacing=\"2\"><tr><td><b>Played @</b></td><td><b>Song "
            "Title</b></td></tr>";
    if (info.songHistory.empty())
        body += "<tr><td>No Songs Played</td></tr>";
    bool newest = true;
    for (const streamData::songHistoryInfo &song : info.songHistory) {
        // The title cell stays open before the next cell or the row's end; browsers close it.
        body += "<tr><td>" + localTimeOfDay(song.playedAt) + "</td><td>" +
                ktqxml::escapeXML(song.title.toStdString());
        if (newest)
            body += "<td style=\"padding: 0 10px;\"><b>Current Song</b></td>";
        newest = false;
        body += "</tr>";
    }
    body += "</table></table></body></html>";
    body += getUptimeScript(false);
    sendAdminPage(body, false, result);
}

void protocol_admincgi::sendArtwork(unsigned long sid, bool playing, timeSliceResult &result) {
    sendMessageAndClose(artworkReply(sid, playing ? 1 : 0, "[ADMINCGI] "), result);
}
