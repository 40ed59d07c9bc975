// Entry point of qv_serv: installs the calls that lower folders make into higher ones (protocol hand-overs,
// the admin entry, the page writers, the service run's stream hooks, the relay starts), then hands the
// command line to the dispatcher with the server's service entry. Nothing may start a thread before
// commandDispatch has blocked the service signals.
#include "admin/protocol_admincgi.h"
#include "config/config.h"
#include "config/configReload.h"
#include "config/configReloadHooks.h"
#include "directory/yp2.h"
#include "foundation/systemLogger.h"
#include "listeners/pageWriterHooks.h"
#include "listeners/protocolHandOvers.h"
#include "pages/pageWriters.h"
#include "relays/startRelay.h"
#include "service/qv_diri2_service.h"
#include "service/serviceMain.h"
#include "service/stdService.h"
#include "service/streamServiceHooks.h"
#include "streams/configReloadTargets.h"
#include "streams/ripList.h"
#include "streams/streamServiceStarters.h"
#include "streams/streamServices.h"

#include <csignal>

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
    setStreamServiceHooks(hooks);
    configReloadHooks reloadHooks = configReloadTargets();
    reloadHooks.startRelay = &startRelay;
    setConfigReloadHooks(reloadHooks);
    streamServiceStarters starters;
    starters.scheduleRelay = &scheduleStartupRelay;
    starters.scheduleDirectoryClient = &yp2::startClient;
    starters.directoryRequestQueueSize = &yp2::requestQueueSize;
    setStreamServiceStarters(starters);

    serviceArgList args;
    for (int i = 1; i < argc; ++i)
        args.emplace_back(argv[i]);
    serviceArgList programPath;
    if (argc > 0 && argv[0])
        programPath.emplace_back(argv[0]);
    return commandDispatch(args, programPath, &runService<qv_diri2_service, config>);
}
