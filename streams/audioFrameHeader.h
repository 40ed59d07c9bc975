// audioFrameHeader: reading MPEG audio (layers I-III, MPEG-1/2/2.5) and ADTS (AAC) frame headers, and the
// bitrate a run of such frames carries. Used where a stream or file names no bitrate of its own; it reads
// only the bytes it is given and keeps no state.
#pragma once

#include <cstddef>
#include <cstdint>

namespace audioFrameHeader {

struct frameInfo {
    size_t length = 0;           // bytes in the whole frame, header included
    unsigned bitrateKbps = 0;    // the frame's own bitrate (for ADTS: its length over its duration)
    unsigned sampleRate = 0;     // Hz
    unsigned samplesPerFrame = 0;
    // The bitrates the format allows for such a frame (kbit/s): its layer's table for MPEG audio; for ADTS
    // 8 up to the AAC decoder's input limit of 6144 bits per channel per 1024 samples at its sample rate.
    unsigned minKbps = 0;
    unsigned maxKbps = 0;
};

// An MPEG audio frame header at p (4 bytes needed); false when the bytes are not one (free format too).
bool parseMpeg(const uint8_t *p, size_t n, frameInfo &out);
// An ADTS header at p (7 bytes needed); false when the bytes are not one.
bool parseAdts(const uint8_t *p, size_t n, frameInfo &out);
// Either kind.
bool parse(const uint8_t *p, size_t n, frameInfo &out);

struct runFigures {
    unsigned frames = 0;         // frames counted, each confirmed by the header that follows it
    uint64_t bytes = 0;          // their bytes
    double seconds = 0.0;        // their play time
    size_t end = 0;              // measureSoFar: where a walk over the bytes that follow goes on
    unsigned minKbps = 0;        // the lowest and highest bitrate the counted frames' formats allow
    unsigned maxKbps = 0;
    unsigned bitrateKbps() const { return seconds > 0.0 ? unsigned(bytes * 8 / seconds / 1000.0 + 0.5) : 0; }
    // The run's bitrate is one its frames' formats allow (never 0): a run of frames too small or too large
    // for their own tables is junk that happens to look like headers.
    bool plausible() const {
        const unsigned kbps = bitrateKbps();
        return frames > 0 && kbps != 0 && kbps >= minKbps && kbps <= maxKbps;
    }
    // Adds the frames, bytes and seconds of a walk over later bytes.
    void add(const runFigures &more);
};

// Walks p..p+n from the first place where two headers of one kind follow each other, adding each frame
// whose successor is also a header (a frame cut off at the end is left out). Junk before the first frame
// and tags are skipped; after a frame that breaks the chain the walk looks for a new run.
runFigures measure(const uint8_t *p, size_t n);
// The same walk over audio still arriving: it stops where bytes not yet come could change the outcome (a
// header, or the one after a frame, not yet whole) and sets `end` there. A walk from p + end over the bytes
// that follow, added, counts as one over them all would, so no byte is walked twice.
runFigures measureSoFar(const uint8_t *p, size_t n);

} // namespace audioFrameHeader
