// The two rings of a stream: sizing, the writers that sources call, the start position of a new reader,
// the span copy every reader uses, and the waiting sets and watchers that wake listeners. All ring
// arithmetic is 32-bit and wraps; no system call and no waiting-set lock is taken while a ring lock is held
// by a writer. Writers serialise on the ring lock; readers copy without it and check afterwards that what
// they copied was not overwritten (the ring's bytes are moved with relaxed atomics, so this is no race).
#include "streams/streamData.h"

#include "config/config.h"
#include "foundation/stringUtil.h"
#include "foundation/systemLogger.h"
#include "framing/framedMessage.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>

using uniString::utf8;

namespace {

// Largest power of two that fits in 32 bits.
constexpr uint32_t maxRingSize = 0x80000000u;
// One framed message at most: header, 16377 payload bytes, trailer.
constexpr size_t v2FrameBufferSize = 16384;

// A position lies in the window [total - size, total] when it is at most size behind total.
inline bool insideWindow(uint32_t position, uint32_t total, uint32_t size) {
    return static_cast<uint32_t>(total - position) <= size;
}

// Byte moves into and out of a ring that readers copy while the writer may write: every access is a relaxed
// atomic, word-sized where the ring side is aligned, so the compiler emits plain moves.
void storeToRing(unsigned char *ring, const unsigned char *from, size_t n) {
    for (; n > 0 && (reinterpret_cast<uintptr_t>(ring) & 7u) != 0; --n)
        __atomic_store_n(ring++, *from++, __ATOMIC_RELAXED);
    for (; n >= 8; n -= 8, ring += 8, from += 8) {
        uint64_t word;
        std::memcpy(&word, from, 8);
        __atomic_store_n(reinterpret_cast<uint64_t *>(ring), word, __ATOMIC_RELAXED);
    }
    for (; n > 0; --n)
        __atomic_store_n(ring++, *from++, __ATOMIC_RELAXED);
}

void loadFromRing(unsigned char *to, const unsigned char *ring, size_t n) {
    for (; n > 0 && (reinterpret_cast<uintptr_t>(ring) & 7u) != 0; --n)
        *to++ = __atomic_load_n(ring++, __ATOMIC_RELAXED);
    for (; n >= 8; n -= 8, ring += 8, to += 8) {
        const uint64_t word = __atomic_load_n(reinterpret_cast<const uint64_t *>(ring), __ATOMIC_RELAXED);
        std::memcpy(to, &word, 8);
    }
    for (; n > 0; --n)
        *to++ = __atomic_load_n(ring++, __ATOMIC_RELAXED);
}

// The asked size whose raise to the floor was logged last, per stream ID. Kept beyond a stream's life: a
// stream is built anew at every source that connects (a relay that reconnects every few seconds), and the
// raise is said again only when the options ask for another size.
bool firstRaiseOf(unsigned long sid, uint32_t asked) {
    static KTQ_namespace::mutex lock;
    static std::map<unsigned long, uint32_t> noted;
    KTQ_namespace::mutexLocker guard(lock);
    uint32_t &last = noted[sid];
    if (last == asked)
        return false;
    last = asked;
    return true;
}

} // namespace

// ---- set-up ------------------------------------------------------------------------------------------

uint32_t streamData::_ringSizeFor(int bitrate, const utf8 &logPrefix, uint32_t *asked) {
    config &cfg = globalConfig();
    const bool debug = cfg.streamDataDebug();

    uint32_t size = cfg.fixedBufferSize();
    // Only 1 (the default) asks for a size from time; every other type is fixed.
    if (cfg.bufferType() == 1 && bitrate != 0) {
        if (debug)
            logDebug(logPrefix + "Calculating buffer size from time");
        double bytes = cfg.adaptiveBufferSize() * static_cast<double>(bitrate) * 1024.0 * 0.125;
        if (!(bytes > 0.0)) // also NaN
            bytes = 0.0;
        else if (bytes > 4294967295.0)
            bytes = 4294967295.0;
        size = static_cast<uint32_t>(bytes);
    }
    size = std::min(size, cfg.bufferHardLimit());
    if (debug)
        logDebug(logPrefix + "Requested fixed size of " + stringUtil::tos(size));

    if (size > maxRingSize) {
        logWarning(logPrefix + "Requested buffer size of " + stringUtil::tos(size) + " is above " +
                   stringUtil::tos(maxRingSize) + ", using " + stringUtil::tos(maxRingSize));
        size = maxRingSize;
    }
    uint32_t ringSize = 2;
    while (ringSize < size)
        ringSize <<= 1;
    if (asked)
        *asked = ringSize;
    ringSize = std::max(ringSize, ringFloor);
    if (debug)
        logDebug(logPrefix + "Using fixed buffer size of " + stringUtil::tos(ringSize));
    return ringSize;
}

void streamData::_setupBuffers(const utf8 &logPrefix) {
    int bitrate = 0;
    int maxPayloadSize = 0;
    int dataType = 0;
    unsigned long sid = 0;
    {
        KTQ_namespace::mutexLocker guard(streamLock);
        bitrate = info.bitrate;
        maxPayloadSize = info.maxPayloadSize;
        dataType = info.dataType;
        sid = streamID;
    }
    config &cfg = globalConfig();
    introFile.loadFile(cfg.effective_stream_introFile(sid), bitrate, static_cast<unsigned>(maxPayloadSize),
                       static_cast<unsigned>(dataType), logPrefix);
    backupFile.loadFile(cfg.effective_stream_backupFile(sid), bitrate, static_cast<unsigned>(maxPayloadSize),
                        static_cast<unsigned>(dataType), logPrefix);

    uint32_t asked = 0;
    const uint32_t size = _ringSizeFor(bitrate, logPrefix, &asked);
    // Said once for the stream ID, not at every source that connects.
    if (asked < size && firstRaiseOf(sid, asked))
        logInfo(logPrefix + "Requested buffer size of " + stringUtil::tos(asked) + " is below " +
                stringUtil::tos(size) + ", using " + stringUtil::tos(size));
    // A ring of the same size is cleared in place; another is allocated outside the locks and swapped in,
    // the old one kept for readers that may still be copying out of it.
    const auto install = [size](KTQ_namespace::mutex &lock, ringBuffer_t &ring,
                                std::deque<uint32_t> &positions) {
        std::unique_ptr<unsigned char[]> fresh;
        std::unique_ptr<const ringView_t> view;
        {
            KTQ_namespace::mutexLocker guard(lock);
            if (!(ring.data && ring.size == size)) {
                // Zeroed, so no stale heap bytes can ever reach a listener.
                fresh = std::make_unique<unsigned char[]>(size);
                view.reset(new ringView_t{fresh.get(), size, size - 1});
            }
        }
        KTQ_namespace::mutexLocker guard(lock);
        ring.total.store(0, std::memory_order_release);
        ring.writeEnd.store(0, std::memory_order_release);
        positions.clear();
        if (!fresh) {
            static const unsigned char zeros[4096] = {};
            for (uint32_t at = 0; at < size; at += sizeof zeros)
                storeToRing(ring.data.get() + at, zeros, std::min<size_t>(sizeof zeros, size - at));
            return;
        }
        if (ring.data)
            ring.retiredData.push_back(std::move(ring.data));
        ring.data = std::move(fresh);
        ring.mask = size - 1;
        ring.size = size;
        ring.views.push_back(std::move(view));
        ring.view.store(ring.views.back().get(), std::memory_order_release);
    };
    install(v1BufferLock, v1Buffer, v1WritePositions);
    install(v2BufferLock, v2Buffer, v2WritePositions);
    // Readers still on a ring that started again must find out now, not when their own wait ends.
    _wakeV1Readers(true);
    _wakeV2Readers(true);
}

// ---- writing -----------------------------------------------------------------------------------------

void streamData::_writeToRingBuffer(const unsigned char *data, size_t length, KTQ_namespace::mutex &ringLock,
                                    ringBuffer_t &ring, std::deque<uint32_t> *positions) {
    KTQ_namespace::mutexLocker guard(ringLock);
    if (!ring.data || ring.size == 0)
        return; // not set up: nothing can hold the bytes
    if (positions) {
        const uint32_t t = ring.total.load(std::memory_order_relaxed);
        positions->push_back(t);
        while (!insideWindow(positions->front(), t, ring.size))
            positions->pop_front(); // stops at the latest entry, which is t itself
    }
    // Only the last size bytes of a longer write survive; the counter still counts them all.
    uint32_t total = ring.total.load(std::memory_order_relaxed);
    if (length > ring.size) {
        const size_t skipped = length - ring.size;
        total += static_cast<uint32_t>(skipped);
        ring.writeEnd.store(total, std::memory_order_relaxed);
        ring.total.store(total, std::memory_order_release);
        data += skipped;
        length = ring.size;
    }
    while (length > 0) {
        const uint32_t pos = total & ring.mask;
        const size_t chunk = std::min<size_t>(length, ring.size - pos);
        const uint32_t next = total + static_cast<uint32_t>(chunk);
        // Announced before the bytes land, published after: see _copySpan.
        ring.writeEnd.store(next, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_release);
        storeToRing(ring.data.get() + pos, data, chunk);
        ring.total.store(next, std::memory_order_release);
        total = next;
        data += chunk;
        length -= chunk;
    }
}

bool streamData::_takeV2PendingMetadata(std::vector<unsigned char> &out) {
    out.clear();
    KTQ_namespace::mutexLocker guard(v2MetadataLock);
    out.swap(v2PendingMetadata);
    return !out.empty();
}

void streamData::_writeV1Data(const void *data, int length) {
    if (length <= 0 || !data)
        return;
    _writeToRingBuffer(static_cast<const unsigned char *>(data), static_cast<size_t>(length), v1BufferLock,
                       v1Buffer, &v1WritePositions);
    _wakeV1Readers();
}

void streamData::_writeV1PacketPayload(const std::vector<unsigned char> &packet) {
    if (packet.size() < framedMessage::headerSize)
        return;
    const size_t length = (static_cast<size_t>(packet[4]) << 8) | packet[5];
    // The length field must describe bytes the packet really holds, trailer included.
    if (length == 0 || framedMessage::overhead + length > packet.size())
        return;
    _writeToRingBuffer(packet.data() + framedMessage::headerSize, length, v1BufferLock, v1Buffer,
                       &v1WritePositions);
    _wakeV1Readers();
}

void streamData::_writeV2Packet(const std::vector<unsigned char> &packet) {
    if (packet.empty())
        return;
    std::vector<unsigned char> pending;
    if (_takeV2PendingMetadata(pending))
        _writeToRingBuffer(pending.data(), pending.size(), v2BufferLock, v2Buffer, nullptr);
    _writeToRingBuffer(packet.data(), packet.size(), v2BufferLock, v2Buffer, &v2WritePositions);
    _wakeV2Readers();
}

void streamData::_writeV2Messages(const unsigned char *bytes, size_t length, size_t maxPayload,
                                  unsigned short type) {
    unsigned char frame[v2FrameBufferSize];
    while (length > 0) {
        const size_t after = formMessageChunkToBuffer(bytes, length, maxPayload, type, frame, sizeof frame);
        const size_t carried = length - after;
        if (carried == 0)
            break; // cannot happen with a limit of 1..16377; never spin
        _writeToRingBuffer(frame, carried + framedMessage::overhead, v2BufferLock, v2Buffer,
                           &v2WritePositions);
        bytes += carried;
        length = after;
    }
}

void streamData::_writeV2Data(const void *data, int length) {
    std::vector<unsigned char> pending;
    const bool hadPending = _takeV2PendingMetadata(pending);
    if (hadPending)
        _writeToRingBuffer(pending.data(), pending.size(), v2BufferLock, v2Buffer, nullptr);

    if (length > 0 && data) {
        int maxPayloadSize = 0;
        int dataType = 0;
        {
            KTQ_namespace::mutexLocker guard(streamLock);
            maxPayloadSize = info.maxPayloadSize;
            dataType = info.dataType;
        }
        // A limit outside 1..16377 would stall the loop or make a length field lie.
        const size_t maxPayload = static_cast<size_t>(
            std::clamp<long long>(maxPayloadSize, 1, static_cast<long long>(framedMessage::maxPayload)));
        _writeV2Messages(static_cast<const unsigned char *>(data), static_cast<size_t>(length), maxPayload,
                         static_cast<unsigned short>(dataType));
    }
    if (length > 0 || hadPending)
        _wakeV2Readers();
}

void streamData::writeV1SourceData(const void *data, int length) {
    // Every other format takes the first branch alone: one relaxed load more per write.
    if (oggMode.load(std::memory_order_relaxed) == oggNo || length <= 0 || !data ||
        !_writeOggSourceData(static_cast<const unsigned char *>(data), static_cast<size_t>(length), -1)) {
        _writeV1Data(data, length);
        _writeV2Data(data, length);
    }
    reportToDirectory();
}

void streamData::writeV2SourceData(const std::vector<unsigned char> &packet) {
    bool written = false;
    if (oggMode.load(std::memory_order_relaxed) != oggNo && packet.size() >= framedMessage::headerSize) {
        const size_t length = (static_cast<size_t>(packet[4]) << 8) | packet[5];
        const int type = (static_cast<int>(packet[2]) << 8) | packet[3];
        if (length != 0 && framedMessage::overhead + length <= packet.size())
            written = _writeOggSourceData(packet.data() + framedMessage::headerSize, length, type);
    }
    if (!written) {
        _writeV1PacketPayload(packet);
        _writeV2Packet(packet);
    }
    reportToDirectory();
}

void streamData::writeV2PassThroughPacket(const std::vector<unsigned char> &packet) {
    _writeV2Packet(packet);
}

// ---- reading -----------------------------------------------------------------------------------------

uint32_t streamData::_getStartPositionLocked(const ringBuffer_t &ring,
                                             const std::deque<uint32_t> &positions) {
    const uint32_t n = static_cast<uint32_t>(positions.size());
    if (n == 0)
        return 0;
    const uint32_t newest = positions.back();
    const uint32_t span = newest - positions.front();
    if (span == 0)
        return newest;
    // How many recorded writes make up about a quarter ring, from their average distance. The product
    // wraps like every other ring figure.
    uint32_t k = ((n + 1) * (ring.size >> 2)) / span;
    k = std::min(k, n);
    if (k == 0)
        return newest;
    return positions[n - k];
}

uint32_t streamData::_getStartPosition(const ringBuffer_t &ring, const std::deque<uint32_t> &positions,
                                       KTQ_namespace::mutex &ringLock) {
    KTQ_namespace::mutexLocker guard(ringLock);
    return _getStartPositionLocked(ring, positions);
}

uint32_t streamData::getV1StartPosition() {
    return _getStartPosition(v1Buffer, v1WritePositions, v1BufferLock);
}

uint32_t streamData::getV2StartPosition() {
    return _getStartPosition(v2Buffer, v2WritePositions, v2BufferLock);
}

size_t streamData::_copySpan(uint32_t &position, size_t limit, std::vector<unsigned char> &out, bool &overrun,
                             KTQ_namespace::mutex &ringLock, const ringBuffer_t &ring,
                             const std::deque<uint32_t> &positions) {
    overrun = false;
    const ringView_t *view = ring.view.load(std::memory_order_acquire);
    if (!view)
        return 0;
    const size_t before = out.size();
    // The common pass: no lock. The span lies inside the window at the published total; once copied, the
    // announced end of any write since tells whether the writer reached into it. A ring swapped meanwhile
    // restarts its counters, which the same check catches.
    uint32_t available = ring.total.load(std::memory_order_acquire) - position;
    if (available <= view->size) {
        const uint32_t index = position & view->mask;
        const size_t span = std::min<size_t>({available, view->size - index, limit});
        if (span == 0)
            return 0;
        out.resize(before + span);
        loadFromRing(out.data() + before, view->bytes + index, span);
        std::atomic_thread_fence(std::memory_order_acquire);
        if (ring.view.load(std::memory_order_relaxed) == view &&
            insideWindow(position, ring.writeEnd.load(std::memory_order_relaxed), view->size) &&
            insideWindow(position + static_cast<uint32_t>(span), ring.total.load(std::memory_order_relaxed),
                         view->size))
            return span;
        out.resize(before);
    }

    // Overrun, or overwritten while copying: again under the lock, where no writer moves.
    KTQ_namespace::mutexLocker guard(ringLock);
    if (!ring.data || ring.size == 0)
        return 0;
    const uint32_t total = ring.total.load(std::memory_order_relaxed);
    available = total - position;
    if (available > ring.size) {
        overrun = true;
        position = _getStartPositionLocked(ring, positions);
        available = total - position;
        // A single write longer than the ring leaves no recorded start inside it until the next write:
        // skip to the newest byte and wait rather than send overwritten data.
        if (available > ring.size) {
            position = total;
            available = 0;
        }
    }
    const uint32_t index = position & ring.mask;
    const size_t span = std::min<size_t>({available, ring.size - index, limit});
    if (span) {
        out.resize(before + span);
        loadFromRing(out.data() + before, ring.data.get() + index, span);
    }
    return span;
}

size_t streamData::copyV1Span(uint32_t &position, size_t limit, std::vector<unsigned char> &out,
                              bool &overrun) {
    return _copySpan(position, limit, out, overrun, v1BufferLock, v1Buffer, v1WritePositions);
}

size_t streamData::copyV2Span(uint32_t &position, size_t limit, std::vector<unsigned char> &out,
                              bool &overrun) {
    return _copySpan(position, limit, out, overrun, v2BufferLock, v2Buffer, v2WritePositions);
}

uint32_t streamData::getV1Total() { return v1Buffer.total.load(std::memory_order_acquire); }

uint32_t streamData::getV2Total() { return v2Buffer.total.load(std::memory_order_acquire); }

uint32_t streamData::getBufferSize() const noexcept {
    // The view is published with the size it describes, so no lock is needed.
    const ringView_t *view = v1Buffer.view.load(std::memory_order_acquire);
    return view ? view->size : 0;
}

// ---- waiting and waking ------------------------------------------------------------------------------

void streamData::_scheduleWakeup(wakeSignal_t *signal, uint32_t position, KTQ_namespace::mutex &ringLock,
                                 const ringBuffer_t &ring, KTQ_namespace::mutex &waitingLock,
                                 std::set<wakeSignal_t *> &waiting) {
    if (!signal)
        return;
    // The ring lock stays held until the set is updated, so a write finishing after the comparison finds
    // the signal in the set.
    bool dataArrived = false;
    {
        KTQ_namespace::mutexLocker ringGuard(ringLock);
        dataArrived = static_cast<uint32_t>(ring.total.load(std::memory_order_relaxed) - position) != 0;
        KTQ_namespace::mutexLocker waitingGuard(waitingLock);
        if (dataArrived)
            waiting.erase(signal);
        else
            waiting.insert(signal);
    }
    // The listener's own signal, with data already there: set it without the ring lock (a descriptor write).
    if (dataArrived)
        signal->set();
}

void streamData::_wakeWaiting(KTQ_namespace::mutex &waitingLock, std::set<wakeSignal_t *> &waiting,
                              const ringWatchers_t &watchers, uint32_t total, bool everyone) {
    // Pairs with the fences in ringWatch: either the reader sees the new total, or this sees its wish.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    KTQ_namespace::mutexLocker guard(waitingLock);
    for (wakeSignal_t *signal : waiting)
        signal->set(); // already-set signals write nothing
    for (const auto &entry : watchers) {
        unsigned why = everyone ? unsigned(workerSignal::everything) : 0u;
        if (entry->armed.load(std::memory_order_relaxed) && entry->armed.exchange(false))
            why |= workerSignal::ringData;
        if (entry->wakeAtSet.load(std::memory_order_relaxed) &&
            static_cast<int32_t>(total - entry->wakeAt.load(std::memory_order_relaxed)) >= 0 &&
            entry->wakeAtSet.exchange(false))
            why |= workerSignal::ringThreshold;
        // Once per worker, however many of its readers wait; the worker slices only the readers the
        // reasons concern.
        if (why != 0)
            entry->worker->raise(why);
    }
}

void streamData::_wakeV1Readers(bool everyone) {
    _wakeWaiting(v1WaitingLock, v1Waiting, v1Watchers, v1Buffer.total.load(std::memory_order_acquire), everyone);
}

void streamData::_wakeV2Readers(bool everyone) {
    _wakeWaiting(v2WaitingLock, v2Waiting, v2Watchers, v2Buffer.total.load(std::memory_order_acquire), everyone);
}

streamData::ringWatcher_t *streamData::addRingWatcher(ringKind kind, workerSignal *worker) {
    if (!worker)
        return nullptr;
    KTQ_namespace::mutex &lock = kind == ringKind::v1 ? v1WaitingLock : v2WaitingLock;
    ringWatchers_t &watchers = kind == ringKind::v1 ? v1Watchers : v2Watchers;
    KTQ_namespace::mutexLocker guard(lock);
    for (auto &entry : watchers) {
        if (entry->worker == worker) {
            ++entry->readers;
            return entry.get();
        }
    }
    watchers.push_back(std::make_unique<ringWatcher_t>(worker));
    watchers.back()->readers = 1;
    return watchers.back().get();
}

void streamData::removeRingWatcher(ringKind kind, ringWatcher_t *gone) {
    KTQ_namespace::mutex &lock = kind == ringKind::v1 ? v1WaitingLock : v2WaitingLock;
    ringWatchers_t &watchers = kind == ringKind::v1 ? v1Watchers : v2Watchers;
    KTQ_namespace::mutexLocker guard(lock);
    for (auto it = watchers.begin(); it != watchers.end(); ++it) {
        if (it->get() == gone) {
            if (--gone->readers == 0)
                watchers.erase(it);
            return;
        }
    }
}

void streamData::wakeAllListeners() {
    _wakeV1Readers(true);
    _wakeV2Readers(true);
}

void streamData::scheduleV1Wakeup(wakeSignal_t *signal, uint32_t position) {
    _scheduleWakeup(signal, position, v1BufferLock, v1Buffer, v1WaitingLock, v1Waiting);
}

void streamData::scheduleV2Wakeup(wakeSignal_t *signal, uint32_t position) {
    _scheduleWakeup(signal, position, v2BufferLock, v2Buffer, v2WaitingLock, v2Waiting);
}

void streamData::cancelV1Wakeup(wakeSignal_t *signal) {
    KTQ_namespace::mutexLocker guard(v1WaitingLock);
    v1Waiting.erase(signal);
}

void streamData::cancelV2Wakeup(wakeSignal_t *signal) {
    KTQ_namespace::mutexLocker guard(v2WaitingLock);
    v2Waiting.erase(signal);
}
