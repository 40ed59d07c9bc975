// The one process-wide logger object, its life cycle for the service frame, and the calls every other file
// uses to log. It never writes output itself: the logger thread hands each message to the installed elements.
//
// Logging from any thread, any folder:
//     #include "foundation/systemLogger.h"
//     logInfo("[MAIN] Starting");            // also logDebug, logWarning, logError
//     logMessage(KTQ_logger::message(...));  // any prepared message
// These never throw and never wait for output; while no logger exists the message is dropped.
#pragma once

#include "foundation/KTQ_logger.h"
#include "foundation/Tthread.h"
#include "foundation/uniString.h"

#include <atomic>

namespace KTQ_logger {
// The logger object: the logger thread's bookkeeping followed by its message handler.
using loggerObject = Tthread<messageHandler>;
} // namespace KTQ_logger

// Null when no logger exists. Read it only through the functions below: destroySystemLogger frees the object
// once no push that read the old pointer is still running, which a direct dereference would not respect.
extern std::atomic<KTQ_logger::loggerObject *> systemLogger;

void logMessage(const KTQ_logger::message &m);
void logDebug(const uniString::utf8 &text);
void logInfo(const uniString::utf8 &text);
void logWarning(const uniString::utf8 &text);
void logError(const uniString::utf8 &text);

// Life cycle, driven by the service frame (one thread at a time; the functions serialise among themselves).
namespace KTQ_logger {

// Stops and destroys any earlier logger, then creates a new one (not started, no elements) and sets
// systemLogger to it.
loggerObject *createSystemLogger();

// Installs the element and hands it to the logger, which owns it from then on (also while it runs). When no
// logger exists or install throws, the element is deleted and std::runtime_error propagates.
void addSystemLoggerElement(logger_element *element);

// Starts the logger thread. Throws "thread::start() - Already exists" when it runs, and std::runtime_error
// when no logger exists.
void startSystemLogger();

// Every element starts a new output generation (the message is queued like any other). Safe from any thread.
void rotateSystemLogger();

// Every element opens the files it held back at start-up (fileLogger_element::holdNewFiles), in order with
// the lines queued before; unlessInUse leaves a file alone that another running process writes. Safe from
// any thread.
void openHeldSystemLogs(bool unlessInUse = false);

// Queues a quit message and joins the thread: everything queued before it has been handed out on return.
// Messages pushed afterwards stay queued for the next start. Does nothing when the thread is not running.
void stopSystemLogger();

// stopSystemLogger, then startSystemLogger.
void restartSystemLogger();

// Stops the thread when it runs, nulls systemLogger, waits until no push that read the old pointer is still
// running, then frees the queue (dropping what it holds) and the elements (uninstalled, then deleted).
void destroySystemLogger();

} // namespace KTQ_logger
