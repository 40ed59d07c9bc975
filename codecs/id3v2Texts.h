// The four constant texts the ID3v2 codec builds its markup and resets its pending texts from.
// Built once before main runs and only read afterwards, so any thread may use them.
#pragma once

#include "foundation/uniString.h"

namespace ID3V2 {

extern const uniString::utf8 openAngle;  // "<"
extern const uniString::utf8 closeAngle; // ">"
extern const uniString::utf8 endTagOpen; // "</"
extern const uniString::utf8 emptyText;  // ""

} // namespace ID3V2
