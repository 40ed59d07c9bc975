// audioFrameHeader: MPEG audio and ADTS header tables and the frame walk. No allocation, no state.
#include "streams/audioFrameHeader.h"

#include <algorithm>

namespace audioFrameHeader {

namespace {

// kbps by [version is MPEG-1][layer index 1..3][bitrate index]; index 0 (free) and 15 (bad) are 0.
const unsigned kMpeg1Rates[3][16] = {
    {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448, 0}, // layer I
    {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 0},    // layer II
    {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0},     // layer III
};
const unsigned kMpeg2Rates[3][16] = {
    {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256, 0}, // layer I
    {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0},      // layers II and III
    {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0},
};
const unsigned kMpegSampleRates[3] = {44100, 48000, 32000};
const unsigned kAdtsSampleRates[16] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050,
                                       16000, 12000, 11025, 8000,  7350,  0,     0,     0};

// The AAC decoder's input buffer: at most this many bits per channel in one frame of 1024 samples.
constexpr unsigned kAacBitsPerChannel = 6144;
// The lowest bitrate an AAC stream is taken to have.
constexpr unsigned kAacMinKbps = 8;

bool sameKind(const frameInfo &a, const frameInfo &b) {
    return a.sampleRate == b.sampleRate && a.samplesPerFrame == b.samplesPerFrame;
}

} // namespace

bool parseMpeg(const uint8_t *p, size_t n, frameInfo &out) {
    if (n < 4 || p[0] != 0xFF || (p[1] & 0xE0) != 0xE0)
        return false;
    const unsigned version = (p[1] >> 3) & 3; // 0: 2.5, 1: reserved, 2: 2, 3: 1
    const unsigned layerBits = (p[1] >> 1) & 3; // 1: III, 2: II, 3: I
    const unsigned rateIndex = (p[2] >> 4) & 15;
    const unsigned srIndex = (p[2] >> 2) & 3;
    const unsigned padding = (p[2] >> 1) & 1;
    if (version == 1 || layerBits == 0 || srIndex == 3)
        return false;
    const unsigned layer = 4 - layerBits; // 1..3
    const bool mpeg1 = version == 3;
    const unsigned kbps = mpeg1 ? kMpeg1Rates[layer - 1][rateIndex] : kMpeg2Rates[layer - 1][rateIndex];
    if (kbps == 0)
        return false;
    unsigned sampleRate = kMpegSampleRates[srIndex];
    if (version == 2)
        sampleRate /= 2;
    else if (version == 0)
        sampleRate /= 4;
    unsigned samples;
    size_t length;
    if (layer == 1) {
        samples = 384;
        length = (12 * kbps * 1000 / sampleRate + padding) * 4;
    } else {
        samples = (layer == 3 && !mpeg1) ? 576 : 1152;
        length = size_t(samples / 8) * kbps * 1000 / sampleRate + padding;
    }
    if (length < 4)
        return false;
    const unsigned *rates = mpeg1 ? kMpeg1Rates[layer - 1] : kMpeg2Rates[layer - 1];
    out.length = length;
    out.bitrateKbps = kbps;
    out.sampleRate = sampleRate;
    out.samplesPerFrame = samples;
    out.minKbps = rates[1];
    out.maxKbps = rates[14];
    return true;
}

bool parseAdts(const uint8_t *p, size_t n, frameInfo &out) {
    if (n < 7 || p[0] != 0xFF || (p[1] & 0xF6) != 0xF0) // sync, layer 0
        return false;
    const unsigned srIndex = (p[2] >> 2) & 15;
    const unsigned sampleRate = kAdtsSampleRates[srIndex];
    if (sampleRate == 0)
        return false;
    const size_t length = (size_t(p[3] & 3) << 11) | (size_t(p[4]) << 3) | (p[5] >> 5);
    const size_t headerLength = (p[1] & 1) ? 7 : 9;
    if (length <= headerLength)
        return false;
    const unsigned blocks = (p[6] & 3) + 1;
    // Configuration 0 names its channels in the stream itself, 7 is 7.1: the most the table knows, 8.
    const unsigned channelConfig = ((p[2] & 1u) << 2) | (p[3] >> 6);
    const unsigned channels = (channelConfig == 0 || channelConfig == 7) ? 8 : channelConfig;
    out.length = length;
    out.sampleRate = sampleRate;
    out.samplesPerFrame = 1024 * blocks;
    out.bitrateKbps = unsigned(double(length) * 8 * sampleRate / out.samplesPerFrame / 1000.0 + 0.5);
    out.minKbps = kAacMinKbps;
    out.maxKbps = unsigned(uint64_t(kAacBitsPerChannel) * channels * sampleRate / 1024 / 1000);
    return true;
}

bool parse(const uint8_t *p, size_t n, frameInfo &out) {
    // The two syncs differ in the layer bits: ADTS has layer 0, which MPEG audio never uses.
    return parseAdts(p, n, out) || parseMpeg(p, n, out);
}

namespace {

// Both parsers see at most this many bytes of a header.
constexpr size_t headerBytesRead = 7;

// The frame walk. With soFar it stops where bytes after n could change what it decides: a header, or the
// one after a frame, not yet whole.
runFigures walk(const uint8_t *p, size_t n, bool soFar) {
    runFigures figures;
    size_t at = 0;
    while (at + 4 <= n) {
        if (soFar && n - at < headerBytesRead)
            break;
        frameInfo frame;
        if (!parse(p + at, n - at, frame)) {
            ++at;
            continue;
        }
        if (soFar && frame.length + headerBytesRead > n - at)
            break;
        frameInfo next;
        // A frame counts only when a header of the same kind follows it: that confirms the sync.
        if (frame.length > n - at || !parse(p + at + frame.length, n - at - frame.length, next) ||
            !sameKind(frame, next)) {
            ++at;
            continue;
        }
        runFigures one;
        one.minKbps = frame.minKbps;
        one.maxKbps = frame.maxKbps;
        figures.add(one);
        figures.frames += 1;
        figures.bytes += frame.length;
        figures.seconds += double(frame.samplesPerFrame) / frame.sampleRate;
        at += frame.length;
    }
    figures.end = at;
    return figures;
}

} // namespace

runFigures measure(const uint8_t *p, size_t n) { return walk(p, n, false); }

runFigures measureSoFar(const uint8_t *p, size_t n) { return walk(p, n, true); }

void runFigures::add(const runFigures &more) {
    // Bounds of a run that counted nothing (0, 0) leave the others as they are.
    if (more.maxKbps != 0) {
        minKbps = maxKbps == 0 ? more.minKbps : std::min(minKbps, more.minKbps);
        maxKbps = std::max(maxKbps, more.maxKbps);
    }
    frames += more.frames;
    bytes += more.bytes;
    seconds += more.seconds;
}

} // namespace audioFrameHeader
