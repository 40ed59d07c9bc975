// The stream services at start-up and shutdown: W3C logs and lists opened before the first socket and closed
// after the workers are gone, relays and the directory started after the sockets, sources ended while the
// workers still run. Relays and the directory are reached only through streamServiceStarters.
#include "streams/streamServices.h"

#include "foundation/bandWidth.h"
#include "foundation/stringUtil.h"
#include "foundation/systemLogger.h"
#include "service/selectSleep.h"
#include "service/w3cLog.h"
#include "streams/banList.h"
#include "streams/ripList.h"
#include "streams/stats.h"
#include "streams/streamData.h"
#include "streams/streamServiceStarters.h"

#include <utility>

using uniString::utf8;

namespace {

// Set once openStreamFiles has loaded the lists in this run, taken by closeStreamFiles: a start that failed
// earlier must not write lists it never read over the files (an empty list removes its file).
bool listsLoadedThisRun = false;

constexpr int drainPolls = 100;
constexpr int drainPauseMicroseconds = 100000;

unsigned activeSources() {
    unsigned long lastActive = 0;
    return streamData::totalActiveStreams(lastActive);
}

int queuedDirectoryRequests() {
    const auto size = installedStreamServiceStarters().directoryRequestQueueSize;
    return size ? size() : 0;
}

// No lock is held while pausing: the workers need the registry and the directory client to finish.
template <typename Pending> void pollUntilDone(Pending pending) {
    for (int i = 0; i < drainPolls && pending() != 0; ++i)
        selectSleep(0, drainPauseMicroseconds);
}

} // namespace

namespace streamServices {

void openStreamFiles(const config::streamConfigs_t &streams) {
    const config &cfg = globalConfig();
    if (cfg.w3cEnable())
        openW3CLog(cfg.w3cLog(), 0);
    banListInstance.load(cfg.banFile(), 0);
    ripListInstance.load(cfg.ripFile(), 0);

    for (const auto &[sid, record] : streams) {
        // A stream's own log does not depend on w3cenable.
        if (const auto file = cfg.ifSet_stream_w3cLog(sid))
            openW3CLog(*file, sid);
        if (const auto file = cfg.ifSet_stream_banFile(sid))
            banListInstance.load(*file, sid);
        if (const auto file = cfg.ifSet_stream_ripFile(sid))
            ripListInstance.load(*file, sid);
    }
    listsLoadedThisRun = true;
}

void startStreamRelay(const config::streamConfig &record) {
    // The sockets already take requests, so a reload may be changing the value: the getter locks.
    if (!globalConfig().stream_movedUrl(record.streamID).empty())
        return;
    if (const auto schedule = installedStreamServiceStarters().scheduleRelay)
        schedule(record);
    else
        logWarning("[MAIN] Relaying is not available in this build - stream #" +
                   utf8(stringUtil::tos(record.streamID)) + " is not relayed");
}

void startStreamServices() {
    for (const config::streamConfig &record : globalConfig().getRelayConfigs())
        startStreamRelay(record);
    const streamServiceStarters &starters = installedStreamServiceStarters();
    if (starters.scheduleDirectoryClient)
        starters.scheduleDirectoryClient();
    if (starters.scheduleUpdater)
        starters.scheduleUpdater();
}

void drainStreamServices() {
    const bool sources = activeSources() != 0;
    if (sources)
        logInfo("[MAIN] Terminating sources (may take up to 10 seconds if required)");
    // Also without a source: a stream its lost backup source left at count 0 is freed only here.
    streamData::killAllSources();
    if (sources)
        pollUntilDone(activeSources);
    if (queuedDirectoryRequests() != 0) {
        logInfo("[MAIN] Waiting for final YP actions (may take up to 10 seconds if required)");
        pollUntilDone(queuedDirectoryRequests);
    }
}

void closeStreamFiles() {
    const config &cfg = globalConfig();
    const bool loaded = std::exchange(listsLoadedThisRun, false);
    const bool saveBans = loaded && cfg.saveBanListOnExit();
    const bool saveRips = loaded && cfg.saveRipListOnExit();

    if (saveBans)
        banListInstance.save(cfg.banFile(), 0);
    if (saveRips)
        ripListInstance.save(cfg.ripFile(), 0);
    if (cfg.w3cEnable())
        closeW3CLog(0);

    // Fetched now, so streams that a reload added are saved and closed too.
    for (const auto &[sid, record] : cfg.getStreamConfigs(true)) {
        if (saveBans) {
            const auto file = cfg.ifSet_stream_banFile(sid);
            if (file && !file->empty())
                banListInstance.save(*file, sid);
        }
        if (saveRips) {
            const auto file = cfg.ifSet_stream_ripFile(sid);
            if (file && !file->empty())
                ripListInstance.save(*file, sid);
        }
        if (cfg.ifSet_stream_w3cLog(sid))
            closeW3CLog(sid);
    }
}

void logStreamTotals() {
    stats::logPeakNumbers();
    bandWidth::logTotals();
}

} // namespace streamServices
