// protocol_HTTPStyle's figures page, "/7.html" (and "/7"): one line of a stream's numbers for old directory
// tools and scripts. Hidden with the statistics pages; reading it counts nothing.
#include "listeners/protocol_HTTPStyle.h"

#include "config/config.h"
#include "foundation/gzipUtil.h"
#include "foundation/ktqxml.h"
#include "foundation/stringUtil.h"
#include "streams/browserSafetyHeads.h"
#include "streams/stats.h"
#include "streams/streamData.h"

using uniString::utf8;

// Answers one request with a single HTML line of comma-separated figures about one stream. The
// stream id is settled first in m_route, then passesHiddenPageCheck may end the request, and only
// after that are the figures read from streamData and stats. The body is finished, compressed if
// possible, before its length goes into the head.
void protocol_HTTPStyle::send7HtmlPage(timeSliceResult &result) {
    if (m_route.noStreamId) {
        // The stream the path belongs to, else the only one on air.
        bool ignored = false;
        const unsigned long fromPath = streamData::getStreamIdFromPath(m_request.url, ignored, m_streamPaths);
        if (fromPath != 0) {
            m_route.streamId = fromPath;
            m_route.noStreamId = false;
        } else {
            unsigned long lastActive = 0;
            // With none or several on air, the id in m_route stays as it came in. Taking the only
            // one leaves noStreamId true, unlike a match by path.
            if (streamData::totalActiveStreams(lastActive) == 1)
                m_route.streamId = lastActive;
        }
    }
    bool passwordMatched = false;
    if (!passesHiddenPageCheck(true, false, passwordMatched, result))
        return;
    const unsigned long sid = m_route.streamId;

    streamData::streamInfo info;
    streamData::extraInfo extra;
    streamData::getStreamInfo(sid, info, extra);
    unsigned listeners = 0, connects = 0, newListeners = 0, peak = 0, unique = 0, hits = 0;
    unsigned long averageTime = 0;
    stats::getStats(sid, listeners, averageTime, connects, newListeners, peak, unique, hits, false);

    const unsigned long maxUser = globalConfig().maxUser();
    // A stream's own limit counts only when it is set and lower: with a server maximum of 500, a
    // stream limit of 100 gives 100, while 0 or 800 gives 500.
    const unsigned long limit =
        info.streamMaxUser != 0 && info.streamMaxUser < maxUser ? info.streamMaxUser : maxUser;

    // Readers depend on this order, as in "12,1,40,100,10,128,Title". The title comes last because
    // it may hold commas itself, so only the first six commas separate fields.
    utf8 body = "<html><body>" + stringUtil::tos(listeners) + "," + (extra.sourceConnected ? "1" : "0") +
                "," + stringUtil::tos(peak) + "," + stringUtil::tos(limit) + "," + stringUtil::tos(unique) +
                "," + stringUtil::tos(info.bitrate) + "," +
                ktqxml::escapeXML(info.currentSong.toStdString()) + "</body></html>";
    utf8 head = "HTTP/1.1 200 OK\r\nContent-Type:text/html;charset=utf-8\r\nCache-Control:no-cache\r\n"
                "Connection:close\r\n";
    head += browserSafetyHeads::noSniff; // the title is the source's
    // gzipCompress replaces body in place, so Content-Length has to be worked out after this.
    if (gzipAccepted() && gzipCompress(body))
        head += "Content-Encoding:gzip\r\n";
    head += "Content-Length:" + stringUtil::tos(static_cast<unsigned long>(body.size())) + "\r\n\r\n";
    sendMessageAndClose(head + body, result);
}
