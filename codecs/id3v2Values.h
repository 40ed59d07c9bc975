// Value records carried by ID3v2 frame bodies: plain texts, no behaviour.
// Nothing here parses or renders frames; the codec builds on these records.
#pragma once

#include "foundation/uniString.h"

namespace ID3V2 {

// A value with a describing identifier (the "TXXX" user-defined text frame).
// Field order matters: frame bodies fill fields by position.
struct userText_t {
    uniString::utf8 description;
    uniString::utf8 text;
};

} // namespace ID3V2
