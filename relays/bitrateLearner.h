// bitrateLearner: the bitrate of an upstream that names none, learnt from its first audio before its stream
// is made, so that the stream's figures, its ring size and where a new listener starts come out as for a
// named bitrate. MPEG audio and ADTS frames give it exactly (streams/audioFrameHeader); other audio its byte
// rate over the first seconds. Keeps the bytes it was given for the stream. Private to one reader.
#pragma once

#include "streams/audioFrameHeader.h"

#include <chrono>
#include <cstddef>
#include <vector>

class bitrateLearner {
public:
    // A run of this many frames settles the bitrate.
    static constexpr unsigned framesWanted = 20;
    // Without such a run, the byte rate once this much time or audio has passed.
    static constexpr int maxSeconds = 5;
    static constexpr std::size_t maxBytes = 512 * 1024;

    using clock = std::chrono::steady_clock;

    // Keeps the bytes; true once the bitrate is settled. A run of frames whose bitrate their own format
    // does not allow (see audioFrameHeader::runFigures::plausible) settles nothing: the byte rate follows
    // as for audio without frames.
    bool take(const unsigned char *data, std::size_t length) { return take(data, length, clock::now()); }
    // The same with the time the bytes came.
    bool take(const unsigned char *data, std::size_t length, clock::time_point now);
    // kbit/s; 0 when nothing could be learnt.
    unsigned bitrateKbps() const { return m_kbps; }
    // Every byte taken, in order.
    const std::vector<unsigned char> &audio() const { return m_audio; }
    void releaseAudio() { std::vector<unsigned char>().swap(m_audio); }

private:
    std::vector<unsigned char> m_audio;
    audioFrameHeader::runFigures m_frames; // the walk over m_audio up to m_walked
    std::size_t m_walked = 0;
    clock::time_point m_firstAt;
    unsigned m_kbps = 0;
    bool m_settled = false;
};
