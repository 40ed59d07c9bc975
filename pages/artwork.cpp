// pages::sendArtwork: the stream's cached image through the shared artwork reply, under this connection's
// log prefix.
#include "pages/artwork.h"

#include "listeners/protocol_HTTPStyle.h"
#include "streams/artworkReply.h"

namespace pages {

void sendArtwork(protocol_HTTPStyle &handler, unsigned long sid, int which,
                 runnable::timeSliceResult &result) {
    handler.sendMessageAndClose(artworkReply(sid, which == 0 ? 0 : 1, handler.logPrefix()), result);
}

} // namespace pages
