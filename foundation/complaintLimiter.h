// complaintLimiter: how often one connection's repeated complaint about its peer (or a line it logs for each
// message of a kind, such as a title update) reaches the log. Of each kind the first few in a minute are
// logged in full; the rest are only counted, and the count is logged once that minute is over (at the next
// complaint, or the sumUp of the connection's next pass) and when the limiter goes with its connection:
// "<prefix><kind> - N more like this left out". Private to one connection (no lock) or guarded by its
// owner's. A limiter shared by all connections keys each kind by a tag as well (the summary's prefix, as no
// one peer's prefix names the flood) and counts the addresses it left out.
#pragma once

#include "foundation/monotonicClock.h"
#include "foundation/uniString.h"

#include <cstddef>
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
    // The same across connections: the tag ("[SRC] ") heads the summary, which also says how many distinct
    // addresses sent what was left out: ", from N addresses", exactly up to addressBound, beyond it ", from
    // more than addressBound addresses" (the window keeps at most that many address hashes).
    static constexpr std::size_t addressBound = 64;
    bool admitFrom(const char *tag, const char *kind, const uniString::utf8 &address, severity level,
                   std::time_t now);
    // Takes the kind's room when it has some; when not, nothing is counted (its connection holds the line
    // back and later logs it, or leaves it out with leaveOutFrom).
    bool roomFor(const char *tag, const char *kind, severity level, std::time_t now);
    // Counts one as left out without a chance to be shown (a line its connection held back and dropped).
    void leaveOutFrom(const char *tag, const char *kind, const uniString::utf8 &address, severity level,
                      std::time_t now);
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
    // Every kind forgotten, nothing logged (tests of a shared limiter).
    void forget() { m_entries.clear(); }

    // The text as a line of the severity: how the summaries go out, and the lines a caller let through.
    static void log(severity level, const uniString::utf8 &text);

private:
    struct entry {
        std::string kind;
        severity level;
        std::time_t windowStart;
        unsigned shown;
        std::uint64_t leftOut; // in this window, not summed up yet
        std::uint64_t leftOutInAll;
        std::string tag;                  // empty: the limiter's prefix heads the summary
        std::vector<std::size_t> senders; // hashes of the addresses left out in this window
        bool moreSenders;                 // more than addressBound of them
    };
    entry &find(const char *tag, const char *kind, severity level, std::time_t now);
    // A new window when the last one is over (or the clock went back); the old one is summed up.
    void roll(entry &e, std::time_t now);
    void countLeftOut(entry &e, const uniString::utf8 &address);
    void sumUp(entry &e, std::time_t now);

    std::vector<entry> m_entries; // one per kind: a handful of literals
    uniString::utf8 m_prefix;
};
