// One counted reference on a live stream, taken with streamData::accessStream and given back with
// streamData::releaseStream when the holder goes, also when a page build throws half way. Holds no lock.
#pragma once

#include "foundation/uniString.h"
#include "streams/streamData.h"

class streamReference {
public:
    streamReference(unsigned long sid, const uniString::utf8 &logPrefix)
        : m_stream(streamData::accessStream(sid)), m_logPrefix(logPrefix) {}
    ~streamReference() {
        if (m_stream)
            streamData::releaseStream(m_logPrefix, m_stream);
    }
    streamReference(const streamReference &) = delete;
    streamReference &operator=(const streamReference &) = delete;

    // The stream, or null when none was live.
    streamData *get() const noexcept { return m_stream; }

private:
    streamData *const m_stream;
    const uniString::utf8 m_logPrefix;
};
