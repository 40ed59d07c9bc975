// icyMetadataText: the title and URL in one inline ICY metadata block ("StreamTitle='...';StreamUrl='...';",
// zero-padded), found the way upstreams write them: the title after the first "itle='" up to the next "';",
// then the URL after the first "mUrl='" in what follows, up to its "';"; both as valid UTF-8 (peerText).
// Pure text work; the caller logs.
#pragma once

#include "foundation/uniString.h"

namespace icyMetadataText {

struct parsed {
    uniString::utf8 title; // empty unless titleKept
    uniString::utf8 url;   // empty unless urlKept
    bool titleKept = false;
    bool urlKept = false;
    bool titleUnterminated = false; // a title start without its "';"
    bool urlUnterminated = false;   // a URL start without its "';"
    // The block with a kept title and its "';" cut off: where the URL was looked for.
    uniString::utf8 afterTitle;
};

parsed parse(const uniString::utf8 &block);

} // namespace icyMetadataText
