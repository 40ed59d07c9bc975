// giveStreamBack: how a source lets go of the stream it fed, shared by both source protocols. The stream
// learns that its source is gone exactly once; a failure there is logged, never thrown (destructors use it).
#pragma once

#include "foundation/uniString.h"

class streamData;

namespace sourceStreamRelease {

// Clears `stream` before the stream is told, so a second call does nothing.
void giveStreamBack(const uniString::utf8 &logPrefix, streamData *&stream) noexcept;

} // namespace sourceStreamRelease
