// preLoginLog: the lines a connection writes before its peer has logged in or been served (its start line,
// its refusal, its disconnect, a refusal text it throws) are limited across all connections by kind, through
// one process-wide complaintLimiter behind a mutex: a few a minute in full, the rest counted, with how many
// addresses sent them. It never limits a line once its connection's peer has logged in.
//
// A connection that may still log in keeps a preLoginLog: its start line is held back when its kind is out
// of room, logged in full when the peer logs in, and counted when the connection ends without a login.
// Connections that never log anyone in use the static lineFrom.
#pragma once

#include "foundation/complaintLimiter.h"
#include "foundation/uniString.h"

#include <ctime>
#include <vector>

class preLoginLog {
public:
    using severity = complaintLimiter::severity;
    // The heads of the summaries: source ports' connections and the front door's.
    static constexpr const char *sourceTag = "[SRC] ";
    static constexpr const char *frontDoorTag = "[DST] ";

    preLoginLog(const char *tag, uniString::utf8 address) : m_tag(tag), m_address(std::move(address)) {}
    ~preLoginLog(); // what is still held is counted: the peer never logged in
    preLoginLog(const preLoginLog &) = delete;
    preLoginLog &operator=(const preLoginLog &) = delete;

    // prefix + kind + rest, logged now while its kind has room, else held until the peer logs in or the
    // connection ends. Once a line is held, the later ones are held too, so they keep their order.
    void hold(severity level, const uniString::utf8 &prefix, const char *kind,
              const uniString::utf8 &rest = uniString::utf8());
    // prefix + kind + rest, logged now or counted; after the login always logged.
    void line(severity level, const uniString::utf8 &prefix, const char *kind,
              const uniString::utf8 &rest = uniString::utf8());
    // The text to throw for prefix + kind + rest: all of it, or an empty one (a silent end) when counted.
    uniString::utf8 thrown(const uniString::utf8 &prefix, const char *kind,
                           const uniString::utf8 &rest = uniString::utf8());
    // Whether a line of the kind is logged now (taking its room); when not, it was counted.
    bool admits(severity level, const char *kind);
    // The peer logged in: what was held is logged now, in full and in order.
    void loggedIn();
    bool isLoggedIn() const { return m_loggedIn; }

    // The shared limiter, for a line of a connection that logs nobody in (a refused request).
    static bool admit(const char *tag, const char *kind, const uniString::utf8 &address, severity level);
    static void lineFrom(const char *tag, const uniString::utf8 &address, severity level,
                         const uniString::utf8 &prefix, const char *kind,
                         const uniString::utf8 &rest = uniString::utf8());
    static uniString::utf8 thrownFrom(const char *tag, const uniString::utf8 &address,
                                      const uniString::utf8 &prefix, const char *kind,
                                      const uniString::utf8 &rest = uniString::utf8());
    // Logs the counts of the kinds whose minute is over (of all when `all`): the service's loop calls it
    // every second, and with `all` at shutdown once the connections are gone.
    static void sumUp(bool all = false);
    // Tests: every count and window forgotten, nothing logged; and the clock the windows are timed by
    // (null: the monotonic clock again).
    static void forgetAll();
    using clock_t = std::time_t (*)();
    static void useClock(clock_t clock);

private:
    bool roomFor(const char *kind, severity level) const;

    struct heldLine {
        severity level;
        const char *kind;
        uniString::utf8 text;
    };
    const char *m_tag;
    uniString::utf8 m_address;
    std::vector<heldLine> m_held;
    bool m_loggedIn = false;
};
