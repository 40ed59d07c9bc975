// Gathering the statistics figures: listener figures from the listener table (markCounted false, so the
// directory's counts are untouched), stream fields from the registry, limits, paths and moved marks from the
// configuration. No name lookup happens here: a source's host name is the one stored when it was accepted.
#include "pages/statsFigures.h"

#include "config/config.h"
#include "foundation/monotonicClock.h"
#include "foundation/serverIdentity.h"
#include "foundation/stringUtil.h"
#include "listeners/protocol_HTTPStyle.h"
#include "streams/stats.h"
#include "streams/streamData.h"

#include <algorithm>
#include <map>
#include <set>

using uniString::utf8;

namespace pages {

namespace {

// Contacts that sources leave unset are often sent as "N/A".
bool shownContact(const utf8 &value) { return !value.empty() && !(value == "N/A"); }

// Figures travel as text inside a statsField; this form serves the unsigned counts.
utf8 number(unsigned long long value) { return utf8(stringUtil::tos(value)); }
// The signed form serves the average time, the uptime and the bitrate.
utf8 signedNumber(long long value) { return utf8(stringUtil::tos(value)); }

// The stream's own limit only when it is set and tighter than the server's.
unsigned long listenerLimit(unsigned long sid, unsigned long globalMaxUser,
                            const config::streamConfigs_t &records) {
    const auto record = records.find(sid);
    // With a server limit of 500, a stream limit of 100 gives 100, while 0, 800 or no record at
    // all gives 500.
    if (record != records.end() && record->second.maxUser != 0 && record->second.maxUser < globalMaxUser)
        return record->second.maxUser;
    return globalMaxUser;
}

// Where the stream comes from: the backup URL while backing up, else the relay URL, else the source's
// address, as "host (address)" when name lookups are on and a name was found at accept time.
utf8 sourceText(const streamData::streamInfo &info, const streamData::extraInfo &extra, bool nameLookups) {
    // The order decides: a stream flagged both as backup and as relay reports its backup URL.
    if (extra.isBackup)
        return info.backupURL;
    if (extra.isRelay)
        return info.relayURL;
    // A host equal to the address means there is no name to show, and the address would be printed
    // twice.
    if (nameLookups && !info.sourceHost.empty() && !(info.sourceHost == info.sourceAddress))
        return info.sourceHost + " (" + info.sourceAddress + ")";
    return info.sourceAddress;
}

// The settings and the clock, read once per request and handed to gather for each stream, so all
// streams of one document are measured against the same values.
struct requestContext {
    unsigned long globalMaxUser;
    bool nameLookups;
    config::streamConfigs_t records;
    // Serves only as the end point of the uptime subtraction; it is not a calendar time.
    time_t now;
};

requestContext readContext() {
    const config &cfg = globalConfig();
    // The values must keep the order of the struct's members.
    return requestContext{cfg.maxUser(), cfg.nameLookups(), cfg.getStreamConfigs(true),
                          monotonicClock::seconds()};
}

// Reads a stream once and uses that reading twice: for the plain numbers that the server totals
// add up, and for the field list, so the two agree.
streamStatsFigures gather(unsigned long sid, const utf8 &path, bool authenticated,
                          const requestContext &ctx) {
    const streamStatsInputs in = readStreamStatsInputs(sid);
    streamStatsFigures out;
    out.sid = sid;
    out.sourceConnected = in.extra.sourceConnected;
    out.listeners = in.listeners;
    out.peak = in.peak;
    out.averageListenTime = in.averageListenTime;
    // Here authenticated becomes rules.sourceRows, which decides whether the source and backup
    // rows are listed.
    out.fields = streamStatsFields(sid, in,
                                   {path, listenerLimit(sid, ctx.globalMaxUser, ctx.records), authenticated,
                                    ctx.nameLookups, "N/A", ctx.now});
    return out;
}

} // namespace

streamStatsInputs readStreamStatsInputs(unsigned long sid) {
    streamStatsInputs in;
    // getStats wants a place for these two as well; their values are dropped.
    unsigned connects = 0, newListeners = 0;
    stats::getStats(sid, in.listeners, in.averageListenTime, connects, newListeners, in.peak, in.unique,
                    in.hits, false);
    streamData::getStreamInfo(sid, in.info, in.extra);
    return in;
}

// The list keeps the order of the calls below. Fields under a condition are left out rather than
// sent empty, so a position in the list does not identify a field; its name does.
statsFields streamStatsFields(unsigned long sid, const streamStatsInputs &in, const streamStatsRules &rules) {
    const streamData::streamInfo &info = in.info;
    const streamData::extraInfo &extra = in.extra;
    statsFields f;
    using K = statsField;
    f.push_back({"CURRENTLISTENERS", K::NUMBER, number(in.listeners)});
    f.push_back({"PEAKLISTENERS", K::NUMBER, number(in.peak)});
    f.push_back({"MAXLISTENERS", K::NUMBER, number(rules.maxListeners)});
    f.push_back({"UNIQUELISTENERS", K::NUMBER, number(in.unique)});
    f.push_back({"AVERAGETIME", K::NUMBER, signedNumber(static_cast<long long>(in.averageListenTime))});
    f.push_back({"SERVERGENRE", K::TEXT, info.streamGenre});
    f.push_back({"SERVERURL", K::TEXT, info.streamURL});
    f.push_back({"SERVERTITLE", K::TEXT, info.streamName});
    f.push_back({"SONGTITLE", K::TEXT, info.currentSong});
    if (!info.nextSong.empty())
        f.push_back({"NEXTTITLE", K::TEXT, info.nextSong});
    if (shownContact(info.streamIRC))
        f.push_back({"IRC", K::TEXT, info.streamIRC});
    // What counts as unset comes from the caller; gather passes "N/A".
    if (!info.streamPXW.empty() && !(info.streamPXW == rules.pxwUnset))
        f.push_back({"PXW", K::TEXT, info.streamPXW});
    if (shownContact(info.streamKVL))
        f.push_back({"KVL", K::TEXT, info.streamKVL});
    if (!info.djName.empty())
        f.push_back({"DJ", K::TEXT, info.djName});
    if (!info.currentSongURL.empty())
        f.push_back({"SONGURL", K::TEXT, info.currentSongURL});
    f.push_back({"STREAMHITS", K::NUMBER, number(in.hits)});
    f.push_back({"STREAMSTATUS", K::NUMBER, utf8(extra.sourceConnected ? "1" : "0")});
    f.push_back({"BACKUPSTATUS", K::NUMBER, utf8(extra.isBackup ? "1" : "0")});
    if (rules.sourceRows && extra.sourceConnected) {
        f.push_back({"STREAMSOURCE", K::TEXT, sourceText(info, extra, rules.nameLookups)});
        if (!info.backupURL.empty())
            f.push_back({"STREAMBACKUP", K::TEXT, info.backupURL});
    }
    f.push_back({"STREAMPATH", K::TEXT, rules.path});
    // The time in rules was read before the streams were gathered, so a source may have connected
    // since: with now 1000 and a start at 1002 the difference is -2, and the lower bound turns it
    // into 0.
    if (extra.sourceConnected)
        f.push_back({"STREAMUPTIME", K::NUMBER,
                     signedNumber(std::max(
                         0LL, static_cast<long long>(rules.now - streamData::getStreamStartTime(sid))))});
    f.push_back({"BITRATE", K::BITRATE, signedNumber(info.bitrate)});
    f.push_back({"CONTENT", K::TEXT, info.contentType});
    return f;
}

// A configured path gains its leading "/"; without one, stream 1 is "/" and stream N "/stream/N/".
utf8 streamPathOf(unsigned long sid, const config::streamConfigs_t &records) {
    const auto record = records.find(sid);
    if (record != records.end() && !record->second.path.empty()) {
        const utf8 &path = record->second.path;
        // "live" becomes "/live" and "/live" stays as it is. Reading path[0] relies on the test
        // for an empty path above.
        return path[0] == '/' ? path : "/" + path;
    }
    return sid == 1 ? utf8("/") : utf8("/stream/" + stringUtil::tos(sid) + "/");
}

// For a single stream the context is read for this one call, and the path is taken as the caller
// gives it.
streamStatsFigures gatherStreamStats(unsigned long sid, const utf8 &path, bool authenticated) {
    return gather(sid, path, authenticated, readContext());
}

// Gathers each stream that is neither moved nor hidden, adding up as it goes. The remaining totals
// come after the loop because their source depends on whether any stream was hidden.
serverStatsFigures gatherServerStats(bool authenticated, const statsShownFilter &shown) {
    const requestContext ctx = readContext();
    // One snapshot of the live streams, joined with the configured ones.
    std::map<unsigned long, unsigned long> ids = streamData::getStreamIds();
    // emplace leaves an existing id alone, so a stream that is both live and configured is listed
    // once. The id comes from the record, not from the key, and records with id 0 are passed over.
    for (const auto &[sid, record] : ctx.records)
        if (record.streamID != 0)
            ids.emplace(record.streamID, record.streamID);

    serverStatsFigures out;
    unsigned long timeTotal = 0;
    for (const auto &entry : ids) {
        const unsigned long sid = entry.first;
        // Tested before the filter, so a moved stream is not counted as hidden.
        if (!globalConfig().stream_movedUrl(sid).empty())
            continue;
        // An empty filter lets every stream through.
        if (shown && !shown(sid)) {
            ++out.hiddenStreams;
            continue;
        }
        streamStatsFigures figures = gather(sid, streamPathOf(sid, ctx.records), authenticated, ctx);
        out.listeners += figures.listeners;
        // A sum of the streams' own peaks: 10 and 20 give 30 even if they were reached at
        // different times.
        out.peak += figures.peak;
        timeTotal += figures.averageListenTime;
        // figures is moved away here, so everything needed from it must be read before.
        out.streams.push_back(std::move(figures));
    }
    out.totalStreams = static_cast<unsigned>(out.streams.size());
    out.maxListeners = ctx.globalMaxUser;
    if (out.hiddenStreams == 0) {
        unsigned long lastActive = 0;
        out.activeStreams = streamData::totalActiveStreams(lastActive);
        out.uniqueListeners = static_cast<unsigned long>(stats::getTotalUniqueClients());
    } else {
        // A hidden stream must not show through the totals either.
        std::set<unsigned long> shownIds;
        for (const streamStatsFigures &figures : out.streams) {
            shownIds.insert(figures.sid);
            if (figures.sourceConnected)
                ++out.activeStreams;
        }
        // Asked for the whole set of ids, because adding up per-stream counts would count a client
        // on two streams twice.
        out.uniqueListeners = static_cast<unsigned long>(stats::getTotalUniqueClients(shownIds));
    }
    // Integer division, guarded against no active stream: averages of 600 and 301 over two active
    // streams give 450.
    out.averageTime = out.activeStreams == 0 ? 0 : timeTotal / out.activeStreams;
    return out;
}

// On false the reply has already been sent, so the caller must not send another; out has been
// overwritten in either case.
bool gatherShownServerStats(protocol_HTTPStyle &handler, bool authenticated, serverStatsFigures &out,
                            runnable::timeSliceResult &result) {
    out = gatherServerStats(authenticated,
                            [&handler](unsigned long sid) { return handler.maySeeStreamStats(sid); });
    // Nothing to list is refused when streams were hidden. When none were, the right to see stream
    // 0 decides, and a requester who has it gets an empty document.
    if (out.streams.empty() && (out.hiddenStreams != 0 || !handler.maySeeStreamStats(0))) {
        handler.sendHiddenStatistics(result);
        return false;
    }
    return true;
}

// The page frame joins the same two texts with a slash instead.
utf8 statsVersionText() { return getVersionInfo() + " (" + serverIdentity::platformWord + ")"; }

} // namespace pages
