// Secret tokens from the system's random source (the setup token, the admin action tokens). Never derived
// from anything the server knows, so no password or time can be worked back from one.
#pragma once

#include "foundation/uniString.h"

#include <cstddef>

// bytes random bytes (getrandom) as lower-case hex digits. Throws std::runtime_error when the system has no
// randomness to give; nothing here falls back to a weaker source.
uniString::utf8 randomHexToken(std::size_t bytes);
