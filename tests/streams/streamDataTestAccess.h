// Test-only door into streamData: builds and registers streams the way creation does, reads the registry's
// private tables, and empties the registry between tests. Tests of every streamData concern may use it.
#pragma once

#include "streams/streamData.h"

#include <functional>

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
