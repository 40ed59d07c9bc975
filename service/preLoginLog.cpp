// preLoginLog: the one shared limiter (a mutex around it: workers log through it at once) and the lines a
// connection holds back until its peer logs in. Logging under the mutex only queues the line.
#include "service/preLoginLog.h"

#include "foundation/monotonicClock.h"

#include <atomic>
#include <mutex>

using uniString::utf8;

namespace {

std::mutex sharedLock;

// Windows are intervals: a step of the wall clock must neither stretch nor end one.
std::time_t monotonic() { return monotonicClock::seconds(); }
std::atomic<preLoginLog::clock_t> clockUsed{&monotonic};
std::time_t now() { return clockUsed.load(std::memory_order_relaxed)(); }

complaintLimiter &shared() {
    static complaintLimiter limiter;
    return limiter;
}

} // namespace

bool preLoginLog::admit(const char *tag, const char *kind, const utf8 &address, severity level) {
    const std::time_t t = now();
    std::lock_guard<std::mutex> guard(sharedLock);
    return shared().admitFrom(tag, kind, address, level, t);
}

void preLoginLog::lineFrom(const char *tag, const utf8 &address, severity level, const utf8 &prefix,
                           const char *kind, const utf8 &rest) {
    if (admit(tag, kind, address, level))
        complaintLimiter::log(level, prefix + kind + rest);
}

utf8 preLoginLog::thrownFrom(const char *tag, const utf8 &address, const utf8 &prefix, const char *kind,
                             const utf8 &rest) {
    return admit(tag, kind, address, severity::error) ? prefix + kind + rest : utf8();
}

void preLoginLog::sumUp(bool all) {
    const std::time_t t = now();
    std::lock_guard<std::mutex> guard(sharedLock);
    shared().sumUp(t, all);
}

void preLoginLog::forgetAll() {
    std::lock_guard<std::mutex> guard(sharedLock);
    shared().forget();
}

void preLoginLog::useClock(clock_t clock) { clockUsed = clock ? clock : &monotonic; }

preLoginLog::~preLoginLog() {
    if (m_held.empty())
        return;
    try {
        const std::time_t t = now();
        std::lock_guard<std::mutex> guard(sharedLock);
        for (const heldLine &h : m_held)
            shared().leaveOutFrom(m_tag, h.kind, m_address, h.level, t);
    } catch (...) {
        // A summary that could not be made leaves these uncounted.
    }
}

void preLoginLog::hold(severity level, const utf8 &prefix, const char *kind, const utf8 &rest) {
    if (m_loggedIn || (m_held.empty() && roomFor(kind, level))) {
        complaintLimiter::log(level, prefix + kind + rest);
        return;
    }
    m_held.push_back(heldLine{level, kind, prefix + kind + rest});
}

bool preLoginLog::roomFor(const char *kind, severity level) const {
    const std::time_t t = now();
    std::lock_guard<std::mutex> guard(sharedLock);
    return shared().roomFor(m_tag, kind, level, t);
}

bool preLoginLog::admits(severity level, const char *kind) {
    return m_loggedIn || admit(m_tag, kind, m_address, level);
}

void preLoginLog::line(severity level, const utf8 &prefix, const char *kind, const utf8 &rest) {
    if (admits(level, kind))
        complaintLimiter::log(level, prefix + kind + rest);
}

utf8 preLoginLog::thrown(const utf8 &prefix, const char *kind, const utf8 &rest) {
    return admits(severity::error, kind) ? prefix + kind + rest : utf8();
}

void preLoginLog::loggedIn() {
    m_loggedIn = true;
    for (const heldLine &h : m_held)
        complaintLimiter::log(h.level, h.text);
    m_held.clear();
}
