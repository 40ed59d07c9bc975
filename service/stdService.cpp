// The non-template part of the service frame: logger control, one run of the service and the panic line.
// The logger is replaced only here, on the main thread, while no other thread pushes to it.
#include "service/stdService.h"

template <> config &serviceConfig<config>() { return globalConfig(); }

void stdServiceBase::cleanup() {
    comUninit();
    try {
        stopEvent.set();
    } catch (...) {
    }
}

void stdServiceBase::stopLogger() { KTQ_logger::destroySystemLogger(); }

void stdServiceBase::startLogger(bool updateFile) {
    if (!updateFile) {
        stopLogger();
        KTQ_logger::createSystemLogger();
        addNormalLogElements(false);
        KTQ_logger::startSystemLogger();
        return;
    }
    // Keeps the elements it has, so the earlier file goes on receiving lines too. With no file in use the
    // thread was never stopped and is left running.
    addNormalLogElements(true);
    KTQ_logger::loggerObject *l = systemLogger.load();
    if (l && !l->isStarted())
        KTQ_logger::startSystemLogger();
    logInfo("[MAIN] Logger updating log file to use");
}

void stdServiceBase::tryAddConsoleLogElements() {
    try {
        addConsoleLogElements();
    } catch (...) {
    }
}

void stdServiceBase::startPanicLogger() {
    try {
        stopLogger();
        KTQ_logger::createSystemLogger();
        addPanicLogElements();
        KTQ_logger::startSystemLogger();
    } catch (...) {
    }
}

int stdServiceBase::run(const serviceArgList &args) {
    int result = -1;
    try {
        preloop();
        result = loop(args);
    } catch (const std::exception &ex) {
        panicMessage(ex.what());
        result = -1;
    } catch (...) {
        panicMessage("Unknown exception");
        result = -1;
    }
    cleanup();
    return result;
}

void stdServiceUnixgeneric::panicMessage(const uniString::utf8 &text) {
    startPanicLogger();
    logError("<***> " + text);
    stopLogger();
}
