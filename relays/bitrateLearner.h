// bitrateLearner: the bitrate of an upstream that names none, learnt from its first audio before its stream
// is made, so that the stream's figures, its ring size and where a new listener starts come out as for a
// named bitrate. MPEG audio and ADTS frames give it exactly (streams/audioFrameHeader); other audio its byte
// rate once it comes paced: servers send a new client a burst of what they hold (megabytes at times), which
// says nothing of the rate. Keeps the bytes for the stream, within a fixed bound. Private to one reader.
#pragma once

#include "streams/audioFrameHeader.h"

#include <chrono>
#include <cstddef>
#include <vector>

class bitrateLearner {
public:
    // A run of this many frames settles the bitrate.
    static constexpr unsigned framesWanted = 20;
    // Without such a run, the byte rate once two windows in a row (from the last bytes back) agree within
    // agreement, after a burst that is over: more came before the windows than their rate delivers in that
    // time and one window more. The bytes that came with the very first arrival never count. A burst,
    // however large and however slowly it comes, only makes the wait longer: what it holds is never divided
    // by the moments it took to arrive. Without a burst, the time bound decides.
    static constexpr double windowSeconds = 2;
    static constexpr double agreement = 1.25; // the higher rate over the lower
    // At the latest, the rate over the later half of what came or its last window, once this much time has
    // passed.
    static constexpr double maxSeconds = 12;
    // What is kept for the stream: the first bytes (an Ogg chain's header pages lead) and the latest; what a
    // long burst brings between them is dropped, for the stream's ring would overwrite it anyway. The kept
    // bytes stay below keptHead + 2 * keptTail and one read.
    static constexpr std::size_t keptHead = 256 * 1024;
    static constexpr std::size_t keptTail = 1024 * 1024;

    using clock = std::chrono::steady_clock;

    // Keeps the bytes; true once the bitrate is settled. A run of frames whose bitrate their own format
    // does not allow (see audioFrameHeader::runFigures::plausible) settles nothing: the byte rate follows
    // as for audio without frames.
    bool take(const unsigned char *data, std::size_t length) { return take(data, length, clock::now()); }
    // The same with the time the bytes came.
    bool take(const unsigned char *data, std::size_t length, clock::time_point now);
    // kbit/s; 0 when nothing could be learnt.
    unsigned bitrateKbps() const { return m_kbps; }
    // The bytes kept, in order: every byte taken, unless a burst was longer than the bound (see keptHead).
    const std::vector<unsigned char> &audio() const { return m_audio; }
    void releaseAudio() { std::vector<unsigned char>().swap(m_audio); }

private:
    // How much had come by a time (seconds since the first bytes). Arrivals closer together than
    // sampleSeconds share one sample, so the list stays short whatever the reads are like.
    struct sample {
        double seconds;
        std::size_t bytes;
    };
    static constexpr double sampleSeconds = 0.01;
    // The paced byte rate, per second; 0 while the windows do not agree, no burst is over before them, or
    // the time is too short.
    double agreedRate() const;
    // The rate over the later half of the time so far (at least maxSeconds / 2) or over the last window,
    // whichever is lower; without bytes in them, over all of it.
    double lateRate() const;
    // The rate from the last sample at or before the time up to the last; 0 without bytes in between.
    double rateSince(double seconds) const;
    // Drops what lies between the kept head and tail, once the tail is twice its bound: each byte is moved
    // at most once or twice, whatever the burst's size.
    void dropMiddle();
    // The last sample at or before the time, or null.
    const sample *sampleAtOrBefore(double seconds) const;

    std::vector<unsigned char> m_audio;
    audioFrameHeader::runFigures m_frames; // the walk over m_audio up to m_walked
    std::size_t m_walked = 0;
    std::size_t m_taken = 0; // bytes taken in all, dropped ones too
    clock::time_point m_firstAt;
    std::vector<sample> m_samples;
    unsigned m_kbps = 0;
    bool m_settled = false;
};
