// The process-wide logger pointer and its life cycle. A push counts itself in flight before it reads the
// pointer, so the destroyer, which nulls the pointer first, knows when no push can still reach the old
// object.
#include "foundation/systemLogger.h"

#include <stdexcept>
#include <thread>

// Written only while lifeCycleLock() is held, but read by pushes that take no lock, so it has to
// be atomic.
std::atomic<KTQ_logger::loggerObject *> systemLogger{nullptr};

namespace {

// The default sequentially consistent order matters: a push raises this count and then loads the
// pointer, while destroyLocked nulls the pointer and then loads the count. Either the push sees
// null or the destroyer sees the count; with weaker ordering both could miss.
std::atomic<int> pushesInFlight{0};

KTQ_namespace::mutex &lifeCycleLock() {
    static KTQ_namespace::mutex m;
    return m;
}

// Lowers the count even when the push throws; a count left raised would keep destroyLocked
// spinning forever.
struct inFlight {
    inFlight() { pushesInFlight.fetch_add(1); }
    ~inFlight() { pushesInFlight.fetch_sub(1); }
};

void pushToSystemLogger(const KTQ_logger::message &m) {
    inFlight guard;
    KTQ_logger::loggerObject *l = systemLogger.load();
    if (l)
        l->getQueue().push(m);
}

void stopLocked(KTQ_logger::loggerObject *l) {
    if (!l || !l->isStarted())
        return;
    // The join relies on this message to end the thread, so it must be queued first.
    l->getQueue().push(KTQ_logger::message(KTQ_logger::message::quitThread, {}));
    l->join();
}

void destroyLocked() {
    KTQ_logger::loggerObject *l = systemLogger.load();
    if (!l)
        return;
    stopLocked(l);
    // The thread is stopped while the pointer is still set, so pushes made meanwhile land in the
    // queue and are freed with it. Deleting before the count reaches zero would pull the queue
    // from under a running push.
    systemLogger.store(nullptr);
    while (pushesInFlight.load() != 0)
        std::this_thread::yield();
    delete l;
}

} // namespace

void logMessage(const KTQ_logger::message &m) {
    try {
        pushToSystemLogger(m);
    } catch (...) {
        // Log calls sit in destructors and error paths: a failed push must not take the caller down.
    }
}

void logDebug(const uniString::utf8 &text) {
    try {
        // The message is built inside the try as well, so a failure while making it is swallowed
        // like a failed push.
        pushToSystemLogger(KTQ_logger::message::makeDebug(text));
    } catch (...) {
    }
}

void logInfo(const uniString::utf8 &text) {
    try {
        pushToSystemLogger(KTQ_logger::message::makeInfo(text));
    } catch (...) {
    }
}

void logWarning(const uniString::utf8 &text) {
    try {
        pushToSystemLogger(KTQ_logger::message::makeWarning(text));
    } catch (...) {
    }
}

void logError(const uniString::utf8 &text) {
    try {
        pushToSystemLogger(KTQ_logger::message::makeError(text));
    } catch (...) {
    }
}

namespace KTQ_logger {

loggerObject *createSystemLogger() {
    KTQ_namespace::mutexLocker l(lifeCycleLock());
    // The pointer is null from here until the store, so if construction throws, no logger is left
    // behind.
    destroyLocked();
    auto *created = new loggerObject();
    systemLogger.store(created);
    return created;
}

void addSystemLoggerElement(logger_element *element) {
    KTQ_namespace::mutexLocker l(lifeCycleLock());
    loggerObject *lo = systemLogger.load();
    if (!lo) {
        // The caller gave up the element with the call, so it is freed here too.
        delete element;
        throw std::runtime_error("No logger to add the log element to");
    }
    lo->getLogger().addElement(element);
}

void startSystemLogger() {
    KTQ_namespace::mutexLocker l(lifeCycleLock());
    loggerObject *lo = systemLogger.load();
    if (!lo)
        throw std::runtime_error("No logger to start");
    lo->start();
}

// Unlike the log calls, this lets an exception from the push reach the caller.
void rotateSystemLogger() { pushToSystemLogger(message(message::rotateLogs, {})); }

void openHeldSystemLogs(bool unlessInUse) {
    pushToSystemLogger(message(unlessInUse ? message::openHeldFilesUnlessInUse : message::openHeldFiles, {}));
}

void stopSystemLogger() {
    KTQ_namespace::mutexLocker l(lifeCycleLock());
    stopLocked(systemLogger.load());
}

void restartSystemLogger() {
    // One lock spans both steps, so no other life cycle call can come between stop and start.
    KTQ_namespace::mutexLocker l(lifeCycleLock());
    loggerObject *lo = systemLogger.load();
    if (!lo)
        throw std::runtime_error("No logger to start");
    stopLocked(lo);
    lo->start();
}

void destroySystemLogger() {
    KTQ_namespace::mutexLocker l(lifeCycleLock());
    destroyLocked();
}

} // namespace KTQ_logger
