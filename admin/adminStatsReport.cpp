// gatherAdminStatsReport: the reads behind the admin statistics reports. The source's host name is the one
// stored when the source was accepted; no name is looked up here.
#include "admin/adminStatsReport.h"

#include "config/config.h"
#include "config/streamConfig.h"
#include "directory/yp2.h"
#include "foundation/monotonicClock.h"
#include "foundation/stringUtil.h"
#include "framing/metadataFragments.h"
#include "pages/pageReply.h"
#include "streams/stats.h"

#include <ctime>
#include <stdexcept>

using uniString::utf8;

namespace {

// The running stream's own limit only when it is set and tighter than the server's.
unsigned long listenerLimit(unsigned long streamLimit, unsigned long serverLimit) {
    // Zero means the stream sets no limit. Under a server limit of 100, a stream limit of 50 gives
    // 50, while 0 or 200 gives 100.
    return streamLimit != 0 && streamLimit < serverLimit ? streamLimit : serverLimit;
}

// Takes the whole set of records besides its own one, because the stream's path is worked out from
// all of them.
adminStatsReport::streamConfigRow configRow(const config::streamConfig &record,
                                            const config::streamConfigs_t &records,
                                            unsigned long serverLimit) {
    adminStatsReport::streamConfigRow row;
    row.sid = record.streamID;
    row.authhash = record.authHash;
    // Emptiness is tested before validity, so a stream without a hash is reported as EMPTY and not
    // as INVALID.
    if (record.authHash.empty())
        row.authhashState = adminStatsReport::streamConfigRow::EMPTY;
    else if (!yp2::isValidAuthHash(record.authHash))
        row.authhashState = adminStatsReport::streamConfigRow::INVALID;
    else
        row.authhashState = adminStatsReport::streamConfigRow::VALID;
    row.path = pages::streamPathOf(record.streamID, records);
    row.relayURL = record.relayURL.url;
    row.backupURL = record.backupURL.url;
    // Unlike listenerLimit, this yields 0 when the stream does not tighten the server's limit.
    // Under 100, a setting of 50 stays 50, while 100 or 200 becomes 0.
    row.maxListeners = record.maxUser != 0 && record.maxUser < serverLimit ? record.maxUser : 0;
    row.maxBitrate = record.maxBitrate;
    row.publicSetting = record.publicServer;
    row.allowRelay = record.allowRelay;
    row.allowPublicRelay = record.allowPublicRelay;
    return row;
}

// Leaves report.metadata untouched when the stream is not running. A stream that was obtained must
// be handed back with releaseStream.
void readSongMetadata(unsigned long sid, adminStatsReport &report) {
    streamData *stream = streamData::accessStream(sid);
    if (!stream)
        return;
    // The messages are held in a local vector, so the stream can be released before the text is
    // searched and trimmed.
    const std::vector<unsigned char> messages = stream->getV2Metadata(0xFFFFFFFF);
    streamData::releaseStream("[ADMINCGI] ", stream);
    report.metadata = adminStatsReport::songMetadataText(messages);
}

} // namespace

// Pages 0 to 6 pass through; -1 or 7 becomes 0, the combined report.
int adminStatsReport::normalisedPage(int page) { return page < 0 || page > 6 ? 0 : page; }

utf8 adminStatsReport::songMetadataText(const std::vector<unsigned char> &messages) {
    // Only the fragments' data: the framing between stored messages is binary and has no place in a text.
    const std::string text = metadataFragments::joinedData(messages);
    static const std::string open = "<metadata>", close = "</metadata>";
    const std::size_t from = text.find(open);
    const std::size_t to = text.find(close);
    // Both tags must be there and the closing one must not start before the opening one ends, or
    // the length below would wrap round. With the 10-character opening tag at 0, a closing tag at
    // 10 is the earliest accepted and gives an empty text.
    if (from == std::string::npos || to == std::string::npos || to < from + open.size())
        return utf8();
    return stringUtil::stripChar(utf8(text.substr(from + open.size(), to - from - open.size())),
                                 &stringUtil::myspace, true, true);
}

// The text may hold several elements side by side while XML allows one root, so it is wrapped in
// <meta>. The caller owns the returned tree, whose root is that wrapper.
std::unique_ptr<ktqxml::node> adminStatsReport::parseSongMetadata(const utf8 &text) {
    try {
        std::unique_ptr<ktqxml::node> root(ktqxml::node::parse(std::string(pages::xmlDeclaration) + "<meta>" +
                                                               text.toStdString() + "</meta>"));
        return root;
    } catch (const std::runtime_error &) {
        // Metadata that does not parse gives null, so callers must test the result before using
        // it.
        return nullptr;
    }
}

// Page 0 combines the summary, listeners and songs of pages 1, 3 and 4. Metadata and stream
// configurations are gathered only when page 5 or 6 is asked for, and parts not gathered keep
// their defaults.
adminStatsReport gatherAdminStatsReport(unsigned long sid, int page) {
    adminStatsReport report;
    report.page = adminStatsReport::normalisedPage(page);

    std::vector<stats::clientData_t> records;
    stats::getClientData(sid, records);
    // Read once, so the summary, the song history and the source check all describe the same
    // moment.
    const pages::streamStatsInputs in = pages::readStreamStatsInputs(sid);

    const config &cfg = globalConfig();
    const unsigned long serverLimit = cfg.maxUser();
    const config::streamConfigs_t configs = cfg.getStreamConfigs(true);
    // A single reading serves the summary and every listener's age. It must come from the same
    // clock as connectTime, since the two are subtracted.
    const time_t now = monotonicClock::seconds();

    if (report.page == 0 || report.page == 1)
        report.summary = pages::streamStatsFields(sid, in,
                                                  {pages::streamPathOf(sid, configs),
                                                   listenerLimit(in.info.streamMaxUser, serverLimit), true,
                                                   cfg.nameLookups(), "0", now});
    if (report.page == 0 || report.page == 3) {
        // A listener without a host name is listed by address. The unique id is turned into a
        // signed number, as in the listener table, so 4294967295 appears as -1.
        for (const stats::clientData_t &r : records)
            report.listeners.push_back({r.hostName.empty() ? r.address : r.hostName, r.userAgent,
                                        static_cast<long long>(now - r.connectTime),
                                        static_cast<int32_t>(r.uid), static_cast<int>(r.type)});
    }
    if (report.page == 0 || report.page == 4)
        report.songs = in.info.songHistory;
    // Without a connected source the stream is not accessed at all and the metadata stays empty.
    if (report.page == 5 && in.extra.sourceConnected)
        readSongMetadata(sid, report);
    if (report.page == 6) {
        report.requireConfigs = cfg.requireStreamConfigs();
        report.serverMaxListeners = serverLimit;
        report.serverMaxBitrate = cfg.maxBitrate();
        for (const auto &[id, record] : configs) {
            // Streams with a moved URL get no row, but they remain in configs, which configRow
            // still uses to work out the paths of the others.
            if (!cfg.stream_movedUrl(id).empty())
                continue;
            report.configs.push_back(configRow(record, configs, serverLimit));
        }
    }
    return report;
}
