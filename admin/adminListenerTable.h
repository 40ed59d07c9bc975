// The "Current Listener List" of a stream's Listeners and Status page: the flat table (one row per listener)
// or, when listeners share an address, the table grouped by address. Pure text from the page's snapshot of
// listener records and figures; it takes no lock, reads no option and looks up no name. Written in one pass
// over the rows (each byte appended once), a piece at a time when the page is spread over several slices.
#pragma once

#include "foundation/uniString.h"
#include "streams/stats.h"

#include <cstddef>
#include <ctime>
#include <string>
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

// The same table, written into a page a piece at a time: each call appends rows until the page has grown by
// a share, so that a table of thousands of rows never holds its worker for long. The records are the
// writer's own copy.
class writer {
public:
    writer(unsigned long sid, std::vector<stats::clientData_t> records, unsigned listeners, unsigned unique,
           time_t now, const uniString::utf8 &tokenQuery, listLinks shown = listLinks());
    // Appends the next part of the table (nothing when it has no row) until out has grown by share bytes or
    // the table is complete; true once it is complete.
    bool writeSome(uniString::utf8 &out, std::size_t share);
    // The bytes written into pages so far, and those copied when a page grew: the work done.
    std::size_t bytesMoved() const noexcept { return m_moved; }

private:
    // One address: its figures as the page shows them and where its records start.
    struct group {
        stats::uniqueClientData_t figures;
        std::size_t first;
    };
    void put(uniString::utf8 &out, const uniString::utf8 &text);
    void writeRow(uniString::utf8 &out);
    void writeEnd(uniString::utf8 &out);

    std::string m_sid;
    std::vector<stats::clientData_t> m_records;
    time_t m_now;
    uniString::utf8 m_tokenQuery;
    listLinks m_shown;
    bool m_grouped;
    unsigned m_rows = 0;             // rows the table will have: records without a pending kick
    std::vector<group> m_groups;     // grouped: oldest first
    std::vector<std::size_t> m_next; // grouped: the next record of the same address, or none
    std::size_t m_group = 0;         // grouped: the group being written
    std::size_t m_record = 0;        // the next record to write (flat: in m_records order)
    bool m_started = false;
    bool m_complete = false;
    std::size_t m_moved = 0;
};

} // namespace adminListenerTable
