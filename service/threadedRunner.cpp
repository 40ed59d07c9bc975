// threadedRunner: the worker pass (slice everything, one poll, apply queued changes),
// placement of new runnables, and ending a worker. Runnables are deleted only here and
// never while a runner's lock is held, so their destructors may ask the runner anything.
#include "service/threadedRunner.h"

#include "config/config.h"
#include "foundation/stringUtil.h"
#include "foundation/systemLogger.h"
#include "service/selectSleep.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <exception>

KTQ_namespace::mutex threadedRunner::registryLock;
std::set<threadedRunner *> threadedRunner::registry;
unsigned long threadedRunner::nextId = 0;

namespace {

using guard = KTQ_namespace::mutexLocker;

// Bounds how fast a worker spins when a socket stays ready.
void pauseBetweenPasses() noexcept { selectSleep(0, 125); }

std::string idText(unsigned long id) { return stringUtil::tos(id); }

namespace runnerLog {

// Read before any runner lock is taken: the option accessor takes the config mutex.
bool debugOn() { return globalConfig().threadRunnerDebug(); }

void debug(const uniString::utf8 &text) { logDebug(text); }
void error(const uniString::utf8 &text) { logError(text); }

} // namespace runnerLog

} // namespace

threadedRunner::threadedRunner() : m_stopping(false), m_loopEnded(false), m_id(0) {
    guard g(registryLock);
    registry.insert(this);
    m_id = nextId++;
}

threadedRunner::~threadedRunner() {
    {
        guard g(registryLock);
        registry.erase(this);
    }
    // The thread still uses our members: it must be gone before they are. The owner
    // normally stopped it already; asking again costs nothing and cannot hang here.
    if (isStarted()) {
        stop(true);
        join();
    }
    // A runner whose thread never ran still holds what was added to it; a runner whose
    // loop ended has emptied its sets, so nothing is deleted twice.
    std::set<runnable *> left;
    left.merge(m_pendingAdds);
    left.merge(m_pendingRemoves);
    left.merge(m_active);
    for (runnable *r : left)
        delete r;
}

bool threadedRunner::schedule(runnable *r) {
    const bool debug = runnerLog::debugOn();
    guard g(registryLock);
    if (debug) {
        for (threadedRunner *t : registry)
            runnerLog::debug("[THREADRUNNER] Thread " + idText(t->m_id) +
                             " amt=" + stringUtil::tos(t->load()));
    }

    threadedRunner *best = nullptr;
    unsigned long bestLoad = 0;
    for (threadedRunner *t : registry) {
        unsigned long l = t->load();
        if (!best || l < bestLoad) {
            best = t;
            bestLoad = l;
        }
    }
    if (best && best->add(r))
        return true;

    if (debug)
        runnerLog::debug("[THREADRUNNER] Schedule failure, trying any thread");
    for (threadedRunner *t : registry) {
        if (t->add(r))
            return true;
    }
    return false;
}

void threadedRunner::unschedule(runnable *r) {
    guard g(registryLock);
    for (threadedRunner *t : registry) {
        if (t->remove(r))
            return;
    }
}

bool threadedRunner::add(runnable *r) {
    if (!r)
        return false;
    const bool debug = runnerLog::debugOn();
    guard g(m_lock);
    if (m_stopping)
        return false;
    m_pendingAdds.insert(r);
    m_signal.set();
    if (debug)
        runnerLog::debug("[THREADRUNNER] Adding " + r->name() + " to thread " + idText(m_id));
    return true;
}

bool threadedRunner::add(const std::set<runnable *> &rs) {
    const bool debug = runnerLog::debugOn();
    guard g(m_lock);
    if (m_stopping)
        return false;
    for (runnable *r : rs) {
        if (!r)
            continue;
        m_pendingAdds.insert(r);
        if (debug)
            runnerLog::debug("[THREADRUNNER] Adding " + r->name() + " to thread " + idText(m_id));
    }
    m_signal.set();
    return true;
}

bool threadedRunner::remove(runnable *r) {
    if (!r)
        return false;
    const bool debug = runnerLog::debugOn();
    guard g(m_lock);
    if (m_active.find(r) == m_active.end())
        return false;
    m_pendingRemoves.insert(r);
    m_signal.set();
    if (debug)
        runnerLog::debug("[THREADRUNNER] Removing " + r->name() + " from thread " + idText(m_id));
    return true;
}

void threadedRunner::stop(bool stopping) {
    guard g(m_lock);
    // No thread serves a runner whose loop has ended: it stays refusing.
    m_stopping = stopping || m_loopEnded;
    m_signal.set();
}

unsigned long threadedRunner::load() {
    guard g(m_lock);
    const unsigned long held = m_active.size() + m_pendingAdds.size();
    const unsigned long leaving = m_pendingRemoves.size();
    return held > leaving ? held - leaving : 0;
}

void threadedRunner::foldTimeout(int &passSeconds, int &passMicroseconds, int seconds,
                                 int microseconds) noexcept {
    const int64_t asked = int64_t(seconds) * 1000000 + microseconds;
    if (asked <= 0)
        return;
    const int64_t current = int64_t(passSeconds) * 1000000 + passMicroseconds;
    if (current <= 0 || asked < current) {
        passSeconds = seconds;
        passMicroseconds = microseconds;
    }
}

int threadedRunner::pollTimeoutMs(int passSeconds, int passMicroseconds) noexcept {
    const int64_t us = int64_t(passSeconds) * 1000000 + passMicroseconds;
    if (us <= 0)
        return -1;
    // Round up: waking before the time asked for would only spin another pass.
    const int64_t ms = (us + 999) / 1000;
    return ms > INT_MAX ? INT_MAX : int(ms);
}

void threadedRunner::mergeSockets(const runnable::timeSliceResult &result) {
    for (int fd : result.readSockets)
        m_pollFds.push_back(pollfd{fd, POLLIN, 0});
    for (int fd : result.writeSockets)
        m_pollFds.push_back(pollfd{fd, POLLOUT, 0});
}

bool threadedRunner::pass() {
    m_pollFds.clear();
    int waitSeconds = 0, waitMicroseconds = 0;

    if (m_activeChanged) {
        m_sliceOrder.assign(m_active.begin(), m_active.end());
        m_activeChanged = false;
    }
    for (runnable *r : m_sliceOrder) {
        bool again;
        do {
            runnable::timeSliceResult result;
            bool failed = false;
            try {
                result = r->timeSlice();
            } catch (const std::exception &ex) {
                // An empty text is how a handler ends a connection silently.
                const char *text = ex.what();
                if (text && *text)
                    runnerLog::error(text);
                failed = true;
            }
            if (result.done || failed) {
                remove(r);
            } else if (!result.runAgainNow) {
                mergeSockets(result);
                foldTimeout(waitSeconds, waitMicroseconds, result.timeoutSeconds, result.timeoutMicroseconds);
            }
            again = result.runAgainNow;
        } while (again);
    }

    m_pollFds.push_back(pollfd{m_signal.descriptor(), POLLIN, 0});
    // One entry per descriptor: a socket waited on both ways gets both events.
    std::sort(m_pollFds.begin(), m_pollFds.end(),
              [](const pollfd &a, const pollfd &b) { return a.fd < b.fd; });
    size_t out = 0;
    for (size_t i = 0; i < m_pollFds.size(); ++i) {
        if (out > 0 && m_pollFds[out - 1].fd == m_pollFds[i].fd)
            m_pollFds[out - 1].events |= m_pollFds[i].events;
        else
            m_pollFds[out++] = m_pollFds[i];
    }
    m_pollFds.resize(out);

    // Which descriptors became ready does not matter: every runnable is sliced again. Only a socket that
    // stays ready can make a worker spin; a wake-up by the signal or the timer cannot.
    const int ready = ::poll(m_pollFds.data(), m_pollFds.size(), pollTimeoutMs(waitSeconds, waitMicroseconds));
    if (ready <= 0)
        return false;
    const int own = m_signal.descriptor();
    for (const pollfd &p : m_pollFds)
        if (p.revents != 0 && p.fd != own)
            return true;
    return false;
}

int threadedRunner::run() {
    workerSignal::setCurrent(&m_signal);
    try {
        bool stopNow;
        {
            guard g(m_lock);
            stopNow = m_stopping;
        }
        while (!stopNow) {
            const bool socketsReady = pass();
            // Before anything is looked at again: a raise from now on wakes the next wait.
            m_signal.clear();
            {
                guard g(m_lock);
                if (!m_pendingAdds.empty() || !m_pendingRemoves.empty())
                    m_activeChanged = true;
                m_active.merge(m_pendingAdds);
                m_pendingAdds.clear();
                for (runnable *r : m_pendingRemoves) {
                    m_active.erase(r);
                    m_doomed.push_back(r);
                }
                m_pendingRemoves.clear();
                stopNow = m_stopping;
            }
            for (runnable *r : m_doomed)
                delete r;
            m_doomed.clear();
            if (socketsReady)
                pauseBetweenPasses();
        }
    } catch (const std::exception &ex) {
        runnerLog::error(std::string("[THREADRUNNER] ") + ex.what());
    } catch (...) {
        runnerLog::error("[THREADRUNNER] Unknown exception");
    }
    endLoop();
    workerSignal::setCurrent(nullptr);
    return 0;
}

void threadedRunner::endLoop() noexcept {
    std::set<runnable *> left;
    try {
        guard g(m_lock);
        m_stopping = true;
        m_loopEnded = true;
        left.merge(m_pendingAdds);
        left.merge(m_pendingRemoves);
        left.merge(m_active);
    } catch (...) {
        // The lock itself failed; what the worker holds is still ours to free.
        left.merge(m_active);
    }
    for (runnable *r : m_doomed)
        left.insert(r);
    m_doomed.clear();
    for (runnable *r : left)
        delete r;
}

unsigned long roundUpToMultiple(unsigned long value, unsigned long multiple) noexcept {
    if (multiple == 0)
        return value;
    const unsigned long rest = value % multiple;
    return rest == 0 ? value : value + (multiple - rest);
}
