// complaintLimiter: how often one connection's repeated complaint about its peer (or a line it logs for each
// message of a kind, such as a title update) reaches the log. Of each kind the first few in a minute are logged
// in full; the rest are only counted, and the count is logged once
// that minute is over (at the next complaint, or the sumUp of the connection's next pass) and when the
// limiter goes with its connection: "<prefix><kind> - N more like this left out". Private to one connection
// (no lock) or guarded by its owner's.
#pragma once

#include "foundation/monotonicClock.h"
#include "foundation/uniString.h"

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

class complaintLimiter {
public:
    static constexpr unsigned shownPerWindow = 5;
    static constexpr int windowSeconds = 60;
    enum class severity { info, warning, error };

    complaintLimiter() = default;
    ~complaintLimiter(); // sums up every kind still counted
    complaintLimiter(const complaintLimiter &) = delete;
    complaintLimiter &operator=(const complaintLimiter &) = delete;

    // True when this complaint of `kind` (the literal its text starts with) is to be logged now; false when
    // it was counted instead. The prefix is the connection's log prefix, used for the summaries too; an empty
    // one keeps the prefix given before (a limiter a stream shares among the connections that feed it).
    bool admit(const uniString::utf8 &prefix, const char *kind, severity level = severity::error) {
        return admit(prefix, kind, level, monotonicClock::seconds());
    }
    bool admit(const uniString::utf8 &prefix, const char *kind, severity level, std::time_t now);
    // Logs the count of every kind whose minute is over (of every kind when `all`).
    void sumUp(std::time_t now, bool all = false);
    // The same, for a limiter shared by several connections: the summary names the one that asks.
    void sumUp(const uniString::utf8 &prefix, std::time_t now, bool all = false) {
        m_prefix = prefix;
        sumUp(now, all);
    }
    // Whether a count waits to be summed up.
    bool pending() const;
    // Complaints counted and not logged so far, of every kind (for tests and figures).
    std::uint64_t leftOut() const;

private:
    struct entry {
        std::string kind;
        severity level;
        std::time_t windowStart;
        unsigned shown;
        std::uint64_t leftOut; // in this window, not summed up yet
        std::uint64_t leftOutInAll;
    };
    void sumUp(entry &e, std::time_t now);

    std::vector<entry> m_entries; // one per kind: a handful of literals
    uniString::utf8 m_prefix;
};
