// pages::sendPlayedPage: the history table inside the stream frame, built from one copy of the stream's
// record (taken under its lock; nothing is held while the page is built). Titles are escaped text.
#include "pages/playedPage.h"

#include "foundation/ktqxml.h"
#include "listeners/protocol_HTTPStyle.h"
#include "pages/pageFrame.h"
#include "service/textHelpers.h"
#include "streams/streamData.h"

using uniString::utf8;

namespace pages {

void sendPlayedPage(protocol_HTTPStyle &handler, unsigned long sid, runnable::timeSliceResult &result) {
    streamData::streamInfo info;
    streamData::extraInfo extra;
    streamData::getStreamInfo(sid, info, extra);

    utf8 page = streamPageTop(handler, sid, "Recently Played");
    page += "<table border=\"0\" cellpadding=\"2\" cellspacing=\"2\"><tr><td><b>Played @</b></td><td><b>Song "
            "Title</b></td></tr>";
    if (info.songHistory.empty())
        page += "<tr><td>No Songs Played</td></tr>";
    bool newest = true;
    for (const streamData::songHistoryInfo &song : info.songHistory) {
        page += "<tr><td>" + localTimeOfDay(song.playedAt) + "</td><td>" +
                ktqxml::escapeXML(song.title.toStdString()) + "</td>";
        if (newest)
            page += "<td style=\"padding: 0 10px;\"><b>Current Song</b></td>";
        newest = false;
        page += "</tr>";
    }
    page += "</table><br></body></html>";
    sendHtmlReply(handler, std::move(page), result);
}

} // namespace pages
