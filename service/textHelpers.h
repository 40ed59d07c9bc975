// Text helpers the pages and reports share: JSON string escaping, a duration in words and an HTML link.
// Reentrant: they touch only their arguments and read-only tables, and never throw of their own.
#pragma once

#include "foundation/uniString.h"

#include <ctime>

// Backslash, slash, double quote, backspace, form feed, LF, CR and tab become a backslash pair; every other
// byte (other control bytes and bytes from 0x80 included) passes unchanged. No \u escapes.
uniString::utf8 escapeJSON(const uniString::utf8 &text);

// "1 year 1 day 2 hours 1 minute 5 seconds": 365-day years, parts that are 0 left out, empty for 0.
uniString::utf8 durationString(time_t seconds);

// An anchor opening in a new window; its href follows linkTarget (http:// or https://, else "http://" first).
// With escapeQuotes every double quote of the markup gets a backslash, for use inside a JavaScript string.
uniString::utf8 urlLink(const uniString::utf8 &url, bool escapeQuotes);
