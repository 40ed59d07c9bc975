// Entry point of qv_serv: installs the calls that lower folders make into higher ones (protocol hand-overs,
// the admin entry, the page writers, the service run's stream hooks, the relay starts and stream readers, the
// streams' way to the directory client), then hands the command line to the dispatcher with the server's
// service entry. Nothing may start a thread before commandDispatch has blocked the service signals.
#include "admin/protocol_admincgi.h"
#include "config/config.h"
#include "config/configReload.h"
#include "config/configReloadHooks.h"
#include "directory/updater.h"
#include "directory/yp2.h"
#include "foundation/nameResolver.h"
#include "foundation/systemLogger.h"
#include "listeners/pageWriterHooks.h"
#include "listeners/protocolHandOvers.h"
#include "pages/pageWriters.h"
#include "relays/protocol_backup.h"
#include "relays/protocol_relay_mrdx.h"
#include "relays/protocol_relay_quorvane.h"
#include "relays/relayReaders.h"
#include "relays/startRelay.h"
#include "service/qv_diri2_service.h"
#include "service/serviceMain.h"
#include "service/stdService.h"
#include "service/streamServiceHooks.h"
#include "sources/backupSourceStarter.h"
#include "streams/configReloadTargets.h"
#include "streams/directoryHooks.h"
#include "streams/ripList.h"
#include "streams/stats.h"
#include "streams/streamServiceStarters.h"
#include "streams/streamServices.h"

#include <algorithm>
#include <csignal>

namespace {

// The streams reach the directory client through their own records; these copy between the two.
directoryHooks streamDirectoryHooks() {
    directoryHooks d;
    d.add = &yp2::add;
    d.update = &yp2::update;
    d.remove = &yp2::remove;
    d.getStationInfo = [](unsigned int key, directoryHooks::stationInfo &out, int &directoryStatus,
                          int &lastCode) -> int {
        yp2::stationInfo s;
        const int state = yp2::getStationInfo(key, s, directoryStatus, lastCode);
        if (state == yp2::addListed || state == yp2::addUpdateFailed)
            out = {s.name, s.genre,           s.url,          s.irc,           s.pxw,
                   s.kvl,  s.updateFrequency, s.backupServer, s.backupServers, s.publicIP};
        return state;
    };
    d.getStnId = &yp2::getStnId;
    d.getServerId = &yp2::getServerId;
    d.getUpdateInfo = [](directoryHooks::updateInfo &out) {
        updater::updateInfo u;
        const bool result = yp2::getUpdateInfo(u);
        if (result)
            out = {u.newVersionAvailable, u.packageDownloaded, u.version, u.packageURL, u.changesURL};
        return result;
    };
    d.runAuthHashAction = &yp2::runAutomaticAuthhashCreation;
    d.getAuthHashResult = [](unsigned long streamId, directoryHooks::authhashResult &out, bool erase) {
        yp2::authhashResult r;
        if (!yp2::getAutomaticAuthhashResult(streamId, r, erase))
            return false;
        out = {r.cmd, r.replyCode, r.replyBody, r.requestFailed};
        return true;
    };
    return d;
}

} // namespace

int main(int argc, char **argv) {
    // A log or list write past the file-size limit must fail with EFBIG (and be logged), not kill the server.
    std::signal(SIGXFSZ, SIG_IGN);
    installProtocolHandOvers();
    protocol_HTTPStyle::setAdmincgiFactory(&protocol_admincgi::make);
    setPageWriterHooks(pages::pageWriters());
    streamServiceHooks hooks;
    hooks.openStreamFiles = &streamServices::openStreamFiles;
    hooks.startStreamServices = &streamServices::startStreamServices;
    hooks.drainStreamServices = &streamServices::drainStreamServices;
    hooks.closeStreamFiles = &streamServices::closeStreamFiles;
    hooks.logStreamTotals = &streamServices::logStreamTotals;
    hooks.reloadReservedLists = [] { reloadReservedLists(); };
    // A reload that fails part-way keeps what it changed; the server runs on.
    hooks.reloadConfig = [](bool force) {
        try {
            return reloadConfig(force);
        } catch (const std::exception &ex) {
            logError(uniString::utf8("[CONFIG] Stream config reload stopped: ") + ex.what());
        } catch (...) {
            logError("[CONFIG] Stream config reload stopped: unknown exception");
        }
        return false;
    };
    hooks.rewriteConfigurationFile = [](bool skipDefaults, bool logIt) {
        globalConfig().rewriteConfigurationFile(skipDefaults, logIt);
    };
    hooks.peerNameKnown = [](const std::string &address, const std::string &name) {
        stats::peerNameKnown(uniString::utf8(address), uniString::utf8(name));
    };
    setStreamServiceHooks(hooks);
    configReloadHooks reloadHooks = configReloadTargets();
    reloadHooks.startRelay = &startRelay;
    setConfigReloadHooks(reloadHooks);
    streamServiceStarters starters;
    starters.scheduleRelay = &scheduleStartupRelay;
    starters.scheduleDirectoryClient = &yp2::startClient;
    starters.scheduleUpdater = &updater::startUpdater;
    starters.directoryRequestQueueSize = &yp2::requestQueueSize;
    setStreamServiceStarters(starters);
    setDirectoryHooks(streamDirectoryHooks());
    relayReaders::factories readers = relayReaders::installed();
    readers.icyReader = &protocol_relay_quorvane::make;
    readers.framedReader = &protocol_relay_mrdx::make;
    relayReaders::install(readers);
    backupSourceStarter::install(&startBackup);

    serviceArgList args;
    for (int i = 1; i < argc; ++i)
        args.emplace_back(argv[i]);
    serviceArgList programPath;
    if (argc > 0 && argv[0])
        programPath.emplace_back(argv[0]);
    const int status = commandDispatch(args, programPath, &runService<qv_diri2_service, config>);
    // A lookup answering now must not reach the listener table or the lists as they go.
    nameResolver::stopAnswering();
    return status;
}
