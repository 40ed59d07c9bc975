// The stream artwork of "/streamart" and the playing artwork of "/playingart": the image bytes the stream
// keeps, as they are, with their content type when the type is one we can name.
#pragma once

#include "service/runnable.h"

class protocol_HTTPStyle;

namespace pages {

// which 0: the stream artwork, any other: the playing artwork. No stream or no image: a 200 with
// "Content-Length:0". Never compressed: images gain nothing from it.
void sendArtwork(protocol_HTTPStyle &handler, unsigned long sid, int which,
                 runnable::timeSliceResult &result);

} // namespace pages
