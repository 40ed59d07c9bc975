// oggChainHeaders: what a stream knows of the Ogg pages in its rings: where whole pages begin (in both rings)
// and the header pages of the current chain, which a player needs before any other page of it. It decides
// where a listener joining an Ogg stream starts. It owns no ring and takes no lock: its stream calls it
// under the stream's Ogg lock, from the writer (take, noteMessageStart, settle) and from listeners (join).
// Memory stays bounded: one page in the reader, at most maxHeaderBytes of header pages, and one entry per
// page still inside the ring.
#pragma once

#include "codecs/oggPageReader.h"
#include "foundation/uniString.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

class oggChainHeaders : private oggPageReader::observer {
public:
    // Header pages of a chain beyond this are not kept: such a chain plays as any other stream.
    static constexpr size_t maxHeaderBytes = 256 * 1024;
    // Logical streams a chain may carry before its headers count as too large.
    static constexpr size_t maxLogicalStreams = 64;
    // Pages indexed per ring at most (about): closer ones are left out but for the chain's own, so tiny
    // pages in a large ring cannot grow the index.
    static constexpr uint32_t indexedPagesPerRing = 4096;

    // A chain's header pages as raw bytes and as framed data messages; immutable once published.
    struct keptHeaders {
        std::vector<unsigned char> raw;
        std::vector<unsigned char> framed;
    };
    using headers_t = std::shared_ptr<const keptHeaders>;

    struct join_t {
        uint32_t position; // where the listener reads on in its ring
        headers_t headers; // sent before it; null for none
    };

    // A new source: the next byte taken (at v1 position at) begins a page. The chain and the pages already
    // in the rings stay; the source's first beginning-of-stream page replaces the chain.
    void restart(uint32_t at);
    // Not Ogg (any more): nothing known, and join answers as for any other format.
    void clear();

    // One write of source bytes whose first byte lands at v1 position at. cuts gets the offsets inside the
    // bytes (never 0) at which a page may begin, so the framed ring can start a message there. type and
    // maxPayload frame the header pages for framed listeners.
    void take(const unsigned char *data, size_t length, uint32_t at, unsigned short type, size_t maxPayload,
              std::vector<size_t> &cuts);
    // A framed message starts at v2 position v2 with the source byte at v1 position v1.
    void noteMessageStart(uint32_t v1, uint32_t v2);
    // After the bytes of the last take are in both rings: the pages that ended are recorded, and what has
    // left the rings (totals and sizes as they are now) is forgotten.
    void settle(uint32_t v1Total, uint32_t v1Size, uint32_t v2Total, uint32_t v2Size);

    // Where a reader whose ring start position is start goes: the first page boundary at or after it, with
    // the chain's header pages before it when it is not the chain's first page. A chain still collecting
    // its headers is joined at its first page; a chain too large, or data that never showed a page, at start
    // as for any other format.
    join_t joinV1(uint32_t start, uint32_t v1Total, uint32_t v1Size) const;
    join_t joinV2(uint32_t start, uint32_t v2Total, uint32_t v2Size) const;

    // The warning of the last take, once per kind and source; empty when there is none. The caller logs it
    // after it let go of its locks.
    uniString::utf8 takeWarning();

    // For tests.
    headers_t currentHeaders() const { return m_published; }
    size_t pagesKnown() const { return m_boundaries.size(); }

private:
    struct boundary {
        uint32_t v1;
        uint32_t v2;
        bool hasV2; // a framed message begins with the page's first byte
    };
    // One logical stream of the chain whose header pages are still being kept.
    struct logicalStream {
        uint32_t serial;
        bool done;
    };

    void pageMayBegin(uint32_t at) override;
    bool wantBytes(const oggPageReader::pageInfo &page) override;
    void pageEnded(const oggPageReader::pageInfo &page, const unsigned char *bytes) override;
    void faultFound(oggPageReader::fault what, uint32_t at) override;

    logicalStream *findStream(uint32_t serial);
    void newChain(uint32_t at);
    void keepPage(const oggPageReader::pageInfo &page, const unsigned char *bytes);
    void publish();
    void tooLarge();
    // The v2 position of the framed message that begins with v1, when one does.
    bool messageAt(uint32_t v1, uint32_t &v2) const;
    join_t join(bool v2, uint32_t start, uint32_t total, uint32_t size) const;

    oggPageReader m_reader;
    // Pending for the current take.
    std::vector<size_t> *m_cuts = nullptr;
    uint32_t m_takeAt = 0;
    size_t m_takeLength = 0;
    unsigned short m_type = 0;
    size_t m_maxPayload = 1;
    struct endedPage {
        uint32_t start;
        bool chainPage; // a page the chain's rules name (its first, a header, the first after them)
    };
    std::vector<endedPage> m_ended; // the pages that ended in the last take

    std::deque<boundary> m_boundaries;                    // oldest first, all inside the v1 ring
    std::deque<std::pair<uint32_t, uint32_t>> m_messages; // (v1, v2) of message starts a page may still need

    // The current chain.
    bool m_chainKnown = false;
    bool m_collectingBeginnings = false; // its pages so far are all beginning-of-stream pages
    bool m_chainComplete = false;
    bool m_chainTooLarge = false;
    uint32_t m_chainStart = 0; // v1 position of its first page
    uint32_t m_headersEnd = 0; // v1 position just after its last header page
    std::vector<logicalStream> m_streams;
    std::vector<unsigned char> m_kept; // its header pages so far
    std::vector<uint32_t> m_keptSizes; // the size of each
    headers_t m_published;             // once complete

    bool m_sawPage = false; // since the last restart
    bool m_warnedSync = false;
    bool m_warnedChecksum = false;
    bool m_warnedSize = false;
    uniString::utf8 m_warning;
};
