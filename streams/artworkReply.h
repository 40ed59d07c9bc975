// The whole HTTP reply of a stream's cached artwork, shared by the public art paths and the admin "art"
// mode: the image bytes as the stream keeps them, as an image only for the types we can name and as
// "application/octet-stream" otherwise, never sniffed by a browser.
#pragma once

#include "foundation/uniString.h"

// The content type of an artwork type code: 0 jpeg, 1 png, 2 bmp, 3 gif; null for any other code.
const char *artworkContentType(int code);

// which 0: the stream artwork, 1: the playing artwork. The bytes and their type are copied in one hold of
// the stream's lock; the registry reference taken for it is given back (under logPrefix) before this
// returns. No stream or no image: an empty 200 reply. Never compressed.
uniString::utf8 artworkReply(unsigned long sid, int which, const uniString::utf8 &logPrefix);
