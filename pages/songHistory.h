// The song history documents of "/played?type=xml" and "/played?type=json": every title the stream keeps,
// newest first, each with the second it arrived.
#pragma once

#include "foundation/uniString.h"
#include "service/runnable.h"

class protocol_HTTPStyle;

namespace pages {

// Entries are listed only for a requester the stream's ban and reserved lists would let in, or when
// authenticated; anyone else gets the document without entries. Always 200.
void sendPlayedXML(protocol_HTTPStyle &handler, unsigned long sid, bool authenticated,
                   runnable::timeSliceResult &result);
// As sendPlayedXML, as a JSON array, wrapped as callback(...) when a callback is named. A callback name
// that isValidJsonpCallback refuses gets "400 Bad Request".
void sendPlayedJSON(protocol_HTTPStyle &handler, unsigned long sid, bool authenticated,
                    const uniString::utf8 &callback, runnable::timeSliceResult &result);

} // namespace pages
