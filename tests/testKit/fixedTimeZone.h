// Test-only: the process's local time zone set for one scope (times of play and other local clock texts),
// the previous TZ put back afterwards.
#pragma once

#include <cstdlib>
#include <ctime>
#include <string>

namespace testKit {

class fixedTimeZone {
public:
    explicit fixedTimeZone(const char *zone) {
        const char *tz = std::getenv("TZ");
        m_hadTZ = tz != nullptr;
        if (tz)
            m_oldTZ = tz;
        setenv("TZ", zone, 1);
        tzset();
    }
    ~fixedTimeZone() {
        if (m_hadTZ)
            setenv("TZ", m_oldTZ.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    fixedTimeZone(const fixedTimeZone &) = delete;
    fixedTimeZone &operator=(const fixedTimeZone &) = delete;

private:
    bool m_hadTZ = false;
    std::string m_oldTZ;
};

} // namespace testKit
