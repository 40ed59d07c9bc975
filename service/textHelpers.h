// Text helpers the pages and reports share: JSON string escaping, the JSONP callback check, a duration in
// words, a local time of day and an HTML link.
// Reentrant: they touch only their arguments and read-only tables, and never throw of their own.
#pragma once

#include "foundation/uniString.h"

#include <cstddef>
#include <ctime>
#include <string>

// Backslash, slash, double quote, backspace, form feed, LF, CR and tab become a backslash pair; every other
// control byte becomes "\u00" and two lower-case hex digits; every other byte (0x7F and bytes from 0x80
// included) passes unchanged, so UTF-8 text stays as stored.
uniString::utf8 escapeJSON(const uniString::utf8 &text);

// The JSONP function names every JSONP writer (public pages and admin) accepts: 1 to 64 of A-Z, a-z, 0-9,
// "_", "$" and ".". Anything else could run script in the page that loads the reply; a writer answers a
// non-empty name that fails this with "400 Bad Request".
inline constexpr std::size_t maxJsonpCallbackLength = 64;
bool isValidJsonpCallback(const uniString::utf8 &name);

// "1 year 1 day 2 hours 1 minute 5 seconds": 365-day years, parts that are 0 left out, empty for 0.
uniString::utf8 durationString(time_t seconds);

// The label of a stream's content type: a codec name for the known types ("audio/mpeg" MP3, "audio/aacp"
// HE-AAC, "audio/ogg" and "application/ogg" OGG Vorbis, "video/wrz" WRZ), else the XML-escaped type, and
// "unknown" when empty.
uniString::utf8 codecLabel(const uniString::utf8 &contentType);

// "HH:MM:SS" of the moment in the server's local time (the date left out).
std::string localTimeOfDay(time_t when);

// An anchor opening in a new window; its href follows linkTarget (http:// or https://, else "http://" first).
// With escapeQuotes every double quote of the markup gets a backslash, for use inside a JavaScript string.
uniString::utf8 urlLink(const uniString::utf8 &url, bool escapeQuotes);
