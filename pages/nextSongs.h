// The upcoming titles of "/nextsongs" as XML or JSON, and the current or next title of "/currentsong" and
// "/nextsong" as plain text. Only a stream whose source is connected has anything to tell.
#pragma once

#include "foundation/uniString.h"
#include "service/runnable.h"

class protocol_HTTPStyle;

namespace pages {

// Every announced title as a TITLE element numbered from 1; none without a connected source. Always 200.
void sendNextSongsXML(protocol_HTTPStyle &handler, unsigned long sid, runnable::timeSliceResult &result);
// The same titles as a JSON array of {"title":...}, wrapped as callback(...) when a callback is named. A
// callback name that isValidJsonpCallback refuses gets "400 Bad Request".
void sendNextSongsJSON(protocol_HTTPStyle &handler, unsigned long sid, const uniString::utf8 &callback,
                       runnable::timeSliceResult &result);
// which 0: the current title, any other: the next one, unescaped. Without a connected source the reply is a
// bare head that ends the connection, with no length and no body.
void sendSongTitle(protocol_HTTPStyle &handler, unsigned long sid, int which,
                   runnable::timeSliceResult &result);

} // namespace pages
