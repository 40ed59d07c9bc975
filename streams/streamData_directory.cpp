// The directory hooks of a stream as its life calls them: add the listing (creating the authhash first when
// the stream has none), report it at a limited rate, remove it, copy the directory's station details in, and
// the small queries of the admin pages. The directory client is reached only through directoryHooks;
// without them nothing is listed.
//
// Cost: reportToDirectory runs after every write of source data. Its common path is one option read and a
// time comparison under streamLock; the song texts, figures and the request happen at most once per
// ypminreportinterval.
#include "config/config.h"
#include "foundation/authhashForm.h"
#include "foundation/authhashMask.h"
#include "foundation/ktqxml.h"
#include "foundation/monotonicClock.h"
#include "foundation/stringUtil.h"
#include "foundation/systemLogger.h"
#include "streams/stats.h"
#include "streams/streamData.h"

#include <ctime>
#include <memory>

using uniString::utf8;
using lock_t = KTQ_namespace::mutexLocker;

namespace {

// An extension text goes into a listing document as it is, so only one that is well-formed XML may.
bool isXmlFragment(const utf8 &text) {
    try {
        std::unique_ptr<ktqxml::node> root(ktqxml::node::parse("<metadata>" + text.toStdString() + "</metadata>"));
        return root != nullptr;
    } catch (const std::exception &) {
        return false;
    }
}

const directoryHooks &hooks() { return installedDirectoryHooks(); }

} // namespace

// ---- texts of the current song ----

streamData::directoryTexts streamData::_directoryTexts() {
    directoryTexts t;
    const uint32_t start = getV1StartPosition();
    const utf8 extension =
        stringUtil::stripChar(getV1Metadata(start == 0 ? 4294967295u : start).extensionText,
                              &stringUtil::myspace, true, true);
    t.title = getCurrentTitle();
    if (!extension.empty() && isXmlFragment(extension)) {
        t.addMetadata = extension;
        t.updateMetadata = extension;
        return t;
    }
    t.updateMetadata = "<title seq=\"1\">" + ktqxml::escapeXML(t.title.toStdString()) + "</title>";
    if (!t.title.empty())
        t.addMetadata = t.updateMetadata;
    return t;
}

// ---- add ----

void streamData::addToDirectory() {
    const directoryTexts texts = _directoryTexts();
    lock_t guard(streamLock);
    _addToDirectory(texts.addMetadata);
}

void streamData::_addToDirectory(const utf8 &metadata) {
    if (dead || streamID == 0 || !info.streamPublic || listingKey != 0)
        return;
    // An unset autoauthhash counts as on (its default).
    const bool automatic = globalConfig().autoAuthhash() != 0;
    // An authhash came another way (the admin pages, a reload), or none is wanted any more.
    if (authhashState == 1 && (!automatic || !info.authHash.empty()))
        _dropAuthhashCreation();
    if (automatic && info.authHash.empty()) {
        if (authhashState == 0) {
            authhashState = 1;
            const std::map<utf8, utf8> params = {{"veld", "1"},
                                                 {"k", globalConfig().ypDeveloperKey()},
                                                 {"stationname", info.streamName},
                                                 {"genre", info.streamGenre},
                                                 {"website", info.streamURL}};
            if (!hooks().runAuthHashAction || !hooks().runAuthHashAction(streamID, params))
                authhashState = 2; // nothing queued: the plain add runs next
            return;
        }
        if (authhashState == 1) {
            _checkAuthhashCreation();
            return;
        }
    }

    const unsigned long configuredMax = globalConfig().maxUser();
    const unsigned long maxClients =
        (info.streamMaxUser != 0 && info.streamMaxUser <= configuredMax) ? info.streamMaxUser : configuredMax;
    std::pair<unsigned int, bool> result(0, false);
    if (hooks().add)
        result = hooks().add(listingKey, info.authHash, streamID, info.avgBitrate, info.publicURL, maxClients,
                             info.contentType, info.relayURL, metadata, info.sourceUserAgent, authhashState);
    listingKey = result.first;
    if (result.second)
        lastReportedTitle.clear();
    if (reportInterval == 0)
        reportInterval = globalConfig().ypReportInterval();
}

void streamData::_checkAuthhashCreation() {
    const utf8 sid = stringUtil::tos(streamID);
    const utf8 unable = "[YP] Unable to automatically create an authhash for stream #" + sid;
    directoryHooks::authhashResult result;
    if (!hooks().getAuthHashResult || !hooks().getAuthHashResult(streamID, result, false)) {
        authhashState = 2; // never queued, or dropped: the plain add runs next
        return;
    }
    authhashRequestFailed = result.requestFailed || result.replyCode == -1;
    if (result.replyCode == 0)
        return; // still waiting; a request given up for good reads -1 and ends the wait below
    // Taken out before anything is written, so nobody else applies the same answer.
    if (!hooks().getAuthHashResult(streamID, result, true)) {
        authhashState = 2;
        return;
    }
    if (result.replyCode != 200) {
        logWarning(unable);
        logWarning("[YP] YP2 error code is " + stringUtil::tos(result.replyCode) + " [" +
                   maskAuthhashElements(result.replyBody.toStdString()) + "]");
        authhashState = 2;
        return;
    }
    try {
        std::unique_ptr<ktqxml::node> root(ktqxml::node::parse(result.replyBody));
        const int status = ktqxml::subNodeText(root.get(), "/response/statusCode", "0").toInt();
        if (status != 200) {
            logWarning(unable);
            logWarning("[YP] Error code is " + stringUtil::tos(status) + " [" +
                       maskAuthhashElements(ktqxml::subNodeText(root.get(), "/response/statusText", "").toStdString()) +
                       "]");
            const utf8 detail = ktqxml::subNodeText(root.get(), "/response/statusDetailText", "");
            if (!detail.empty())
                logWarning("[YP] Detailed error message is: " + maskAuthhashElements(detail.toStdString()));
        } else {
            const utf8 created = ktqxml::subNodeText(root.get(), "/response/data/authhash", "");
            if (!isAuthhashForm(created)) {
                // The rule the listing applies: one it would refuse is neither saved nor used.
                logError(unable + ": the Directory's answer holds no usable authhash (20 letters or "
                                  "digits). Nothing was saved.");
            } else {
                bool done = false, streamIdFound = false;
                const utf8 configFile = globalConfig().loadedFileName();
                const bool saved = !configFile.empty() &&
                                   config::rewriteStreamAuthHash(streamID, configFile, created, true, done,
                                                                 streamIdFound, true);
                if (saved) {
                    // The running configuration holds it too, so a later rewrite of the whole file keeps it.
                    globalConfig().setOption("streamauthhash_" + sid, created);
                    logInfo(globalConfig().logSectionName() + "Created authhash for stream #" + sid +
                            " [saved to the configuration file]");
                } else {
                    logWarning(globalConfig().logSectionName() + "Created authhash for stream #" + sid +
                               " [could not be saved to the configuration file]");
                }
                info.authHash = created;
            }
        }
    } catch (const std::exception &e) {
        logWarning(unable);
        logWarning(utf8("[YP] ") + e.what());
    }
    authhashState = 2;
}

void streamData::_dropAuthhashCreation() {
    directoryHooks::authhashResult ignored;
    if (hooks().getAuthHashResult)
        hooks().getAuthHashResult(streamID, ignored, true);
    authhashState = 2;
    authhashRequestFailed = false;
}

// ---- report ----

void streamData::reportToDirectory() {
    const time_t now = monotonicClock::seconds();
    const int minInterval = globalConfig().ypMinReportInterval();
    {
        lock_t guard(streamLock);
        if (!info.streamPublic || dead || streamID == 0 || now - lastReportTime < minInterval)
            return;
    }
    const directoryTexts texts = _directoryTexts();
    lock_t guard(streamLock);
    // Looked at again: the stream may have ended or been reported while the texts were read.
    if (!info.streamPublic || dead || streamID == 0 || now - lastReportTime < minInterval)
        return;
    if (listingKey == 0) {
        _addToDirectory(texts.addMetadata);
        if (listingKey == 0)
            return;
    }
    if (texts.title == lastReportedTitle && now - lastReportTime < reportInterval)
        return;

    unsigned listeners = 0, connects = 0, newListeners = 0, peak = 0, unique = 0, hits = 0;
    unsigned long averageListenTime = 0;
    stats::getStats(streamID, listeners, averageListenTime, connects, newListeners, peak, unique, hits, true);
    // The directory's "new sessions" are the listeners that passed 300 seconds, its "connects" the new ones.
    std::pair<int, bool> result(globalConfig().ypReportInterval(), false);
    if (hooks().update)
        result = hooks().update(listingKey, info.authHash, listeners, static_cast<long>(averageListenTime),
                                connects, newListeners, info.publicURL, texts.updateMetadata,
                                info.sourceUserAgent);
    reportInterval = result.first;
    if (result.second) {
        lastReportTime = now;
        lastReportedTitle = texts.title;
    }
}

// ---- remove ----

void streamData::removeFromDirectory() {
    lock_t guard(streamLock);
    _removeFromDirectory();
}

void streamData::_removeFromDirectory() {
    if (dead || streamID == 0 || !info.streamPublic)
        return;
    if (authhashState == 1)
        _dropAuthhashCreation(); // no stream is left to take its answer
    if (listingKey != 0) {
        if (hooks().remove)
            hooks().remove(listingKey, info.authHash, info.publicURL);
        listingKey = 0;
    }
}

// ---- station details and queries ----

int streamData::refreshStationInfo(int &directoryStatus, int &lastCode) {
    lock_t guard(streamLock);
    directoryHooks::stationInfo station;
    int state = 0;
    if (hooks().getStationInfo)
        state = hooks().getStationInfo(listingKey, station, directoryStatus, lastCode);
    if (listingKey == 0 && authhashState == 1 && hooks().getAuthHashResult) {
        // Looked at now: the next data write that checks the creation may be a while off.
        directoryHooks::authhashResult pending;
        if (hooks().getAuthHashResult(streamID, pending, false))
            authhashRequestFailed = pending.requestFailed || pending.replyCode == -1;
    }
    if (listingKey == 0 && authhashRequestFailed) {
        directoryStatus = 1; // no listing yet, and the directory could not be reached for its authhash
        lastCode = -1;
    }
    if (state == 2) {
        info.streamName = station.name;
        info.streamGenre = station.genre;
        info.streamURL = station.url;
        info.streamIRC = station.irc;
        info.streamPXW = station.pxw;
        info.streamKVL = station.kvl;
        info.backupServer = station.backupServer;
        info.backupServers = station.backupServers;
        info.publicIP = station.publicIP;
    }
    return directoryStatus != 0 ? 2 : state;
}

bool streamData::stationInfoApplied(int &directoryStatus, int &lastCode) {
    return refreshStationInfo(directoryStatus, lastCode) == 2;
}

int streamData::getStnId(unsigned long sid) {
    lock_t guard(registryLock);
    streamData *s = _liveStream(sid);
    if (!s)
        return 0;
    lock_t streamGuard(s->streamLock);
    return hooks().getStnId ? hooks().getStnId(s->listingKey) : 0;
}

int streamData::getServerId(unsigned long sid) {
    lock_t guard(registryLock);
    streamData *s = _liveStream(sid);
    if (!s)
        return 0;
    lock_t streamGuard(s->streamLock);
    return hooks().getServerId ? hooks().getServerId(s->listingKey) : 0;
}

bool streamData::getUpdateInfo(directoryHooks::updateInfo &out) {
    directoryHooks::updateInfo record;
    if (hooks().getUpdateInfo)
        hooks().getUpdateInfo(record);
    out = record;
    return record.newVersionAvailable;
}
