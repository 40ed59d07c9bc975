// The log viewer's conversion of one block of the server log into text for its <pre> element: each line's
// type word and message in a <b> of the type's class, the start-up banner hidden, markup escaped. Pure; the
// two carried values make a line split between blocks come out as if it were whole.
#pragma once

#include "foundation/uniString.h"

// block: the bytes read (the conversion stops early at a zero byte); n: how many. previousLastByte and
// markOpen carry from one block to the next (start with 0xFF and false).
uniString::utf8 logTextToHTML(const unsigned char *block, int n, char &previousLastByte, bool &markOpen);
