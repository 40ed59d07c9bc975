// The loudspeaker icon beside the "Listen" entry of the stream menu: a 22x13 grey-and-alpha PNG, kept as
// base64 text so the pages can carry it inline as a data URI.
#pragma once

namespace pages {

// Standard base64 alphabet, no line breaks.
extern const char *const listenIconPNG;

} // namespace pages
