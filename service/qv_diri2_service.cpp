// qv_diri2_service::go until the server's start-up and main loop are built: it says so on the console and
// in the log, and fails the run. It never pretends a server ran.
#include "service/qv_diri2_service.h"

#include "foundation/systemLogger.h"
#include "service/stdService.h"

int qv_diri2_service::go(stdServiceBase &service) {
    service.tryAddConsoleLogElements();
    logError("[MAIN] This build has no server start-up yet: nothing to run");
    return -1;
}
