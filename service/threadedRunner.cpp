// threadedRunner: the worker pass (slice what is ready, one wait, apply queued changes),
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
#include <time.h>

KTQ_namespace::mutex threadedRunner::registryLock;
std::set<threadedRunner *> threadedRunner::registry;
unsigned long threadedRunner::nextId = 0;

namespace {

using guard = KTQ_namespace::mutexLocker;

// The runner whose pass runs on the calling thread.
thread_local threadedRunner *tl_runner = nullptr;

// Bounds how fast a worker spins when a socket stays ready (a handler that waits on it but never takes
// what is there): after this many passes in a row that found only the sockets of the pass before ready.
constexpr unsigned spinPassesBeforePause = 32;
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
    for (auto &entry : m_active)
        left.insert(entry.first);
    m_active.clear();
    for (runnable *r : left)
        delete r;
}

bool threadedRunner::schedule(runnable *r) {
    // A runnable made by a slice (a connection handed from one protocol to the next) stays on the worker
    // that made it: the connection was placed on the least-loaded worker when it came in, and staying
    // costs no other thread's wake-up.
    // With threadrunnerdebug on the loads are logged as for any placement, but the place stays the same: a
    // debug log never moves work to another worker.
    const bool debug = runnerLog::debugOn();
    if (threadedRunner *own = tl_runner) {
        if (debug) {
            guard g(registryLock);
            logLoadsLocked();
        }
        if (own->add(r))
            return true;
    }
    return placeByLoad(r, debug);
}

void threadedRunner::logLoadsLocked() {
    for (threadedRunner *t : registry)
        runnerLog::debug("[THREADRUNNER] Thread " + idText(t->m_id) + " amt=" + stringUtil::tos(t->load()));
}

bool threadedRunner::scheduleOnLeastLoaded(runnable *r) { return placeByLoad(r, runnerLog::debugOn()); }

bool threadedRunner::placeByLoad(runnable *r, bool debug) {
    guard g(registryLock);
    if (debug)
        logLoadsLocked();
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
    m_signal.raise(workerSignal::queueChanged);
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
    m_signal.raise(workerSignal::queueChanged);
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
    m_signal.raise(workerSignal::queueChanged);
    if (debug)
        runnerLog::debug("[THREADRUNNER] Removing " + r->name() + " from thread " + idText(m_id));
    return true;
}

void threadedRunner::stop(bool stopping) {
    guard g(m_lock);
    // No thread serves a runner whose loop has ended: it stays refusing.
    m_stopping = stopping || m_loopEnded;
    m_signal.raise(workerSignal::queueChanged);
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

int64_t threadedRunner::nowMicroseconds() noexcept {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

void threadedRunner::markReady(size_t index) {
    slot &s = m_slots[index];
    if (s.ready || s.soon || s.gone || !s.r)
        return;
    s.ready = true;
    m_ready.push_back(index);
}

void threadedRunner::markWaitersReady(std::vector<size_t> &waiters, bool slot::*waiting) {
    // Waiters are looked at once; those still waiting put themselves back after their slice.
    m_waiterScratch.swap(waiters);
    waiters.clear();
    for (size_t index : m_waiterScratch)
        if (m_slots[index].*waiting) {
            m_slots[index].*waiting = false;
            markReady(index);
        }
    m_waiterScratch.clear();
}

void threadedRunner::unregister(slot &s) noexcept {
    for (int fd : s.reads)
        m_waitSet.forget(fd);
    for (int fd : s.writes)
        if (!s.reads.contains(fd))
            m_waitSet.forget(fd);
    s.reads.clear();
    s.writes.clear();
}

void threadedRunner::applyResult(size_t index, const runnable::timeSliceResult &result, unsigned ringWait,
                                 int64_t now) {
    slot &s = m_slots[index];
    // Descriptors it no longer waits on leave the set; the others are registered afresh (see watch).
    for (int fd : s.reads)
        if (!result.readSockets.contains(fd) && !result.writeSockets.contains(fd))
            m_waitSet.forget(fd);
    for (int fd : s.writes)
        if (!s.reads.contains(fd) && !result.readSockets.contains(fd) && !result.writeSockets.contains(fd))
            m_waitSet.forget(fd);
    bool unwatchable = false;
    for (int fd : result.readSockets)
        unwatchable |= !m_waitSet.watch(fd, true, result.writeSockets.contains(fd), index);
    for (int fd : result.writeSockets)
        if (!result.readSockets.contains(fd))
            unwatchable |= !m_waitSet.watch(fd, false, true, index);
    s.reads = result.readSockets;
    s.writes = result.writeSockets;

    const int64_t asked = int64_t(result.timeoutSeconds) * 1000000 + result.timeoutMicroseconds;
    if (asked > 0)
        m_timers.set(index, now + asked);
    else
        m_timers.drop(index);

    const bool dataWait = (ringWait & workerSignal::ringData) != 0;
    if (dataWait && !s.ringWaiter)
        m_ringWaiters.push_back(index);
    s.ringWaiter = dataWait;
    const bool thresholdWait = (ringWait & workerSignal::ringThreshold) != 0;
    if (thresholdWait && !s.thresholdWaiter)
        m_thresholdWaiters.push_back(index);
    s.thresholdWaiter = thresholdWait;
    const bool idle = ringWait == 0 && asked <= 0 && !result.runSoon && result.readSockets.empty() &&
                      result.writeSockets.empty();
    if (idle && !s.idleWaiter)
        m_idleWaiters.push_back(index);
    s.idleWaiter = idle;
    // A slice that gave its share back with work left: queued for the next pass, behind what is ready now
    // and behind what the wait finds (the listeners its last write woke read before it writes again).
    if (result.runSoon && !s.soon) {
        s.soon = true;
        m_soon.push_back(index);
    }
    // A descriptor the set refuses is what poll would call ready at once (a closed one, say).
    if (unwatchable) {
        markReady(index);
        m_unwatchableSeen = true;
    }
}

void threadedRunner::sliceReady() {
    m_slicing.swap(m_ready);
    m_ready.clear();
    for (size_t index : m_slicing) {
        m_slots[index].ready = false;
        // A slot queued before an outside removal freed it has no runnable any more.
        if (m_slots[index].gone || !m_slots[index].r)
            continue;
        runnable *r = m_slots[index].r;
        bool again;
        unsigned ringWait = 0;
        workerSignal::takeRingWait();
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
            ringWait |= workerSignal::takeRingWait();
            if (result.done || failed) {
                slot &s = m_slots[index];
                // Its socket may live on in the runnable it handed over to: out of this set now.
                unregister(s);
                m_timers.drop(index);
                s.gone = true;
                remove(r);
                again = false;
            } else if (!result.runAgainNow) {
                applyResult(index, result, ringWait, nowMicroseconds());
                again = false;
            } else {
                again = true;
            }
        } while (again);
    }
    m_slicing.clear();
}

bool threadedRunner::waitAndCollect() {
    int timeoutMs = -1;
    if (!m_ready.empty() || !m_soon.empty()) {
        timeoutMs = 0;
    } else if (!m_timers.empty()) {
        const int64_t left = m_timers.earliest() - nowMicroseconds();
        // Round up: waking before the time asked for would only spin another pass.
        timeoutMs = left <= 0 ? 0 : int(std::min<int64_t>((left + 999) / 1000, INT_MAX));
    }
    if (m_events.empty())
        m_events.resize(256);
    const int n = m_waitSet.wait(m_events.data(), int(m_events.size()), timeoutMs);

    // Before anything is looked at again: a raise from now on wakes the next wait.
    const unsigned why = m_signal.clear();
    // A spin is the same sockets ready pass after pass; busy ones come and go, and a listener catching up
    // is ready for a few passes only.
    ++m_passNumber;
    bool socketsReady = m_unwatchableSeen, allSeenLastPass = true;
    m_unwatchableSeen = false;
    for (int i = 0; i < n; ++i) {
        const uint64_t tag = m_events[i].data.u64;
        if (tag == ownTag || tag >= m_slots.size())
            continue;
        socketsReady = true;
        slot &s = m_slots[size_t(tag)];
        allSeenLastPass &= s.socketPass + 1 >= m_passNumber;
        s.socketPass = m_passNumber;
        markReady(size_t(tag));
    }
    m_spinningPasses = (socketsReady && allSeenLastPass) ? m_spinningPasses + 1 : 0;

    const int64_t now = nowMicroseconds();
    while (!m_timers.empty() && m_timers.earliest() <= now) {
        const size_t index = m_timers.earliestSlot();
        m_timers.drop(index);
        markReady(index);
    }

    if (why & workerSignal::everything) {
        for (size_t i = 0; i < m_slots.size(); ++i)
            markReady(i);
    } else if (why != 0) {
        if (why & workerSignal::ringData)
            markWaitersReady(m_ringWaiters, &slot::ringWaiter);
        if (why & workerSignal::ringThreshold)
            markWaitersReady(m_thresholdWaiters, &slot::thresholdWaiter);
        // A runnable that asked for nothing was sliced on every pass before passes were targeted: it still
        // is, on every raise.
        markWaitersReady(m_idleWaiters, &slot::idleWaiter);
    }
    // Last, so what woke meanwhile goes first; a slot freed meanwhile lost its flag with it.
    for (size_t index : m_soon)
        if (m_slots[index].soon) {
            m_slots[index].soon = false;
            markReady(index);
        }
    m_soon.clear();
    return m_spinningPasses >= spinPassesBeforePause;
}

void threadedRunner::applyQueuedChanges(bool &stopNow) {
    guard g(m_lock);
    for (runnable *r : m_pendingRemoves) {
        auto it = m_active.find(r);
        if (it == m_active.end())
            continue;
        slot &s = m_slots[it->second];
        unregister(s);
        m_timers.drop(it->second);
        s = slot{};
        m_freeSlots.push_back(it->second);
        m_active.erase(it);
        m_doomed.push_back(r);
    }
    m_pendingRemoves.clear();
    for (runnable *r : m_pendingAdds) {
        size_t index;
        if (!m_freeSlots.empty()) {
            index = m_freeSlots.back();
            m_freeSlots.pop_back();
        } else {
            index = m_slots.size();
            m_slots.emplace_back();
        }
        m_slots[index] = slot{};
        m_slots[index].r = r;
        m_active.emplace(r, index);
        markReady(index);
    }
    m_pendingAdds.clear();
    stopNow = m_stopping;
}

int threadedRunner::run() {
    workerSignal::setCurrent(&m_signal);
    tl_runner = this;
    try {
        m_waitSet.watch(m_signal.descriptor(), true, false, ownTag);
        bool stopNow;
        applyQueuedChanges(stopNow);
        while (!stopNow) {
            sliceReady();
            const bool spinning = waitAndCollect();
            applyQueuedChanges(stopNow);
            for (runnable *r : m_doomed)
                delete r;
            m_doomed.clear();
            // Only a socket that stays ready can make a worker spin; a raise or a timer cannot.
            if (spinning)
                pauseBetweenPasses();
        }
    } catch (const std::exception &ex) {
        runnerLog::error(std::string("[THREADRUNNER] ") + ex.what());
    } catch (...) {
        runnerLog::error("[THREADRUNNER] Unknown exception");
    }
    endLoop();
    tl_runner = nullptr;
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
        for (auto &entry : m_active)
            left.insert(entry.first);
        m_active.clear();
    } catch (...) {
        // The lock itself failed; what the worker holds is still ours to free.
        for (auto &entry : m_active)
            left.insert(entry.first);
        m_active.clear();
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
