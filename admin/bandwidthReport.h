// The traffic figures of the bandwidth reports (mode "bandwidth"): the six groups with their rows in
// document order, each figure read with its own bandWidth::getAmount, and the texts the page shows for a
// byte count and for a per-day estimate. Pure reading and formatting: nothing here sends or locks twice.
#pragma once

#include "foundation/bandWidth.h"
#include "foundation/uniString.h"

#include <cstdint>
#include <ctime>
#include <vector>

namespace bandwidthReport {

struct figure {
    const char *label;   // the page's row label
    const char *element; // the XML element; JSON writes it in lower case
    uint64_t bytes = 0;
};
struct group {
    const char *title; // the page's group heading
    const char *element;
    uint64_t total = 0;
    std::vector<figure> rows;
};
struct figures {
    uint64_t total = 0;
    uint64_t sent = 0;
    uint64_t received = 0;
    long uptime = 0; // seconds since the server started
    std::vector<group> groups;
};

// Every figure in document order, uptime against `now`.
figures read(time_t now); // now: monotonic seconds, as serverStartTime

// "N B" up to 1023, else two decimals of KiB, MiB, GiB or TiB (the count rounded to a float first).
uniString::utf8 formatByteCount(uint64_t bytes);
// " (~" + the count per day + " / day)", empty for 0. Less than a second of uptime counts as one.
uniString::utf8 perDayEstimate(uint64_t bytes, long uptime);

} // namespace bandwidthReport
