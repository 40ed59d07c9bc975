// The intro and backup file holders of a stream: loading a configured file, removing its tags, and framing
// it once for v2 listeners. Readers share the prepared buffers; nothing here reads outside the bytes held.
#include "streams/streamData.h"

#include "config/config.h"
#include "foundation/fileUtil.h"
#include "foundation/logSafeText.h"
#include "foundation/stringUtil.h"
#include "foundation/systemLogger.h"
#include "framing/framedMessage.h"
#include "streams/audioFrameHeader.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <sys/types.h>

using uniString::utf8;

namespace {

using bytes_t = std::vector<unsigned char>;

const streamData::specialFileData::buffer_t &emptyBuffer() {
    static const streamData::specialFileData::buffer_t empty = std::make_shared<const bytes_t>();
    return empty;
}

bool matchesAt(const bytes_t &b, size_t at, const char *text) {
    const size_t n = std::strlen(text);
    return at <= b.size() && n <= b.size() - at && std::memcmp(b.data() + at, text, n) == 0;
}

uint32_t readUint32LE(const unsigned char *p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// Closes the file on every way out of a load.
struct fileCloser {
    std::FILE *f;
    ~fileCloser() {
        if (f)
            std::fclose(f);
    }
};

} // namespace

streamData::specialFileData::specialFileData(const utf8 &kindName)
    : kind(kindName), fileData(emptyBuffer()), framedFileData(emptyBuffer()) {}

streamData::specialFileData::~specialFileData() {
    try {
        KTQ_namespace::mutexLocker guard(lock);
        fileData.reset();
        framedFileData.reset();
    } catch (...) {
        // A destructor must not throw; the members go with the object anyway.
    }
}

utf8 streamData::specialFileData::_expandSpecialFileName(const utf8 &name, int value) {
    const utf8::size_type at = name.find("%d");
    if (at == utf8::npos)
        return name;
    utf8 result = name.substr(0, at);
    result += stringUtil::tos(value);
    result += name.substr(at + 2);
    return result;
}

void streamData::specialFileData::_removeTags(bytes_t &b) {
    // ID3v2 at the front. The size bytes are taken whole, as the files in the wild were written.
    if (b.size() >= 10 && matchesAt(b, 0, "ID3")) { // the size needs bytes 6 to 9
        const uint64_t tagSize = (static_cast<uint64_t>(b[6]) << 21) | (static_cast<uint64_t>(b[7]) << 14) |
                                 (static_cast<uint64_t>(b[8]) << 7) | static_cast<uint64_t>(b[9]);
        const uint64_t drop = 10 + tagSize;
        if (drop <= b.size())
            b.erase(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(drop));
    }

    // ID3v1 at the end.
    if (b.size() > 128 && matchesAt(b, b.size() - 128, "TAG"))
        b.resize(b.size() - 128);

    // Lyrics3 v2 at the end: cut at the latest "LYRICSBEGIN" that starts at 11 or later.
    if (b.size() > 20 && matchesAt(b, b.size() - 9, "LYRICS200")) {
        static const size_t beginLength = std::strlen("LYRICSBEGIN");
        for (size_t q = b.size() - 9; q >= 11; --q) {
            if (q + beginLength <= b.size() && matchesAt(b, q, "LYRICSBEGIN")) {
                b.resize(q);
                break;
            }
        }
    }

    // APEv2: the first "APETAGEX" with a whole 32-byte header or footer; the tag is taken to end the data.
    // A later match would fit even less, so only the first one counts.
    if (b.size() > 32) {
        static const unsigned char preamble[] = {'A', 'P', 'E', 'T', 'A', 'G', 'E', 'X'};
        const auto it = std::search(b.begin(), b.end(), std::begin(preamble), std::end(preamble));
        const size_t at = static_cast<size_t>(it - b.begin());
        if (it != b.end() && b.size() - at >= 32) {
            const unsigned char *block = b.data() + at;
            uint64_t length = readUint32LE(block + 12);
            const uint32_t flags = readUint32LE(block + 20);
            const bool isHeader = (flags & (1u << 29)) != 0;
            const bool hasFooter = (flags & (1u << 30)) == 0;
            const bool hasHeader = (flags & (1u << 31)) != 0;
            if ((isHeader && hasFooter) || (!isHeader && hasHeader))
                length += 32;
            if (length <= b.size())
                b.resize(b.size() - static_cast<size_t>(length));
        }
    }
}

void streamData::specialFileData::_setData(const bytes_t &data, unsigned maxPayload, unsigned messageType) {
    if (data.empty()) {
        fileData = emptyBuffer();
        framedFileData = emptyBuffer();
        fileBitrate = 0;
        return;
    }
    // A limit outside 1..16377 would stall the loop or make a length field lie.
    const size_t limit = std::clamp<size_t>(maxPayload, 1, framedMessage::maxPayload);
    auto framed = std::make_shared<bytes_t>();
    framed->reserve(data.size() + (data.size() / limit + 1) * framedMessage::overhead);
    const unsigned short type = static_cast<unsigned short>(messageType);
    size_t offset = 0;
    while (offset < data.size()) {
        const size_t left =
            formMessageChunk(data.data() + offset, data.size() - offset, limit, type, *framed);
        offset = data.size() - left;
    }
    fileData = std::make_shared<const bytes_t>(data);
    framedFileData = std::move(framed);
    // Measured once here: a listener playing the file as backup paces it by this when its stream names no
    // bitrate.
    fileBitrate = audioFrameHeader::measure(data.data(), data.size()).bitrateKbps();
}

void streamData::specialFileData::setData(const bytes_t &data, unsigned maxPayload, unsigned messageType) {
    KTQ_namespace::mutexLocker guard(lock);
    _setData(data, maxPayload, messageType);
}

void streamData::specialFileData::loadFile(const utf8 &fileName, int bitrate, unsigned maxPayload,
                                           unsigned messageType, const utf8 &logPrefix) {
    KTQ_namespace::mutexLocker guard(lock);
    fileData = emptyBuffer();
    framedFileData = emptyBuffer();
    fileBitrate = 0;
    const uint64_t limit = globalConfig().maxSpecialFileSize();

    const utf8 name = _expandSpecialFileName(fileName, bitrate);
    if (name.empty())
        return;

    const utf8 shown = logSafeText(name); // a name from the file: no control bytes in the log line
    // Only a regular file, opened without waiting: a FIFO at the path must not hang a reload.
    fileCloser file{fileUtil::fopenRegularFile(name)};
    if (!file.f) {
        logError(logPrefix + "Could not open " + kind + " file " + shown);
        return;
    }
    if (fseeko(file.f, 0, SEEK_END) != 0) {
        logError(logPrefix + "Could not seek to end of " + kind + " file " + shown);
        return;
    }
    const off_t end = ftello(file.f);
    const int64_t size = end < 0 ? 0 : static_cast<int64_t>(end);
    if (size == 0 || static_cast<uint64_t>(size) > limit) {
        logError(logPrefix + kind + " " + shown + " has bad size (" + stringUtil::tos(size) + ").");
        return;
    }
    bytes_t bytes(static_cast<size_t>(size));
    if (fseeko(file.f, 0, SEEK_SET) != 0 ||
        std::fread(bytes.data(), 1, bytes.size(), file.f) != bytes.size()) {
        logError(logPrefix + " Error reading " + kind + " file " + shown);
        return;
    }

    _removeTags(bytes);
    logInfo(logPrefix + kind + " file " + shown + " loaded. " + stringUtil::tos(bytes.size()) + " bytes.");
    _setData(bytes, maxPayload, messageType);
    if (kind == "backup" && bitrate <= 0 && fileBitrate == 0)
        logWarning(logPrefix + kind + " file " + shown +
                   " has no MPEG or ADTS frames to measure; while the " +
                   "stream names no bitrate it plays at " + stringUtil::tos(fallbackBitrate) + " kbit/s.");
}

streamData::specialFileData::buffer_t streamData::specialFileData::getFileData() const {
    KTQ_namespace::mutexLocker guard(lock);
    return fileData;
}

streamData::specialFileData::buffer_t streamData::specialFileData::getFramedFileData() const {
    KTQ_namespace::mutexLocker guard(lock);
    return framedFileData;
}

void streamData::specialFileData::getData(buffer_t &raw, buffer_t &framed) const {
    KTQ_namespace::mutexLocker guard(lock);
    raw = fileData;
    framed = framedFileData;
}

unsigned streamData::specialFileData::getFileBitrate() const {
    KTQ_namespace::mutexLocker guard(lock);
    return fileBitrate;
}

unsigned streamData::specialFileData::playbackBitrate(int streamBitrate) const {
    if (streamBitrate > 0)
        return static_cast<unsigned>(streamBitrate);
    const unsigned own = getFileBitrate();
    return own != 0 ? own : fallbackBitrate;
}

bool streamData::specialFileData::hasData() const {
    KTQ_namespace::mutexLocker guard(lock);
    return !fileData->empty() && !framedFileData->empty();
}
