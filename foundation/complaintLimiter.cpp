// complaintLimiter: a window per kind; what a window left out is logged at its end, with the same severity.
#include "foundation/complaintLimiter.h"

#include "foundation/monotonicClock.h"
#include "foundation/stringUtil.h"
#include "foundation/systemLogger.h"

#include <algorithm>
#include <functional>
#include <string_view>

// Passing true for all also sums up windows that are still running, so counts from the last minute
// are not lost with the limiter.
complaintLimiter::~complaintLimiter() { sumUp(monotonicClock::seconds(), true); }

// The same kind at another severity, or under another tag, gets its own entry and so its own room.
// The returned reference points into m_entries, and a later call that adds an entry may move them
// all, so don't keep it across calls.
complaintLimiter::entry &complaintLimiter::find(const char *tag, const char *kind, severity level,
                                                std::time_t now) {
    for (entry &e : m_entries)
        if (e.kind == kind && e.level == level && e.tag == tag)
            return e;
    m_entries.push_back(entry{kind, level, now, 0, 0, 0, tag, {}, false});
    return m_entries.back();
}

// Has to run before shown or leftOut is used, or old figures would count against the new window.
// With seven complaints at second 100, five are shown and two counted; one at second 160 first
// logs "2 more like this left out in the last 60 s" and is then shown itself.
void complaintLimiter::roll(entry &e, std::time_t now) {
    // A clock set back starts a new window as well.
    if (now - e.windowStart >= windowSeconds || now < e.windowStart) {
        // Comes before windowStart moves, because the summary measures its seconds from the old
        // start.
        sumUp(e, now);
        e.windowStart = now;
        e.shown = 0;
    }
}

void complaintLimiter::countLeftOut(entry &e, const uniString::utf8 &address) {
    ++e.leftOut;
    ++e.leftOutInAll;
    if (address.empty() || e.moreSenders)
        return;
    // Only the hash is kept, which bounds the memory per address; two addresses with equal hashes
    // count as one.
    const std::size_t h = std::hash<std::string_view>()(std::string_view(address.chars(), address.size()));
    if (std::find(e.senders.begin(), e.senders.end(), h) != e.senders.end())
        return;
    // The 64th distinct address is still stored and counted exactly; the 65th only sets
    // moreSenders.
    if (e.senders.size() < addressBound)
        e.senders.push_back(h);
    else
        e.moreSenders = true;
}

bool complaintLimiter::admit(const uniString::utf8 &prefix, const char *kind, severity level,
                             std::time_t now) {
    if (!prefix.empty())
        m_prefix = prefix;
    entry &e = find("", kind, level, now);
    roll(e, now);
    if (e.shown < shownPerWindow) {
        ++e.shown;
        return true;
    }
    countLeftOut(e, uniString::utf8());
    return false;
}

bool complaintLimiter::roomFor(const char *tag, const char *kind, severity level, std::time_t now) {
    entry &e = find(tag, kind, level, now);
    roll(e, now);
    if (e.shown >= shownPerWindow)
        return false;
    ++e.shown;
    return true;
}

bool complaintLimiter::admitFrom(const char *tag, const char *kind, const uniString::utf8 &address,
                                 severity level, std::time_t now) {
    if (roomFor(tag, kind, level, now))
        return true;
    // roomFor has already created and rolled this entry for the same now, so it is only looked up
    // again here.
    countLeftOut(find(tag, kind, level, now), address);
    return false;
}

void complaintLimiter::leaveOutFrom(const char *tag, const char *kind, const uniString::utf8 &address,
                                    severity level, std::time_t now) {
    entry &e = find(tag, kind, level, now);
    roll(e, now);
    countLeftOut(e, address);
}

// Leaves windowStart and shown alone: a kind summed up early gets no new room until roll starts
// its next window.
void complaintLimiter::sumUp(std::time_t now, bool all) {
    for (entry &e : m_entries)
        if (all || now - e.windowStart >= windowSeconds || now < e.windowStart)
            sumUp(e, now);
}

void complaintLimiter::sumUp(entry &e, std::time_t now) {
    if (e.leftOut == 0)
        return;
    // A clock set back would give a negative span, so 0 is reported instead.
    const long seconds = static_cast<long>(now > e.windowStart ? now - e.windowStart : 0);
    uniString::utf8 text = (e.tag.empty() ? m_prefix : uniString::utf8(e.tag)) + e.kind + " - " +
                           stringUtil::tos(e.leftOut) + " more like this left out in the last " +
                           stringUtil::tos(seconds) + " s";
    if (!e.tag.empty()) {
        const std::size_t n = e.senders.size();
        text += e.moreSenders ? ", from more than " + stringUtil::tos(addressBound) + " addresses"
                              : ", from " + stringUtil::tos(n) + (n == 1 ? " address" : " addresses");
    }
    log(e.level, text);
    e.leftOut = 0;
    e.senders.clear();
    e.moreSenders = false;
}

void complaintLimiter::log(severity level, const uniString::utf8 &text) {
    if (level == severity::error)
        logError(text);
    else if (level == severity::warning)
        logWarning(text);
    else
        logInfo(text);
}

bool complaintLimiter::pending() const {
    for (const entry &e : m_entries)
        if (e.leftOut != 0)
            return true;
    return false;
}

// Summaries don't reset leftOutInAll, so this total keeps growing after pending() has turned
// false.
std::uint64_t complaintLimiter::leftOut() const {
    std::uint64_t n = 0;
    for (const entry &e : m_entries)
        n += e.leftOutInAll;
    return n;
}
