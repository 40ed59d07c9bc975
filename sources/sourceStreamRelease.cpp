// giveStreamBack: the one way a source detaches from its stream.
#include "sources/sourceStreamRelease.h"

#include "foundation/systemLogger.h"
#include "streams/streamData.h"

void sourceStreamRelease::giveStreamBack(const uniString::utf8 &logPrefix, streamData *&stream) noexcept {
    if (!stream)
        return;
    streamData *held = stream;
    stream = nullptr;
    try {
        streamData::streamSourceLost(logPrefix, held);
    } catch (const std::exception &e) {
        logError(logPrefix + e.what());
    }
}
