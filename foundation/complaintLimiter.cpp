// complaintLimiter: a window per kind; what a window left out is logged at its end, with the same severity.
#include "foundation/complaintLimiter.h"

#include "foundation/monotonicClock.h"
#include "foundation/stringUtil.h"
#include "foundation/systemLogger.h"

complaintLimiter::~complaintLimiter() { sumUp(monotonicClock::seconds(), true); }

bool complaintLimiter::admit(const uniString::utf8 &prefix, const char *kind, severity level,
                             std::time_t now) {
    if (!prefix.empty())
        m_prefix = prefix;
    entry *found = nullptr;
    for (entry &e : m_entries)
        if (e.kind == kind && e.level == level)
            found = &e;
    if (!found) {
        m_entries.push_back(entry{kind, level, now, 0, 0, 0});
        found = &m_entries.back();
    }
    entry &e = *found;
    // A clock set back starts a new window as well.
    if (now - e.windowStart >= windowSeconds || now < e.windowStart) {
        sumUp(e, now);
        e.windowStart = now;
        e.shown = 0;
    }
    if (e.shown < shownPerWindow) {
        ++e.shown;
        return true;
    }
    ++e.leftOut;
    ++e.leftOutInAll;
    return false;
}

void complaintLimiter::sumUp(std::time_t now, bool all) {
    for (entry &e : m_entries)
        if (all || now - e.windowStart >= windowSeconds || now < e.windowStart)
            sumUp(e, now);
}

void complaintLimiter::sumUp(entry &e, std::time_t now) {
    if (e.leftOut == 0)
        return;
    const long seconds = static_cast<long>(now > e.windowStart ? now - e.windowStart : 0);
    const uniString::utf8 text = m_prefix + e.kind + " - " + stringUtil::tos(e.leftOut) +
                                 " more like this left out in the last " + stringUtil::tos(seconds) + " s";
    if (e.level == severity::error)
        logError(text);
    else if (e.level == severity::warning)
        logWarning(text);
    else
        logInfo(text);
    e.leftOut = 0;
}

bool complaintLimiter::pending() const {
    for (const entry &e : m_entries)
        if (e.leftOut != 0)
            return true;
    return false;
}

std::uint64_t complaintLimiter::leftOut() const {
    std::uint64_t n = 0;
    for (const entry &e : m_entries)
        n += e.leftOutInAll;
    return n;
}
