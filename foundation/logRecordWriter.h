// Log records written whole or not at all, and the account of a log file that cannot be written: one report
// when it stops, one when it is written again with the records lost in between. Used by the file log element
// and the W3C logs; callers hold whatever lock guards the file.
#pragma once

#include "foundation/uniString.h"

#include <cstddef>
#include <cstdint>

namespace logRecordWriter {

// Appends the record to fd (opened O_APPEND, one writer): a short write is finished, and when the rest does
// not fit what went out is cut off again, so the file ends where it did. False with errno set on failure.
bool appendWhole(int fd, const char *data, std::size_t size);

// The system's text for an error number ("No space left on device").
uniString::utf8 errorText(int error);

// Whether a log file is being written, and what was lost while it was not.
class account {
public:
    // A write failed, losing `records` records (0: a file header): true for the first failure after a
    // success, which is the one to report.
    bool failed(uint64_t records = 1);
    // Stopped: the file is written again once a report line with lost() goes in; resumed() then clears.
    bool stopped() const { return m_stopped; }
    uint64_t lost() const { return m_lost; }
    void resumed();

private:
    bool m_stopped = false;
    uint64_t m_lost = 0;
};

} // namespace logRecordWriter
