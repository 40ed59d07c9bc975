// bitrateLearner: frames first, the byte rate when no run of frames that its format allows shows in time.
#include "relays/bitrateLearner.h"

#include <algorithm>

bool bitrateLearner::take(const unsigned char *data, std::size_t length, clock::time_point now) {
    if (m_settled)
        return true;
    if (m_audio.empty())
        m_firstAt = now;
    m_audio.insert(m_audio.end(), data, data + length);

    // Only the bytes the walk has not decided on yet are walked again.
    const audioFrameHeader::runFigures more =
        audioFrameHeader::measureSoFar(m_audio.data() + m_walked, m_audio.size() - m_walked);
    m_frames.add(more);
    m_walked += more.end;
    if (m_frames.frames >= framesWanted && m_frames.plausible()) {
        m_kbps = m_frames.bitrateKbps();
        return m_settled = true;
    }
    const double seconds = std::chrono::duration<double>(now - m_firstAt).count();
    if (seconds < maxSeconds && m_audio.size() < maxBytes)
        return false;
    // Nothing more comes for the walk: a frame at the very end counts as in a walk over all of it.
    audioFrameHeader::runFigures frames = m_frames;
    frames.add(audioFrameHeader::measure(m_audio.data() + m_walked, m_audio.size() - m_walked));
    // A few frames still beat a byte rate that an upstream's first burst inflates.
    if (frames.frames >= 2 && frames.plausible())
        m_kbps = frames.bitrateKbps();
    else
        m_kbps = static_cast<unsigned>(
            static_cast<double>(m_audio.size()) * 8 / 1000 / std::max(1.0, seconds) + 0.5);
    return m_settled = true;
}
