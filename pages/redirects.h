// The redirects of the public pages: "/home" and "/home.html" to the stream's web site, and the common
// answer that sends a browser elsewhere (the hidestats replacement, else the status page or stream list).
#pragma once

#include "foundation/uniString.h"
#include "service/runnable.h"

class protocol_HTTPStyle;

namespace pages {

// The stream's URL (kept when it begins with http:// or https://, else "http://" in front), or the
// product's home page when the stream has none or is not live.
uniString::utf8 homeTarget(const uniString::utf8 &streamURL);
void sendHomeRedirect(protocol_HTTPStyle &handler, unsigned long sid, runnable::timeSliceResult &result);

// The hidestats replacement for stream sid (0 with noStreamId) when there is one; else a redirect to the
// status page of the one stream on air, or to the stream list when not exactly one is.
void sendRedirect(protocol_HTTPStyle &handler, unsigned long sid, bool noStreamId, bool statsPage,
                  runnable::timeSliceResult &result);

} // namespace pages
