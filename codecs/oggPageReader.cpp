// oggPageReader: the page reader's state machine and the Ogg checksum. Header bytes are taken one at a time
// (at most 282 a page), body bytes in runs; a header that turns out to be no page is scanned again from its
// second byte, so a capture pattern inside it is not missed.
#include "codecs/oggPageReader.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace {

constexpr unsigned char capture[4] = {'O', 'g', 'g', 'S'};

// Entry i is what the byte i leaves after eight shifts, highest bit first, so checksum can take a
// whole byte per step. For i = 1 the bit reaches the top after seven shifts and the eighth leaves
// 0x04C11DB7.
constexpr std::array<uint32_t, 256> makeTable() {
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t r = i << 24;
        for (int bit = 0; bit < 8; ++bit)
            r = (r & 0x80000000u) ? (r << 1) ^ 0x04C11DB7u : (r << 1);
        table[i] = r;
    }
    return table;
}
constexpr std::array<uint32_t, 256> crcTable = makeTable();

// Puts the value together byte by byte, so the host's byte order and the alignment of p do not
// matter. The casts come before the shifts because a promoted byte shifted by 24 could overflow a
// signed int.
uint32_t le32(const unsigned char *p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

} // namespace

// The result can be passed back in as crc, so a page may be summed in pieces: the header first,
// then each run of body bytes as it arrives.
uint32_t oggPageReader::checksum(const unsigned char *bytes, size_t length, uint32_t crc) {
    for (size_t i = 0; i < length; ++i)
        crc = (crc << 8) ^ crcTable[((crc >> 24) ^ bytes[i]) & 0xFF];
    return crc;
}

// Expects a page to start at offset at and drops anything half read. Since m_fromScan is false, a
// first byte that does not fit is reported as lost sync.
void oggPageReader::restart(uint32_t at) {
    m_state = state::header;
    m_position = at;
    m_pageStart = at;
    m_headLength = 0;
    m_match = 0;
    m_bodyLeft = 0;
    m_keep = false;
    m_fromScan = false;
    m_bytes.clear();
}

// Input may be cut anywhere: the state, the partial header and the running checksum carry over to
// the next call. The observer is called from inside this loop.
void oggPageReader::feed(const unsigned char *data, size_t length, observer &o) {
    size_t i = 0;
    while (i < length) {
        if (m_state == state::body) {
            // Limited to what is left of this page, so the bytes of the next one go through step.
            // m_bodyLeft is above zero here, which keeps the loop moving.
            const size_t n = std::min<size_t>(length - i, m_bodyLeft);
            m_crc = checksum(data + i, n, m_crc);
            if (m_keep)
                m_bytes.insert(m_bytes.end(), data + i, data + i + n);
            i += n;
            m_position += static_cast<uint32_t>(n);
            m_bodyLeft -= static_cast<uint32_t>(n);
            if (m_bodyLeft == 0)
                pageComplete(o);
            continue;
        }
        // step gets the offset of the byte itself, while m_position already points to the next
        // one.
        const uint32_t at = m_position++;
        step(data[i++], at, o);
    }
}

void oggPageReader::step(unsigned char byte, uint32_t at, observer &o) {
    if (m_state == state::scanning) {
        if (byte == capture[m_match]) {
            if (++m_match == sizeof capture) {
                m_match = 0;
                // at is the offset of the "S", three bytes after the "O".
                m_pageStart = at - 3;
                // Scanning stores no bytes, so the four matched ones are put back for the header
                // fields and the checksum.
                std::memcpy(m_head, capture, sizeof capture);
                m_headLength = sizeof capture;
                m_fromScan = true;
                m_state = state::header;
                o.pageMayBegin(m_pageStart);
            }
        } else {
            // Only the first letter of the pattern is an "O", so a failed match can live on only
            // as a new first letter. In "OgOggS" the second "O" sets the count to 1 and the
            // pattern is still found.
            m_match = byte == capture[0] ? 1 : 0;
        }
        return;
    }
    m_head[m_headLength++] = byte;
    // Compared byte by byte, so a wrong start shows at once. A header found by scanning already
    // has these four and goes on at the version byte.
    if (m_headLength <= sizeof capture) {
        if (byte != capture[m_headLength - 1])
            resync(o);
        return;
    }
    if (m_headLength == sizeof capture + 1) {
        if (byte != 0) // the only stream structure version there is
            resync(o);
        return;
    }
    // The last fixed byte holds the length of the segment table. The first test must come first,
    // because until that byte has arrived its slot may still hold one from an earlier header.
    if (m_headLength < headerSize || m_headLength < headerSize + m_head[headerSize - 1])
        return;
    headerComplete(o);
}

// If "OgO" arrives where a page was due at 100, the third byte fails, and "gO" is replayed from
// 101. The "O" at 102 counts as a first match, so "ggS" after it completes a page start at 102.
void oggPageReader::resync(observer &o) {
    // A header that came from a scan belongs to a loss already reported, so each loss is told once
    // however many false patterns follow.
    if (!m_fromScan)
        o.faultFound(fault::lostSync, m_pageStart);
    // Copied out first because step may write m_head during the replay. The count is zero when the
    // first byte failed, and that byte cannot be an "O".
    unsigned char replay[sizeof m_head];
    const size_t n = m_headLength - 1;
    std::memcpy(replay, m_head + 1, n);
    const uint32_t from = m_pageStart + 1;
    m_state = state::scanning;
    m_match = 0;
    m_headLength = 0;
    m_fromScan = false;
    for (size_t k = 0; k < n; ++k)
        step(replay[k], from + static_cast<uint32_t>(k), o);
}

void oggPageReader::headerComplete(observer &o) {
    const size_t segments = m_head[headerSize - 1];
    uint32_t body = 0;
    // The body length is the sum of the table: entries 255, 255 and 10 make 520. At most 255
    // entries of 255 give 65025, far within 32 bits.
    for (size_t s = 0; s < segments; ++s)
        body += m_head[headerSize + s];
    m_page.start = m_pageStart;
    m_page.size = static_cast<uint32_t>(m_headLength) + body;
    m_page.headerType = m_head[5];
    m_page.granule = static_cast<int64_t>(static_cast<uint64_t>(le32(m_head + 6)) |
                                          (static_cast<uint64_t>(le32(m_head + 10)) << 32));
    m_page.serial = le32(m_head + 14);
    m_page.sequence = le32(m_head + 18);
    m_expectedCrc = le32(m_head + 22);
    // The checksum is taken with its own field as zeros.
    static const unsigned char zeros[4] = {};
    // The checksum field is bytes 22 to 25, so the sum runs up to it, over four zeros, and on from
    // byte 26. feed continues it over the body.
    m_crc = checksum(m_head, 22);
    m_crc = checksum(zeros, sizeof zeros, m_crc);
    m_crc = checksum(m_head + 26, m_headLength - 26, m_crc);
    // Asked once the header fields are filled in but before the body arrives, so the body of an
    // unwanted page is summed without being copied.
    m_keep = o.wantBytes(m_page);
    if (m_keep)
        m_bytes.assign(m_head, m_head + m_headLength);
    m_bodyLeft = body;
    m_state = state::body;
    // feed completes a page only after taking body bytes, so a page without any must be finished
    // here.
    if (body == 0)
        pageComplete(o);
}

void oggPageReader::pageComplete(observer &o) {
    const pageInfo page = m_page;
    const bool good = m_crc == m_expectedCrc;
    // The reader is set up for the next header before the observer hears of this page.
    m_state = state::header;
    m_headLength = 0;
    m_fromScan = false;
    m_pageStart = page.end();
    // A page with a bad checksum is still stepped over by its stated size; scanning starts only if
    // no page begins after it.
    if (good)
        o.pageEnded(page, m_keep ? m_bytes.data() : nullptr);
    else
        o.faultFound(fault::badChecksum, page.start);
    m_keep = false;
    // Cleared only after pageEnded has returned, so the bytes handed to it are good for that call
    // alone.
    m_bytes.clear();
    o.pageMayBegin(m_pageStart);
}
