// The statistics JSON document of "/stats" and "/statistics", plain or wrapped for JSONP.
#pragma once

#include "foundation/uniString.h"
#include "pages/statsFigures.h"
#include "service/runnable.h"

class protocol_HTTPStyle;

namespace pages {

// The JSON object's bytes (no blanks), without a JSONP wrapper or reply head.
uniString::utf8 statsJSONDocument(unsigned long sid, bool allStreams, const uniString::utf8 &streamPath,
                                  bool authenticated);
// A 200 "application/json;charset=utf-8" reply, wrapped as callback(...) when a callback is named, gzip
// only when accepted and smaller. A callback name that isValidJsonpCallback refuses gets "400 Bad Request".
// The all-streams document of these figures.
uniString::utf8 serverStatsJSON(const serverStatsFigures &server);
void sendStatsJSON(protocol_HTTPStyle &handler, unsigned long sid, bool allStreams,
                   const uniString::utf8 &streamPath, bool authenticated, const uniString::utf8 &callback,
                   runnable::timeSliceResult &result);

// The member writers, shared with the admin reports. A key is written in lower case, after a comma unless
// the object has just begun ("{" before it).
void appendJSONKey(uniString::utf8 &out, const char *name);
void appendJSONText(uniString::utf8 &out, const char *name, const uniString::utf8 &text); // escaped string
// A stream's rows; bitrateAsText quotes the BITRATE row.
void appendStatsFieldsJSON(uniString::utf8 &out, const statsFields &fields, bool bitrateAsText);

} // namespace pages
