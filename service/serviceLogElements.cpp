// The frame's element constructors over the console and rotating file elements of foundation/. Tests swap
// the pair through setLogElementFactories before any logger starts; nothing else changes it.
#include "service/serviceLogElements.h"

#include "foundation/fileUtil.h"
#include "foundation/logElements.h"
#include "foundation/systemLogger.h"
#include "service/w3cLog.h"

namespace {

KTQ_logger::logger_element *realConsole(const uniString::utf8 &name) {
    return new KTQ_logger::consoleLogger_element(name);
}

KTQ_logger::logger_element *realFile(const uniString::utf8 &name, const uniString::utf8 &fileName,
                                     const uniString::utf8 &fallbackName, bool &usedFallback, int rotations,
                                     bool archive, int64_t rotationIntervalMs) {
    return new KTQ_logger::fileLogger_element(name, fileName, fallbackName, usedFallback, rotations, archive,
                                              static_cast<int>(rotationIntervalMs));
}

logElementFactories factories{&realConsole, &realFile};

} // namespace

KTQ_logger::logger_element *newConsoleLogElement(const uniString::utf8 &name) {
    return factories.console(name);
}

KTQ_logger::logger_element *newFileLogElement(const uniString::utf8 &name, const uniString::utf8 &fileName,
                                              const uniString::utf8 &fallbackName, bool &usedFallback,
                                              int rotations, bool archive, int64_t rotationIntervalMs) {
    // The W3C logs start their new generations whenever the log file does so on its own timer.
    KTQ_logger::fileLogger_element::setTimedRotationHook(&rotateW3CLogs);
    return factories.file(name, fileName, fallbackName, usedFallback, rotations, archive, rotationIntervalMs);
}

namespace {
bool holding = false; // main thread only
} // namespace

void holdNewLogFiles() {
    holding = true;
    KTQ_logger::fileLogger_element::holdNewFiles(true);
}

void openHeldLogFiles(bool unlessInUse) {
    if (!holding)
        return;
    holding = false;
    KTQ_logger::fileLogger_element::holdNewFiles(false);
    KTQ_logger::openHeldSystemLogs(unlessInUse);
}

bool logFilesHeld() { return holding; }

logElementFactories setLogElementFactories(const logElementFactories &next) {
    logElementFactories previous = factories;
    factories = next;
    return previous;
}

uniString::utf8 logFileFallbackText(const uniString::utf8 &wanted) {
    // The file element keeps no error of its own: a missing folder is the usual cause, and worth naming.
    const std::string folder = fileUtil::onlyPath(wanted.toStdString());
    const char *why = !folder.empty() && !fileUtil::directoryExists(folder)
                          ? "its folder does not exist"
                          : "it cannot be opened for writing";
    return "[MAIN] Log file `" + wanted + "' cannot be used (" + why + ") - logging to `" + fallbackLogFile +
           "' instead";
}
