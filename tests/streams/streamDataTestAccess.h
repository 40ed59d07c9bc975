// Test-only door into streamData: builds and registers streams the way creation does, reads the registry's
// private tables, and empties the registry between tests. Tests of every streamData concern may use it.
#pragma once

#include "streams/streamData.h"

#include <functional>
#include <optional>

class streamDataTestAccess {
public:
    // A new stream for sid, registered as creation registers it: live, one reference (its source's), source
    // connected. setup edits its record before it becomes visible.
    static streamData *registerStream(unsigned long sid,
                                      const std::function<void(streamData::streamInfo &)> &setup = {}) {
        KTQ_namespace::mutexLocker guard(streamData::registryLock);
        auto *s = new streamData(sid);
        if (setup)
            setup(s->info);
        streamData::_registerStream(s);
        return s;
    }

    // A stream object that the registry does not know; free it with destroyUnregistered.
    static streamData *makeUnregistered(unsigned long sid) { return new streamData(sid); }
    static void destroyUnregistered(streamData *s) { delete s; }

    // Edits a registered stream's record under its stream lock.
    static void editInfo(streamData *s, const std::function<void(streamData::streamInfo &)> &edit) {
        KTQ_namespace::mutexLocker guard(s->streamLock);
        edit(s->info);
    }

    // -1 when the stream has no reference-count entry.
    static int refCount(const streamData *s) {
        KTQ_namespace::mutexLocker guard(streamData::registryLock);
        auto it = streamData::refCounts.find(const_cast<streamData *>(s));
        return it == streamData::refCounts.end() ? -1 : it->second;
    }

    static std::size_t sourceConnectedEntries() {
        KTQ_namespace::mutexLocker guard(streamData::registryLock);
        return streamData::sourceConnectedFlags.size();
    }

    static bool hasStartTime(unsigned long sid) {
        KTQ_namespace::mutexLocker guard(streamData::registryLock);
        return streamData::streamStartTimes.count(sid) != 0;
    }

    // Moves a stream's recorded start time, so a test can see it renewed without waiting.
    static void setStartTime(unsigned long sid, time_t when) {
        KTQ_namespace::mutexLocker guard(streamData::registryLock);
        streamData::streamStartTimes[sid] = when;
    }

    // The source comes and goes without the creation path: only the registry's flag changes.
    static void setSourceConnected(streamData *s, bool connected) {
        KTQ_namespace::mutexLocker guard(streamData::registryLock);
        streamData::_setSourceConnected(s, connected);
    }

    // ---- rings and intro/backup files ----
    static void setupBuffers(streamData *s, const uniString::utf8 &logPrefix = "[test] ") {
        s->_setupBuffers(logPrefix);
    }
    // Presets both counters, as if that many bytes had been written before.
    static void presetTotals(streamData *s, uint32_t total) {
        {
            KTQ_namespace::mutexLocker guard(s->v1BufferLock);
            s->v1Buffer.total = total;
            s->v1Buffer.writeEnd = total;
        }
        KTQ_namespace::mutexLocker guard(s->v2BufferLock);
        s->v2Buffer.total = total;
        s->v2Buffer.writeEnd = total;
    }
    static std::deque<uint32_t> v1Positions(streamData *s) {
        KTQ_namespace::mutexLocker guard(s->v1BufferLock);
        return s->v1WritePositions;
    }
    static std::deque<uint32_t> v2Positions(streamData *s) {
        KTQ_namespace::mutexLocker guard(s->v2BufferLock);
        return s->v2WritePositions;
    }
    // Queues framed title messages as the newest v2 title, the way the intake does after converting them.
    static void queueV2Title(streamData *s, const std::vector<unsigned char> &messages) {
        s->_queueV2TitleMessages(messages);
    }
    static void setV2PendingMetadata(streamData *s, const std::vector<unsigned char> &messages) {
        KTQ_namespace::mutexLocker guard(s->v2MetadataLock);
        s->v2PendingMetadata = messages;
    }
    static std::size_t v1WaitingCount(streamData *s) {
        KTQ_namespace::mutexLocker guard(s->v1WaitingLock);
        return s->v1Waiting.size();
    }
    static std::size_t v2WaitingCount(streamData *s) {
        KTQ_namespace::mutexLocker guard(s->v2WaitingLock);
        return s->v2Waiting.size();
    }
    // Readers that watch the v2 ring through their worker, over all workers.
    static unsigned v2WatchingReaders(streamData *s) {
        KTQ_namespace::mutexLocker guard(s->v2WaitingLock);
        unsigned n = 0;
        for (const auto &entry : s->v2Watchers)
            n += entry->readers;
        return n;
    }
    static uint32_t ringSizeFor(int bitrate, const uniString::utf8 &logPrefix = "[test] ") {
        return streamData::_ringSizeFor(bitrate, logPrefix);
    }
    static uint32_t startPosition(const std::deque<uint32_t> &positions, uint32_t size) {
        streamData::ringBuffer_t ring;
        ring.size = size;
        ring.mask = size - 1;
        return streamData::_getStartPositionLocked(ring, positions);
    }

    // ---- metadata queues, artwork and history ----
    using v1Value = streamData::qv1MetadataAndExtensionInfo;
    using bytes = std::vector<unsigned char>;
    // The lookup over a queue built by the test.
    static bytes findIn(const streamData::framedMetadataQueue_t &queue, uint32_t position) {
        KTQ_namespace::mutex lock;
        return streamData::_getMetadata(queue, lock, position);
    }
    static void queueV1(streamData *s, const v1Value &value) {
        streamData::_queueMetadata(s->v1BufferLock, s->v1Buffer, s->v1MetadataLock, s->v1MetadataQueue,
                                   value);
    }
    static streamData::v1MetadataQueue_t v1Queue(streamData *s) {
        KTQ_namespace::mutexLocker guard(s->v1MetadataLock);
        return s->v1MetadataQueue;
    }
    static streamData::framedMetadataQueue_t v2Queue(streamData *s) {
        KTQ_namespace::mutexLocker guard(s->v2MetadataLock);
        return s->v2MetadataQueue;
    }
    static bytes v2Pending(streamData *s) {
        KTQ_namespace::mutexLocker guard(s->v2MetadataLock);
        return s->v2PendingMetadata;
    }
    static streamData::framedMetadataQueue_t streamArtQueue(streamData *s) {
        KTQ_namespace::mutexLocker guard(s->streamArtLock);
        return s->streamArtQueue;
    }
    static streamData::framedMetadataQueue_t playingArtQueue(streamData *s) {
        KTQ_namespace::mutexLocker guard(s->playingArtLock);
        return s->playingArtQueue;
    }
    // Puts an image in the stream's cache (which: 0 stream artwork, 1 playing artwork); with a type code,
    // that too, as the intake would.
    static void setCachedArtwork(streamData *s, int which, const bytes &image, std::optional<int> type = {}) {
        KTQ_namespace::mutexLocker guard(s->streamLock);
        (which == 0 ? s->cachedStreamArt : s->cachedPlayingArt) = image;
        if (type)
            (which == 0 ? s->streamArtType : s->playingArtType) = *type;
    }
    static bool takesStationName(bool streamPublic, bool applied, int directoryStatus) {
        return streamData::_takesStationName(streamPublic, applied, directoryStatus);
    }
    static uniString::utf8 extensionText(const uniString::utf8 &xml) {
        return streamData::_extensionText(xml);
    }

    // ---- directory members ----
    struct directoryFacts {
        time_t lastReportTime;
        int reportInterval;
        uniString::utf8 lastReportedTitle;
        unsigned listingKey;
        int authhashState;
    };
    static directoryFacts directory(streamData *s) {
        KTQ_namespace::mutexLocker guard(s->streamLock);
        return {s->lastReportTime, s->reportInterval, s->lastReportedTitle, s->listingKey, s->authhashState};
    }
    static void setLastReportTime(streamData *s, time_t when) {
        KTQ_namespace::mutexLocker guard(s->streamLock);
        s->lastReportTime = when;
    }

    // Frees every stream and empties every table, whatever references are still counted.
    static void reset() {
        KTQ_namespace::mutexLocker guard(streamData::registryLock);
        for (streamData *s : streamData::allStreams)
            delete s;
        streamData::allStreams.clear();
        streamData::streamsById.clear();
        streamData::refCounts.clear();
        streamData::sourceConnectedFlags.clear();
        streamData::streamStartTimes.clear();
        KTQ_namespace::mutexLocker relayGuard(streamData::relayStateLock);
        streamData::relayStates.clear();
    }
};
