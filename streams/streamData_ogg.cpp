// streamData: the Ogg side of a stream. Decides at a source's first bytes whether its data is Ogg, runs the
// page reader over every write of such a stream (cutting the framed ring's messages where pages begin), and
// answers where a listener joins. Streams of any other format pass through here with one relaxed load.
#include "streams/streamData.h"

#include "foundation/systemLogger.h"
#include "framing/framedMessage.h"
#include "service/logPrefix.h"

#include <algorithm>
#include <cstring>

using uniString::utf8;

namespace {

constexpr unsigned char capturePattern[4] = {'O', 'g', 'g', 'S'};

// Whether bytes begin with the capture pattern (as far as they go).
bool beginsWithCapture(const unsigned char *bytes, size_t length) {
    return std::memcmp(bytes, capturePattern, std::min(length, sizeof capturePattern)) == 0;
}

} // namespace

bool streamData::isOggContentType(const utf8 &contentType) {
    // The media type without its parameters ("audio/ogg; codecs=opus"), in any letter case.
    std::string type = contentType.toStdString();
    type.resize(std::min(type.size(), type.find(';')));
    const auto blank = [](unsigned char c) { return c == ' ' || c == '\t'; };
    while (!type.empty() && blank(type.back()))
        type.pop_back();
    type.erase(0, std::min(type.size(), type.find_first_not_of(" \t")));
    std::transform(type.begin(), type.end(), type.begin(), [](unsigned char c) { return std::tolower(c); });
    return type == "application/ogg" || type == "audio/ogg" || type == "audio/opus" ||
           type == "audio/vorbis" || type == "video/ogg";
}

void streamData::_restartOggIntake() {
    const utf8 prefix = srcStreamAddrLogString(info.sourceAddress, info.sourcePort, streamID);
    KTQ_namespace::mutexLocker guard(oggLock);
    oggLogPrefix = prefix;
    oggPages.restart(v1Buffer.total.load(std::memory_order_acquire));
    oggMode.store(oggUndecided, std::memory_order_relaxed);
}

bool streamData::_writeOggSourceData(const unsigned char *bytes, size_t length, int packetType) {
    int maxPayloadSize = 0;
    int dataType = 0;
    utf8 contentType;
    {
        KTQ_namespace::mutexLocker guard(streamLock);
        maxPayloadSize = info.maxPayloadSize;
        dataType = info.dataType;
        if (oggMode.load(std::memory_order_relaxed) == oggUndecided)
            contentType = info.contentType;
    }
    // Framed input keeps its own message type and is never cut into larger messages than it came in.
    const unsigned short type = static_cast<unsigned short>(packetType >= 0 ? packetType : dataType);
    const size_t maxPayload =
        packetType >= 0 ? length
                        : static_cast<size_t>(std::clamp<long long>(
                              maxPayloadSize, 1, static_cast<long long>(framedMessage::maxPayload)));

    utf8 warning;
    utf8 prefix;
    {
        KTQ_namespace::mutexLocker guard(oggLock);
        int mode = oggMode.load(std::memory_order_relaxed);
        if (mode == oggUndecided) {
            mode = isOggContentType(contentType) || beginsWithCapture(bytes, length) ? oggYes : oggNo;
            if (mode == oggNo)
                oggPages.clear();
            oggMode.store(mode, std::memory_order_relaxed);
        }
        if (mode == oggNo)
            return false;

        const uint32_t at = v1Buffer.total.load(std::memory_order_acquire);
        oggPages.take(bytes, length, at, type, maxPayload, oggCuts);
        _writeV1Data(bytes, static_cast<int>(length));

        // The framed ring gets the same bytes, a message beginning wherever a page may begin.
        std::vector<unsigned char> pending;
        if (_takeV2PendingMetadata(pending))
            _writeToRingBuffer(pending.data(), pending.size(), v2BufferLock, v2Buffer, nullptr);
        size_t from = 0;
        for (size_t k = 0; k <= oggCuts.size(); ++k) {
            const size_t to = k < oggCuts.size() ? oggCuts[k] : length;
            // Only this writer moves the total, and it holds oggLock.
            oggPages.noteMessageStart(at + static_cast<uint32_t>(from),
                                      v2Buffer.total.load(std::memory_order_acquire));
            _writeV2Messages(bytes + from, to - from, maxPayload, type);
            from = to;
        }
        _wakeV2Readers();

        const uint32_t size = getBufferSize();
        oggPages.settle(v1Buffer.total.load(std::memory_order_acquire), size,
                        v2Buffer.total.load(std::memory_order_acquire), size);
        warning = oggPages.takeWarning();
        if (!warning.empty())
            prefix = oggLogPrefix;
    }
    if (!warning.empty())
        logWarning(prefix + warning);
    return true;
}

uint32_t streamData::joinV1(uint32_t position, oggHeaders_t &headers) {
    return _joinOggPages(false, position, headers);
}

uint32_t streamData::joinV2(uint32_t position, oggHeaders_t &headers) {
    return _joinOggPages(true, position, headers);
}

uint32_t streamData::_joinOggPages(bool framed, uint32_t position, oggHeaders_t &headers) {
    headers.reset();
    if (oggMode.load(std::memory_order_relaxed) == oggNo)
        return position;
    KTQ_namespace::mutexLocker guard(oggLock);
    const ringBuffer_t &ring = framed ? v2Buffer : v1Buffer;
    const uint32_t total = ring.total.load(std::memory_order_acquire);
    const oggChainHeaders::join_t j = framed ? oggPages.joinV2(position, total, getBufferSize())
                                             : oggPages.joinV1(position, total, getBufferSize());
    headers = j.headers;
    return j.position;
}
