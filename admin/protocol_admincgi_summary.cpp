// protocol_admincgi::sendServerSummaryPage: the overview `/admin.cgi` shows without a stream. It gathers the
// facts of every stream (one registry snapshot of the live ids, the relay and stream configurations, the
// listener figures) and joins the texts of serverSummaryBlocks in the server frame. Each lock is taken inside
// the accessor that reads it; the one stream reference taken per block is given back before the next.
#include "admin/protocol_admincgi.h"

#include "admin/adminPageFrame.h"
#include "admin/serverSummaryBlocks.h"
#include "config/config.h"
#include "service/runState.h"
#include "streams/stats.h"
#include "streams/streamData.h"

#include <map>
#include <vector>

using uniString::utf8;
namespace blocks = serverSummaryBlocks;

// Sends one of two pages. With a nonzero refreshSeconds it is a waiting page that reads no stream;
// otherwise the blocks are collected in three passes, where an earlier pass has precedence over a
// later one for the same stream.
void protocol_admincgi::sendServerSummaryPage(int refreshSeconds, timeSliceResult &result) {
    const config &cfg = globalConfig();
    // A refresh element needs a positive value, while the waiting row below appears for any
    // nonzero one; a negative value therefore waits without the element.
    const utf8 refresh =
        refreshSeconds > 0 ? adminPageFrame::refreshElement(refreshSeconds, "admin.cgi?sid=0") : utf8();
    utf8 body = adminPageFrame::top("Server Summary", adminPageFrame::variant::server, 0,
                                    accessRights::global, refresh);

    // The sums and counts stay 0 on the waiting page, and the totals bar is then built from those
    // zeros.
    unsigned long listenerSum = 0;
    unsigned long peakSum = 0;
    int shownCount = 0;
    int movedCount = 0;
    utf8 side;
    if (refreshSeconds != 0) {
        // Right after a reload the streams are still settling: only the wait, and the counter untouched.
        side = blocks::waitingRow();
    } else {
        // The map joins the three passes: it holds one block per stream id and yields them in
        // ascending id order, whichever pass made them.
        std::map<unsigned long, utf8> streamBlocks;
        const unsigned long maxUser = cfg.maxUser();
        const utf8 directoryHost = cfg.ypAddr();

        for (const auto &entry : streamData::getStreamIds()) {
            blocks::sourceFacts facts;
            facts.sid = entry.first;
            streamData::getStreamInfo(facts.sid, facts.info, facts.extra);
            // An id in the snapshot does not prove a source. Streams without one are left to the
            // relay and configuration passes below.
            if (!facts.extra.sourceConnected)
                continue;
            unsigned long averageTime = 0;
            unsigned connects = 0, newListeners = 0, hits = 0;
            // Listeners, peak and unique clients go straight into the facts; the other figures are
            // required by the call and dropped.
            stats::getStats(facts.sid, facts.listeners, averageTime, connects, newListeners, facts.peak,
                            facts.unique, hits, false);
            listenerSum += facts.listeners;
            peakSum += facts.peak;
            facts.maxUser = maxUser;
            facts.directoryHost = directoryHost;
            facts.tokenQuery = actionTokenQuery();
            facts.stationId = streamData::getStnId(facts.sid);
            // The stream may be gone since the snapshot, and then the live and artwork facts keep
            // their defaults. A stream obtained here must reach releaseStream, so do not add a
            // continue or return in between.
            if (streamData *stream = streamData::accessStream(facts.sid)) {
                facts.streamLive = true;
                std::vector<unsigned char> image;
                stream->getCachedArtwork(0, image);
                facts.hasStreamArtwork = !image.empty();
                // Emptied so that the stream artwork cannot count as playing artwork if the second
                // call adds nothing.
                image.clear();
                stream->getCachedArtwork(1, image);
                facts.hasPlayingArtwork = !image.empty();
                streamData::releaseStream(m_logPrefix, stream);
            }
            streamBlocks[facts.sid] = blocks::sourceBlock(facts);
        }

        for (const config::streamConfig &relay : cfg.getRelayConfigs()) {
            const unsigned long sid = relay.streamID;
            // A connected relay normally has its block from the first pass. One that connects
            // between the passes is skipped here too, and can still get a configured block below.
            if (relay.relayURL.url.empty() || streamData::isSourceConnected(sid))
                continue;
            // Without a live stream the record stays default: not public.
            streamData::streamInfo info;
            streamData::extraInfo extra;
            streamData::getStreamInfo(sid, info, extra);
            const utf8 status = blocks::statusText(info.streamPublic, extra.directoryState, info.authHash,
                                                   extra.lastDirectoryCode, 0, directoryHost, true);
            bool notFound = false;
            const int relayStatus = streamData::getRelayStatus(sid, notFound);
            // Set by relayBlock and counted afterwards, because a moved stream is shown but not
            // included in the number of streams in the totals bar.
            bool moved = false;
            streamBlocks[sid] = blocks::relayBlock(sid, relay.relayURL.url, cfg.stream_movedUrl(sid),
                                                   relayStatus, status, actionTokenQuery(), moved);
            movedCount += moved ? 1 : 0;
        }

        for (const auto &entry : cfg.getStreamConfigs(true)) {
            // The test is on the key, so even an empty block from an earlier pass keeps this one
            // from replacing it.
            if (streamBlocks.count(entry.first))
                continue;
            bool moved = false;
            streamBlocks[entry.first] =
                blocks::configuredBlock(entry.first, cfg.stream_movedUrl(entry.first), moved);
            movedCount += moved ? 1 : 0;
        }

        for (const auto &entry : streamBlocks) {
            // Skipping before the separator keeps empty blocks from leaving a gap: three blocks
            // with one empty give two blocks and one separator.
            if (entry.second.empty())
                continue;
            if (shownCount != 0)
                side += blocks::blockSeparator();
            side += entry.second;
            ++shownCount;
        }
        // Called for each summary that is not a waiting page, even when blocks are shown, so that
        // the counter is kept up to date. The answer matters only when there is nothing to show.
        const bool setupNotice = countSummaryView(shownCount != 0);
        if (shownCount == 0)
            side = blocks::noSourcesRow(setupNotice);
    }

    // With 5 blocks shown and 2 of them moved, the bar gets 3. This has to follow the passes,
    // which fill the counts and sums.
    body += blocks::totalsBar(shownCount - movedCount, listenerSum, peakSum, stats::getTotalUniqueClients());
    body += blocks::managementBox(cfg.requireStreamConfigs(), actionTokenQuery());
    body += "<table cellspacing=\"0\" cellpadding=\"5\" border=\"0\" style=\"padding-left:10px;\">" + side +
            "</table></td></tr></table></div></body></html>";
    body += blocks::pageScript(refreshSeconds != 0, getUptimeScript(true));
    sendAdminPage(body, true, result);
}
