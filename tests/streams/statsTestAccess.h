// Test-only door into the listener table: empties it between tests, reads the system-wide total and ages a
// record, so tests need no clock.
#pragma once

#include "streams/stats.h"

class statsTestAccess {
public:
    static void reset() {
        KTQ_namespace::mutexLocker guard(stats::tableLock);
        stats::table.clear();
        stats::totalClients = 0;
    }

    static uint32_t total() {
        KTQ_namespace::mutexLocker guard(stats::tableLock);
        return stats::totalClients;
    }

    // Moves the record's connect time; false when the listener has no record in that stream.
    static bool setConnectTime(unsigned long sid, clientProtocol *listener, time_t when) {
        KTQ_namespace::mutexLocker guard(stats::tableLock);
        auto it = stats::table.find(sid);
        if (it == stats::table.end())
            return false;
        auto rec = it->second.clients.find(listener);
        if (rec == it->second.clients.end())
            return false;
        rec->second.connectTime = when;
        return true;
    }

    // Gives the record another unique ID (ids a real listener would reach only after 2^31 connections);
    // false when the listener has no record in that stream.
    static bool setUid(unsigned long sid, clientProtocol *listener, uint32_t uid) {
        KTQ_namespace::mutexLocker guard(stats::tableLock);
        auto it = stats::table.find(sid);
        if (it == stats::table.end())
            return false;
        auto rec = it->second.clients.find(listener);
        if (rec == it->second.clients.end())
            return false;
        rec->second.uid = uid;
        return true;
    }

    static std::size_t entries() {
        KTQ_namespace::mutexLocker guard(stats::tableLock);
        return stats::table.size();
    }
};
