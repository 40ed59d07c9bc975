// The "Current Listener List" of a stream's Listeners and Status page: the flat table (one row per listener)
// or, when listeners share an address, the table grouped by address. Pure text from the page's snapshot of
// listener records and figures; it takes no lock, reads no option and looks up no name.
#pragma once

#include "foundation/uniString.h"
#include "streams/stats.h"

#include <ctime>
#include <vector>

namespace adminListenerTable {

// Which of the list links the page's credential opens; a link it does not open reads "N/A".
struct listLinks {
    bool ban = true;
    bool reserve = true;
};

// The table, or empty when no record is left once pending kicks are skipped. records come oldest first;
// listeners and unique are the stream's figures (pending kicks counted), which choose the layout; now is the
// clock the durations are measured against; tokenQuery ("&tk=" and the page's action token) goes into every
// kick, ban and reserve link.
uniString::utf8 build(unsigned long sid, const std::vector<stats::clientData_t> &records, unsigned listeners,
                      unsigned unique, time_t now, const uniString::utf8 &tokenQuery,
                      listLinks shown = listLinks());

} // namespace adminListenerTable
