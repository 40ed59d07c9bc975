// bitrateLearner: frames first, the byte rate when no run of frames shows in time.
#include "relays/bitrateLearner.h"

#include "streams/audioFrameHeader.h"

#include <algorithm>

bool bitrateLearner::take(const unsigned char *data, std::size_t length) {
    if (m_settled)
        return true;
    if (m_audio.empty())
        m_firstAt = clock::now();
    m_audio.insert(m_audio.end(), data, data + length);

    const audioFrameHeader::runFigures frames = audioFrameHeader::measure(m_audio.data(), m_audio.size());
    if (frames.frames >= framesWanted) {
        m_kbps = frames.bitrateKbps();
        return m_settled = true;
    }
    const double seconds = std::chrono::duration<double>(clock::now() - m_firstAt).count();
    if (seconds < maxSeconds && m_audio.size() < maxBytes)
        return false;
    // A few frames still beat a byte rate that an upstream's first burst inflates.
    if (frames.frames >= 2)
        m_kbps = frames.bitrateKbps();
    else
        m_kbps = static_cast<unsigned>(
            static_cast<double>(m_audio.size()) * 8 / 1000 / std::max(1.0, seconds) + 0.5);
    return m_settled = true;
}
