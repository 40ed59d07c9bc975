// stats: the process-wide listener table. One record per admitted listener grouped by stream, the per-stream
// peak and hit counters, the system-wide total, and the admission rules against the stream maximum, `maxuser`
// and the reserved list. It owns no listener: records point at their listener, which removes itself before
// it is destroyed.
//
// Lock order: the table lock is taken last. Nothing else is locked while it is held (the stream maximum and
// the options are read before it is taken; log lines are queued after it is released), except a kicked
// listener's wake signal, whose lock is a leaf (clientProtocol::wake).
#pragma once

#include "foundation/ktqMutex.h"
#include "foundation/uniString.h"
#include "streams/streamData.h"

#include <cstdint>
#include <ctime>
#include <map>
#include <vector>

class clientProtocol;
class statsTestAccess;

class stats {
public:
    // One current listener. A plain value: copies handed out by getClientData are snapshots.
    struct clientData_t {
        time_t connectTime = 0;          // monotonic seconds: only ever a duration
        bool connectCounted = false;     // already in a "connects" figure sent to the directory
        bool newListenerCounted = false; // already in a "newsessions" figure sent to the directory
        uniString::utf8 hostName;
        uniString::utf8 address; // dotted text
        int port = 0;
        uniString::utf8 userAgent; // "**EMPTY**" when the listener sent none
        clientProtocol *owner = nullptr;
        bool reserved = false;
        uint32_t uid = 0;
        bool kicked = false;
        streamData::source_t type = streamData::ICY_SOURCE; // stored as the listener protocol gives it
    };

    // One distinct listener address as the admin Listeners page groups its records: the earliest connection
    // of that address first (its order key), then what the page's rows need.
    struct uniqueClientData_t {
        int32_t connectTime = 0;
        uniString::utf8 hostName;
        uniString::utf8 address;
        uniString::utf8 rowText;
        uint32_t listenerCount = 0;
        bool anyReserved = false;
    };

    // True when the listener may stay. trustedPeer says whether the peer is loopback or the directory host
    // (isTrustedServicePeer): only then does one of the product's own tools pass without a record or a
    // count, and the caller must not call removeClient for it. Otherwise a record exists exactly when this
    // returns true.
    static bool addClient(unsigned long sid, clientProtocol *listener, const uniString::utf8 &hostName,
                          const uniString::utf8 &address, int port, const uniString::utf8 &userAgent,
                          bool reserved, streamData::source_t type, bool trustedPeer);
    // Erases the listener's record. Removing a listener that has none leaves every figure alone.
    static void removeClient(unsigned long sid, clientProtocol *listener);
    // A reverse lookup answered after its listeners were admitted: their records, still showing the
    // address, take the name. Any thread.
    static void peerNameKnown(const uniString::utf8 &address, const uniString::utf8 &name);
    // A listener that still holds its address as its host name takes the one its record has by now.
    static void refreshHostName(unsigned long sid, const clientProtocol *listener, uniString::utf8 &hostName);

    // Figures of one stream, all 0 when it has no entry. connects counts listeners connected for more than
    // 300 seconds and not yet counted; markCounted (the directory update only) marks what it counted.
    static void getStats(unsigned long sid, unsigned &listeners, unsigned long &averageListenTime,
                         unsigned &connects, unsigned &newListeners, unsigned &peak, unsigned &unique,
                         unsigned &hits, bool markCounted);
    static int getTotalUniqueClients(); // distinct addresses over every stream
    static int getTotalUniqueClients(const std::set<unsigned long> &streams); // over those streams only
    // Appends copies of the stream's records, then sorts all of out by connect time, oldest first.
    static void getClientData(unsigned long sid, std::vector<clientData_t> &out);
    // Sets the reserved mark of every record with exactly this address, in stream sid or (sid 0) every
    // stream.
    static void updateRipClients(unsigned long sid, const uniString::utf8 &address, bool reserved);

    static void kickAllClients(unsigned long sid);
    static void kickClientByAddress(unsigned long sid, const uniString::utf8 &address);
    static void kickClientByUID(unsigned long sid, int uid);
    // Kicks one unreserved, not yet kicked listener: of stream sid first, then (anyStream) of any stream in
    // ascending ID. True when one was kicked.
    static bool kickNonRipClientFromAnyStream(unsigned long sid, bool anyStream);

    // Peak and hits of the stream restart from its current listener count.
    static void resetStats(unsigned long sid);
    // The INFO line of every stream's peak and their sum; nothing when the sum is 0.
    static void logPeakNumbers();

private:
    friend class ::statsTestAccess;

    struct statTableEntry_t {
        uint32_t peak = 0;
        uint32_t hits = 0; // admission attempts, refused ones included
        std::map<clientProtocol *, clientData_t> clients;
    };

    // ---- table lock held ----
    static bool _kickNonRipClient(unsigned long sid);
    static bool _kickNonRipClientFromAnyStream(unsigned long sid, bool anyStream);
    static std::size_t _countRipClients(unsigned long sid);
    static void _kick(clientData_t &record);

    static KTQ_namespace::mutex tableLock;
    static std::map<unsigned long, statTableEntry_t> table; // by stream ID; entries are never erased
    static uint32_t totalClients;                           // records over every stream
};
