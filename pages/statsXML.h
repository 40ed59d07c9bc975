// The statistics XML document of "/stats" (one stream) and "/statistics" (totals and every stream).
#pragma once

#include "foundation/uniString.h"
#include "pages/statsFigures.h"
#include "service/runnable.h"

class protocol_HTTPStyle;

namespace pages {

// The document's bytes (one line, root QUORVANESERVER), without the reply head.
uniString::utf8 statsXMLDocument(unsigned long sid, bool allStreams, const uniString::utf8 &streamPath,
                                 bool authenticated);
// Always a 200 "text/xml" reply, gzip only when accepted and smaller; then the connection closes.
// The all-streams document of these figures.
uniString::utf8 serverStatsXML(const serverStatsFigures &server);
void sendStatsXML(protocol_HTTPStyle &handler, unsigned long sid, bool allStreams,
                  const uniString::utf8 &streamPath, bool authenticated, runnable::timeSliceResult &result);

// The element writers, shared with the admin reports. An element is always a start and an end tag.
void appendXMLElement(uniString::utf8 &out, const char *name, const uniString::utf8 &content);
void appendXMLTextElement(uniString::utf8 &out, const char *name, const uniString::utf8 &text); // escaped
// A stream's rows: texts escaped, numbers as they are.
void appendStatsFieldsXML(uniString::utf8 &out, const statsFields &fields);

} // namespace pages
