// oggChainHeaders: the chain rules (which pages are header pages, when a chain begins and when its headers
// are complete), the page index of both rings and the join of a listener. Positions wrap modulo 2^32 and are
// compared by how far they lie behind a total, as everywhere in the rings.
#include "streams/oggChainHeaders.h"

#include "framing/framedMessage.h"

#include <algorithm>

using uniString::utf8;

namespace {

inline bool insideWindow(uint32_t position, uint32_t total, uint32_t size) {
    return static_cast<uint32_t>(total - position) <= size;
}

} // namespace

// ---- source bytes --------------------------------------------------------------------------------------

void oggChainHeaders::restart(uint32_t at) {
    m_reader.restart(at);
    m_messages.clear();
    m_ended.clear();
    m_collectingBeginnings = false;
    m_sawPage = false;
    m_warnedSync = false;
    m_warnedChecksum = false;
    m_warnedSize = false;
}

void oggChainHeaders::clear() {
    restart(0);
    m_boundaries.clear();
    m_chainKnown = false;
    m_chainComplete = false;
    m_chainTooLarge = false;
    m_streams.clear();
    m_kept.clear();
    m_keptSizes.clear();
    m_published.reset();
}

void oggChainHeaders::take(const unsigned char *data, size_t length, uint32_t at, unsigned short type,
                           size_t maxPayload, std::vector<size_t> &cuts) {
    cuts.clear();
    if (m_reader.position() != at)
        m_reader.restart(at); // bytes went by unread: the next one is taken as a page start
    m_cuts = &cuts;
    m_takeAt = at;
    m_takeLength = length;
    m_type = type;
    m_maxPayload = std::clamp<size_t>(maxPayload, 1, framedMessage::maxPayload);
    m_reader.feed(data, length, *this);
    m_cuts = nullptr;
}

void oggChainHeaders::noteMessageStart(uint32_t v1, uint32_t v2) { m_messages.emplace_back(v1, v2); }

void oggChainHeaders::settle(uint32_t v1Total, uint32_t v1Size, uint32_t v2Total, uint32_t v2Size) {
    const uint32_t spacing = v1Size / indexedPagesPerRing;
    for (const endedPage &e : m_ended) {
        const uint32_t start = e.start;
        if (!e.chainPage && !m_boundaries.empty() &&
            static_cast<uint32_t>(start - m_boundaries.back().v1) < spacing)
            continue;
        boundary b{start, 0, false};
        b.hasV2 = messageAt(start, b.v2) && insideWindow(b.v2, v2Total, v2Size);
        m_boundaries.push_back(b);
    }
    m_ended.clear();
    while (!m_boundaries.empty() && !insideWindow(m_boundaries.front().v1, v1Total, v1Size))
        m_boundaries.pop_front();
    // Only a page still being read can need a message start, and it began no earlier than its first byte
    // (or the partial capture pattern a scan holds).
    const uint32_t now = m_reader.position();
    const uint32_t open = m_reader.inSync() ? m_reader.pageStart() : now - 3;
    while (!m_messages.empty() &&
           static_cast<uint32_t>(now - m_messages.front().first) > static_cast<uint32_t>(now - open))
        m_messages.pop_front();
}

utf8 oggChainHeaders::takeWarning() {
    utf8 out;
    out.swap(m_warning);
    return out;
}

// ---- reader events -------------------------------------------------------------------------------------

void oggChainHeaders::pageMayBegin(uint32_t at) {
    if (!m_cuts)
        return;
    const size_t offset = static_cast<uint32_t>(at - m_takeAt);
    if (offset == 0 || offset >= m_takeLength || (!m_cuts->empty() && offset <= m_cuts->back()))
        return;
    m_cuts->push_back(offset);
}

bool oggChainHeaders::wantBytes(const oggPageReader::pageInfo &page) {
    if (page.beginsStream())
        return true; // it begins a chain or joins the one beginning
    if (!m_chainKnown || m_chainComplete || m_chainTooLarge || page.granule > 0)
        return false;
    const logicalStream *s = findStream(page.serial);
    return s && !s->done;
}

void oggChainHeaders::pageEnded(const oggPageReader::pageInfo &page, const unsigned char *bytes) {
    m_sawPage = true;
    // The first page after the chain's header pages is where a listener given them goes on.
    const bool afterHeaders = m_chainKnown && page.start == m_headersEnd;
    m_ended.push_back({page.start, page.beginsStream() || bytes || afterHeaders});
    if (page.beginsStream()) {
        // The beginning-of-stream pages of a chain come first, one per logical stream; one after any other
        // page begins the next chain.
        if (!m_collectingBeginnings)
            newChain(page.start);
        if (m_chainTooLarge)
            return;
        if (m_streams.size() >= maxLogicalStreams) {
            tooLarge();
            return;
        }
        if (!findStream(page.serial))
            m_streams.push_back({page.serial, page.endsStream()});
        keepPage(page, bytes);
        return;
    }
    m_collectingBeginnings = false;
    if (!m_chainKnown || m_chainComplete || m_chainTooLarge)
        return;
    logicalStream *s = findStream(page.serial);
    if (!s || s->done)
        return;
    // Header pages carry granule position 0, or -1 where no packet ends on them; the first page with a
    // positive one is the stream's first data page. A stream that ends among its headers (a skeleton
    // track) is complete with its last page.
    if (page.granule > 0) {
        s->done = true;
    } else {
        keepPage(page, bytes);
        if (m_chainTooLarge)
            return;
        s->done = page.endsStream();
    }
    if (std::all_of(m_streams.begin(), m_streams.end(), [](const logicalStream &l) { return l.done; }))
        publish();
}

void oggChainHeaders::faultFound(oggPageReader::fault what, uint32_t) {
    if (what == oggPageReader::fault::badChecksum) {
        if (!m_warnedChecksum) {
            m_warnedChecksum = true;
            m_warning = "Ogg page with a wrong checksum skipped, reading on at the next page";
        }
        return;
    }
    if (!m_warnedSync) {
        m_warnedSync = true;
        m_warning = m_sawPage ? "Ogg page sync lost, reading on at the next page"
                              : "Stream data does not begin with an Ogg page, reading on at the next page";
    }
}

// ---- the chain -----------------------------------------------------------------------------------------

oggChainHeaders::logicalStream *oggChainHeaders::findStream(uint32_t serial) {
    for (logicalStream &s : m_streams)
        if (s.serial == serial)
            return &s;
    return nullptr;
}

void oggChainHeaders::newChain(uint32_t at) {
    m_chainKnown = true;
    m_collectingBeginnings = true;
    m_chainComplete = false;
    m_chainTooLarge = false;
    m_chainStart = at;
    m_headersEnd = at;
    m_streams.clear();
    m_kept.clear();
    m_keptSizes.clear();
    m_published.reset(); // listeners that hold them keep their copy
}

void oggChainHeaders::keepPage(const oggPageReader::pageInfo &page, const unsigned char *bytes) {
    if (!bytes)
        return;
    if (m_kept.size() + page.size > maxHeaderBytes) {
        tooLarge();
        return;
    }
    m_kept.insert(m_kept.end(), bytes, bytes + page.size);
    m_keptSizes.push_back(page.size);
    m_headersEnd = page.end();
}

void oggChainHeaders::tooLarge() {
    m_chainTooLarge = true;
    m_streams.clear();
    std::vector<unsigned char>().swap(m_kept);
    m_keptSizes.clear();
    m_published.reset();
    if (!m_warnedSize) {
        m_warnedSize = true;
        m_warning =
            "Ogg header pages of this chain are larger than 262144 bytes; listeners who join it later "
            "get its pages without them";
    }
}

void oggChainHeaders::publish() {
    m_chainComplete = true;
    auto headers = std::make_shared<keptHeaders>();
    headers->raw.swap(m_kept);
    // One data message per page at most its maximum payload, so a framed player meets the pages whole.
    size_t at = 0;
    for (uint32_t size : m_keptSizes) {
        size_t left = size;
        while (left > 0) {
            const unsigned char *from = headers->raw.data() + at + (size - left);
            left = formMessageChunk(from, left, m_maxPayload, m_type, headers->framed);
        }
        at += size;
    }
    m_keptSizes.clear();
    m_published = std::move(headers);
}

// ---- joining -------------------------------------------------------------------------------------------

bool oggChainHeaders::messageAt(uint32_t v1, uint32_t &v2) const {
    for (const auto &m : m_messages) {
        if (m.first == v1) {
            v2 = m.second;
            return true;
        }
    }
    return false;
}

oggChainHeaders::join_t oggChainHeaders::joinV1(uint32_t start, uint32_t v1Total, uint32_t v1Size) const {
    return join(false, start, v1Total, v1Size);
}

oggChainHeaders::join_t oggChainHeaders::joinV2(uint32_t start, uint32_t v2Total, uint32_t v2Size) const {
    return join(true, start, v2Total, v2Size);
}

oggChainHeaders::join_t oggChainHeaders::join(bool v2, uint32_t start, uint32_t total, uint32_t size) const {
    if (m_chainKnown && m_chainTooLarge)
        return {start, nullptr};
    const auto pos = [v2](const boundary &e) { return v2 ? e.v2 : e.v1; };
    const auto usable = [&](const boundary &e) {
        return (!v2 || e.hasV2) && insideWindow(pos(e), total, size);
    };
    const auto behind = [total](uint32_t p) { return static_cast<uint32_t>(total - p); };

    // The first whole page at or after start: one that ended, else the one being read.
    const boundary *first = nullptr;
    for (const boundary &e : m_boundaries) {
        if (usable(e) && behind(pos(e)) <= behind(start)) {
            first = &e;
            break;
        }
    }
    boundary reading{};
    if (!first) {
        // No page to be found: as any other stream. Nor is there one before a new source's first page,
        // unless a chain is known: its listeners coming back go on where that source's first page begins.
        if (!m_reader.inSync() || (!m_sawPage && !m_chainKnown))
            return {start, nullptr};
        reading.v1 = reading.v2 = m_reader.pageStart();
        if (v2 && !messageAt(reading.v1, reading.v2))
            return {start, nullptr};
        if (behind(pos(reading)) > behind(start))
            return {start, nullptr};
        first = &reading;
    }
    if (!m_chainKnown)
        return {pos(*first), nullptr};

    // Against the chain, by source byte.
    const uint32_t now = m_reader.position();
    const auto before = [now](uint32_t a, uint32_t b) {
        return static_cast<uint32_t>(now - a) > static_cast<uint32_t>(now - b);
    };
    const auto chainStartHere = [&](uint32_t &out) {
        for (const boundary &e : m_boundaries) {
            if (e.v1 == m_chainStart) {
                if (!usable(e))
                    return false;
                out = pos(e);
                return true;
            }
        }
        return false;
    };
    uint32_t at = 0;
    if (first->v1 == m_chainStart)
        return {pos(*first), nullptr};
    // Before the chain (in the one it replaced), or inside its header pages: from its first page, which
    // brings its headers itself.
    if (before(first->v1, m_chainStart) || !m_chainComplete || before(first->v1, m_headersEnd)) {
        if (chainStartHere(at))
            return {at, nullptr};
        if (!m_chainComplete || before(first->v1, m_chainStart))
            return {pos(*first), nullptr};
        // Its first page has left the ring: the kept headers, then its first page after them.
        for (const boundary &e : m_boundaries)
            if (usable(e) && !before(e.v1, m_headersEnd))
                return {pos(e), m_published};
        return {start, nullptr};
    }
    return {pos(*first), m_published};
}
