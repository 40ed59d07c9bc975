// artworkReply: one copy of the image taken under the stream's lock (getCachedArtwork), the reply built
// after it. The registry reference keeps the stream alive for the copy and is always given back.
#include "streams/artworkReply.h"

#include "foundation/stringUtil.h"
#include "streams/browserSafetyHeads.h"
#include "streams/streamData.h"

#include <vector>

using uniString::utf8;

const char *artworkContentType(int code) {
    static const char *const types[] = {"image/jpeg", "image/png", "image/bmp", "image/gif"};
    const unsigned index = static_cast<unsigned>(code);
    return index < sizeof(types) / sizeof(types[0]) ? types[index] : nullptr;
}

utf8 artworkReply(unsigned long sid, int which, const utf8 &logPrefix) {
    // The bytes are whatever the source sent: a browser must never read them as a page of this server, nor
    // run anything in them opened as a document (an SVG or a page sent as art).
    utf8 reply = utf8("HTTP/1.1 200 OK\r\n") + browserSafetyHeads::noSniff + browserSafetyHeads::dataDocument;
    std::vector<unsigned char> image;
    if (streamData *stream = streamData::accessStream(sid)) {
        // Given back on every way out, a failed copy included.
        struct release {
            const utf8 &prefix;
            streamData *s;
            ~release() { streamData::releaseStream(prefix, s); }
        } held{logPrefix, stream};
        const int code = stream->getCachedArtwork(which == 0 ? 0 : 1, image);
        if (!image.empty()) {
            const char *type = artworkContentType(code);
            reply += utf8("Content-Type:") + (type ? type : "application/octet-stream") + "\r\n";
        }
    }
    reply += "Content-Length:" + stringUtil::tos(image.size()) + "\r\n\r\n";
    reply.append(image.begin(), image.end());
    return reply;
}
