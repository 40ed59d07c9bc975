// HTTP dates: the IMF-fixdate form for Expires and Last-Modified, and its reader for If-Modified-Since.
// Reentrant: no static buffers, no locale changes, never throws of its own.
#pragma once

#include "foundation/uniString.h"

#include <ctime>

// "Sun, 06 Nov 1994 08:49:37 GMT"; t 0 means now. Empty when formatting produces nothing.
uniString::utf8 formatHTTPDate(time_t t);

// Seconds since the epoch (UTC) of "Sun, 06 Nov 1994 08:49:37" (anything after the seconds ignored), 0 for a
// text it cannot read. Names are case-sensitive; out-of-range fields are normalised, not refused.
time_t parseHTTPDate(const uniString::utf8 &text);

// The scanner behind parseHTTPDate: conversions %Y %d %H %M %S %a %b (an E or O modifier skipped), "%%",
// white space in the format skipping any amount of white space. Returns the position after the last
// character consumed, or null when the input does not match.
const char *scanDateText(const char *input, const char *format, struct tm *record);
