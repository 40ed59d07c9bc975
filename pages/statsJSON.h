// The statistics JSON document of "/stats" and "/statistics", plain or wrapped for JSONP.
#pragma once

#include "foundation/uniString.h"
#include "service/runnable.h"

class protocol_HTTPStyle;

namespace pages {

// The JSON object's bytes (no blanks), without a JSONP wrapper or reply head.
uniString::utf8 statsJSONDocument(unsigned long sid, bool allStreams, const uniString::utf8 &streamPath,
                                  bool authenticated);
// A 200 "application/json;charset=utf-8" reply, wrapped as callback(...) when a callback is named, gzip
// only when accepted and smaller. A callback name that isValidJsonpCallback refuses gets "400 Bad Request".
void sendStatsJSON(protocol_HTTPStyle &handler, unsigned long sid, bool allStreams,
                   const uniString::utf8 &streamPath, bool authenticated, const uniString::utf8 &callback,
                   runnable::timeSliceResult &result);

} // namespace pages
