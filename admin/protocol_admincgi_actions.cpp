// protocol_admincgi's server actions: reset a stream's counters, clear the kept page resources, reload the
// reserved lists or the configuration, rotate the logs and start a relay. Each is done by its own subsystem,
// to completion on this worker (the log rotation is only queued), and answered with a redirect; outcomes go
// to the log only.
#include "admin/protocol_admincgi.h"

#include "config/streamConfig.h"
#include "foundation/httpRedirect.h"
#include "foundation/stringUtil.h"
#include "foundation/systemLogger.h"
#include "relays/startRelay.h"
#include "service/w3cLog.h"
#include "streams/stats.h"
#include "streams/streamData.h"

using uniString::utf8;

void protocol_admincgi::startRelay(const config::streamConfig &record) { ::startRelay(record); }

void protocol_admincgi::resetStatsAction(unsigned long sid, timeSliceResult &result) {
    stats::resetStats(sid);
    sendMessageAndClose(httpRedirect(utf8("/admin.cgi?sid=") + stringUtil::tos(sid), gzipAccepted()), result);
}

void protocol_admincgi::clearCacheAction(timeSliceResult &result) {
    // Under the resources' own lock only: the front door fills them holding that lock and then reads options.
    globalConfig().clearPageResourceCache();
    logInfo("[ADMINCGI] Cleared resource cache(s).");
    sendMessageAndClose(httpRedirect(utf8("/admin.cgi"), gzipAccepted()), result);
}

void protocol_admincgi::reserveListAction(timeSliceResult &result) {
    reloadReservedLists();
    sendMessageAndClose(httpRedirect(utf8("/admin.cgi"), gzipAccepted()), result);
}

void protocol_admincgi::reloadAction(bool force, timeSliceResult &result) {
    // The Server Summary refreshes itself while dropped sources and started relays settle.
    const bool changed = reloadConfig(force);
    sendMessageAndClose(
        httpRedirect(utf8(changed ? "/admin.cgi?sid=0&refresh=1" : "/admin.cgi?sid=0"), gzipAccepted()),
        result);
}

void protocol_admincgi::rotateAction(const utf8 &files, timeSliceResult &result) {
    const char *kind = files == "log" ? "" : files == "w3c" ? "W3C " : "all ";
    logInfo(utf8("[ADMINCGI] Rotating ") + kind + "log file(s)");
    // Only asked for here: the logger thread rotates when it takes the request, after the line above.
    if (files == "log" || files.empty())
        KTQ_logger::rotateSystemLogger();
    rotateW3CLogs(files);
    logInfo(utf8("[ADMINCGI] Rotated ") + kind + "log file(s)");
    sendMessageAndClose(httpRedirect(utf8("/admin.cgi"), gzipAccepted()), result);
}

void protocol_admincgi::startRelayAction(unsigned long sid, const utf8 &refererTail,
                                         timeSliceResult &result) {
    bool notFound = false;
    utf8 suffix;
    if (streamData::getRelayStatus(sid, notFound) != 1) {
        const auto records = globalConfig().getStreamConfigs(true);
        const auto found = records.find(sid);
        if (found != records.end())
            startRelay(found->second);
        // Also for an ID that is not configured: the page shows what did (not) start.
        suffix = "&refresh=1";
    }
    sendMessageAndClose(httpRedirect(returnTarget(sid, refererTail) + suffix, gzipAccepted()), result);
}
