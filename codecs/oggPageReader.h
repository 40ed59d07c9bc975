// oggPageReader: reads the page structure of an Ogg byte stream as its bytes arrive, in pieces of any size:
// capture pattern, header type, granule position, serial, page segments, checksum. Lost sync is found again
// at the next "OggS". It never holds more than one page (and only a page its observer asks for whole); it
// knows nothing of codecs, chains or rings, and takes no lock: its owner serialises the calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class oggPageReader {
public:
    static constexpr size_t headerSize = 27; // fixed part, before the segment table
    static constexpr size_t maxPageSize = headerSize + 255 + 255 * 255; // 65307

    struct pageInfo {
        uint32_t start = 0; // stream position of its first byte (modulo 2^32)
        uint32_t size = 0;  // header, segment table and body
        unsigned char headerType = 0;
        int64_t granule = 0; // -1 where no packet ends on the page
        uint32_t serial = 0;
        uint32_t sequence = 0;

        bool beginsStream() const { return (headerType & 0x02) != 0; }
        bool endsStream() const { return (headerType & 0x04) != 0; }
        uint32_t end() const { return start + size; }
    };

    enum class fault {
        lostSync,    // bytes where a page should begin are not one; scanning for the next "OggS"
        badChecksum, // a whole page whose checksum does not match; it is not taken as a page
    };

    class observer {
    public:
        virtual ~observer() = default;
        // A page may begin at this position: the end of the page before it, or a capture pattern found.
        virtual void pageMayBegin(uint32_t at) = 0;
        // Its header and segment table are read: whether pageEnded is to get the page's bytes.
        virtual bool wantBytes(const pageInfo &page) = 0;
        // A whole page with a good checksum; bytes (page.size of them) only when wanted, else null, and
        // valid only during the call.
        virtual void pageEnded(const pageInfo &page, const unsigned char *bytes) = 0;
        virtual void faultFound(fault what, uint32_t at) = 0;
    };

    // The next byte fed has position at and is expected to begin a page.
    void restart(uint32_t at);
    void feed(const unsigned char *data, size_t length, observer &o);

    uint32_t position() const { return m_position; } // of the next byte to feed
    // Whether the reader is inside a page or at the start of one (not scanning for a capture pattern).
    bool inSync() const { return m_state != state::scanning; }
    // Where the page being read begins (position() between pages); meaningful only inSync().
    uint32_t pageStart() const { return m_pageStart; }

    // The Ogg checksum (CRC-32, polynomial 0x04C11DB7, no reflection, initial 0) continued over bytes.
    static uint32_t checksum(const unsigned char *bytes, size_t length, uint32_t crc = 0);

private:
    enum class state { header, body, scanning };

    void step(unsigned char byte, uint32_t at, observer &o);
    void headerComplete(observer &o);
    void pageComplete(observer &o);
    // The header bytes read so far were no page: scan them again from their second byte.
    void resync(observer &o);

    state m_state = state::header;
    uint32_t m_position = 0;
    uint32_t m_pageStart = 0;
    unsigned char m_head[headerSize + 255] = {};
    size_t m_headLength = 0;
    unsigned m_match = 0; // bytes of "OggS" matched while scanning
    pageInfo m_page;
    uint32_t m_bodyLeft = 0;
    uint32_t m_crc = 0;
    uint32_t m_expectedCrc = 0;
    bool m_keep = false;
    bool m_fromScan = false; // the page being read was found by scanning, not where one was expected
    std::vector<unsigned char> m_bytes; // the wanted page, at most maxPageSize
};
