// bitrateLearner: frames first; the paced byte rate when no run of frames that its format allows shows.
#include "relays/bitrateLearner.h"

#include <algorithm>

const bitrateLearner::sample *bitrateLearner::sampleAtOrBefore(double seconds) const {
    const sample *found = nullptr;
    for (const sample &s : m_samples) {
        if (s.seconds > seconds)
            break;
        found = &s;
    }
    return found;
}

double bitrateLearner::agreedRate() const {
    const sample &last = m_samples.back();
    const sample *middle = sampleAtOrBefore(last.seconds - windowSeconds);
    const sample *first = middle ? sampleAtOrBefore(middle->seconds - windowSeconds) : nullptr;
    if (!first || first == middle)
        return 0;
    const double later = (last.bytes - middle->bytes) / (last.seconds - middle->seconds);
    const double earlier = (middle->bytes - first->bytes) / (middle->seconds - first->seconds);
    if (later <= 0 || earlier <= 0 || std::max(later, earlier) > agreement * std::min(later, earlier))
        return 0;
    const double rate = (last.bytes - first->bytes) / (last.seconds - first->seconds);
    // A burst that comes over a slow link arrives at a steady rate too, for seconds: the rate counts as
    // paced only once more came before the windows than it delivers in their time and one window more
    // (the burst, over). Without such a burst the time bound decides.
    if (first->bytes <= rate * (first->seconds + windowSeconds))
        return 0;
    return rate;
}

double bitrateLearner::rateSince(double seconds) const {
    const sample &last = m_samples.back();
    const sample *from = sampleAtOrBefore(seconds);
    if (!from || from == &last || last.bytes <= from->bytes)
        return 0;
    return (last.bytes - from->bytes) / (last.seconds - from->seconds);
}

double bitrateLearner::lateRate() const {
    const sample &last = m_samples.back();
    // A burst only ever adds bytes: of the later half and the last window, the slower is the paced part
    // (a burst that lasted into the later half is over by the last window).
    const double half = rateSince(last.seconds / 2);
    const double window = rateSince(last.seconds - windowSeconds);
    if (half > 0 && window > 0)
        return std::min(half, window);
    if (half > 0)
        return half;
    return static_cast<double>(last.bytes) / std::max(1.0, last.seconds);
}

void bitrateLearner::dropMiddle() {
    if (m_audio.size() <= keptHead + 2 * keptTail)
        return;
    // Only bytes the frame walk has left behind: what it has not decided on must stay whole.
    const std::size_t end = std::min(m_audio.size() - keptTail, m_walked);
    if (end <= keptHead)
        return;
    m_audio.erase(m_audio.begin() + static_cast<std::ptrdiff_t>(keptHead),
                  m_audio.begin() + static_cast<std::ptrdiff_t>(end));
    m_walked -= end - keptHead;
}

bool bitrateLearner::take(const unsigned char *data, std::size_t length, clock::time_point now) {
    if (m_settled)
        return true;
    if (m_samples.empty())
        m_firstAt = now;
    m_audio.insert(m_audio.end(), data, data + length);
    // Samples count every byte that came, kept or not.
    m_taken += length;
    const double seconds = std::max(0.0, std::chrono::duration<double>(now - m_firstAt).count());
    if (!m_samples.empty() && seconds - m_samples.back().seconds < sampleSeconds)
        m_samples.back().bytes = m_taken;
    else
        m_samples.push_back(sample{seconds, m_taken});

    // Only the bytes the walk has not decided on yet are walked again.
    const audioFrameHeader::runFigures more =
        audioFrameHeader::measureSoFar(m_audio.data() + m_walked, m_audio.size() - m_walked);
    m_frames.add(more);
    m_walked += more.end;
    dropMiddle();
    if (m_frames.frames >= framesWanted && m_frames.plausible()) {
        m_kbps = m_frames.bitrateKbps();
        return m_settled = true;
    }
    double rate = agreedRate();
    if (rate <= 0 && seconds < maxSeconds)
        return false;
    if (rate <= 0)
        rate = lateRate();
    // Nothing more comes for the walk: a frame at the very end counts as in a walk over all of it.
    audioFrameHeader::runFigures frames = m_frames;
    frames.add(audioFrameHeader::measure(m_audio.data() + m_walked, m_audio.size() - m_walked));
    // A few frames still beat a byte rate.
    if (frames.frames >= 2 && frames.plausible())
        m_kbps = frames.bitrateKbps();
    else
        m_kbps = static_cast<unsigned>(rate * 8 / 1000 + 0.5);
    return m_settled = true;
}
