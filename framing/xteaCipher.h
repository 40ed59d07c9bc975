// Decipher of the framed login's hexadecimal fields (XTEA, 32 cycles, big-endian words).
// The key is a constant that peers share: it hides the fields on the wire and proves nothing.
#pragma once

#include "foundation/uniString.h"

#include <cstddef>

// Deciphers hexText (16 hex digits per block) with key; each word keeps its bytes up to its first zero byte.
uniString::utf8 xteaDecipherHex(const unsigned char *hexText, size_t hexLength, const unsigned char *key,
                                size_t keyLength);
