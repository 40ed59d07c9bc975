// The listener table: admission against the stream maximum, `maxuser` and the reserved list, the records and
// figures the pages, admin and directory read, and kicks. While holding its own lock it takes no other but a
// kicked listener's wake signal (a leaf), and it touches a listener only through its kick flag and wake-up.
#include "streams/stats.h"

#include "config/config.h"
#include "foundation/monotonicClock.h"
#include "foundation/nameResolver.h"
#include "foundation/stringUtil.h"
#include "foundation/systemLogger.h"
#include "service/userAgents.h"
#include "streams/clientProtocol.h"

#include <algorithm>
#include <set>

using uniString::utf8;
using lock_t = KTQ_namespace::mutexLocker;

KTQ_namespace::mutex stats::tableLock;
std::map<unsigned long, stats::statTableEntry_t> stats::table;
uint32_t stats::totalClients = 0;

namespace {

// A listener counts as a connect once it has stayed longer than this.
constexpr time_t connectSeconds = 300;

void logTotal(bool debug, uint32_t total) {
    if (debug)
        logDebug(utf8("[STATS] System wide client total now ") + stringUtil::tos(total));
}

} // namespace

// ---- table lock held ----------------------------------------------------------------

void stats::_kick(clientData_t &record) {
    record.kicked = true;
    if (record.owner) {
        // The mark first: the listener clears its signal before it reads the mark, so it sees one of them.
        record.owner->m_kicked.store(true);
        record.owner->wake();
    }
}

bool stats::_kickNonRipClient(unsigned long sid) {
    auto it = table.find(sid);
    if (it == table.end())
        return false;
    for (auto &[owner, record] : it->second.clients) {
        if (!record.reserved && !record.kicked) {
            _kick(record);
            return true;
        }
    }
    return false;
}

bool stats::_kickNonRipClientFromAnyStream(unsigned long sid, bool anyStream) {
    if (_kickNonRipClient(sid))
        return true;
    if (!anyStream)
        return false;
    for (const auto &[id, entry] : table)
        if (_kickNonRipClient(id))
            return true;
    return false;
}

std::size_t stats::_countRipClients(unsigned long sid) {
    auto it = table.find(sid);
    if (it == table.end())
        return 0;
    return std::count_if(it->second.clients.begin(), it->second.clients.end(),
                         [](const auto &item) { return item.second.reserved; });
}

// ---- admission and removal --------------------------------------------------------------

bool stats::addClient(unsigned long sid, clientProtocol *listener, const utf8 &hostName, const utf8 &address,
                      int port, const utf8 &userAgent, bool reserved, streamData::source_t type,
                      bool trustedPeer) {
    // Everything that takes another lock is read first: callers may hold a stream lock, and the table lock
    // is the last in every order.
    streamData::streamInfo info;
    streamData::extraInfo extra;
    streamData::getStreamInfo(sid, info, extra);
    const unsigned long streamMax = info.streamMaxUser;
    const unsigned long maxUser = globalConfig().maxUser();
    const bool debug = globalConfig().statsDebug();
    const bool nameLookups = globalConfig().nameLookups();

    // The product's own tools pass uncounted only from a peer we trust: the agent text alone is anyone's.
    if (trustedPeer && isOfficialUserAgent(stringUtil::toLower(userAgent)))
        return true;

    uint32_t total = 0;
    {
        lock_t guard(tableLock);
        statTableEntry_t &entry = table[sid];
        ++entry.hits;

        const unsigned long limit = (streamMax != 0 && streamMax < maxUser) ? streamMax : maxUser;
        const std::size_t count = entry.clients.size();
        bool admit = count < limit && totalClients < maxUser;
        // A reserved newcomer makes room by kicking one unreserved listener, of its own stream first.
        if (!admit && reserved && _countRipClients(sid) < count && _kickNonRipClientFromAnyStream(sid, true))
            admit = true;
        if (!admit)
            return false;

        clientData_t record;
        record.connectTime = monotonicClock::seconds();
        record.hostName = hostName;
        // The name may have come between the accept and now; peerNameKnown, under this lock too, fills
        // in the rest.
        std::string known;
        if (hostName == address && nameLookups && nameResolver::knownName(address.toStdString(), known) &&
            !known.empty())
            record.hostName = utf8(known);
        record.address = address;
        record.port = port;
        record.userAgent = userAgent.empty() ? utf8("**EMPTY**") : userAgent;
        record.owner = listener;
        record.reserved = reserved;
        record.uid = listener ? listener->uid() : 0;
        record.type = type;

        // A second admission of the same listener replaces its record; only a new record adds to the total.
        const bool inserted = entry.clients.insert_or_assign(listener, record).second;
        entry.peak = std::max<uint32_t>(entry.peak, static_cast<uint32_t>(entry.clients.size()));
        if (inserted)
            ++totalClients;
        total = totalClients;
    }
    logTotal(debug, total);
    return true;
}

void stats::peerNameKnown(const utf8 &address, const utf8 &name) {
    lock_t guard(tableLock);
    for (auto &[sid, entry] : table)
        for (auto &[owner, record] : entry.clients)
            if (record.address == address && record.hostName == address)
                record.hostName = name;
}

void stats::refreshHostName(unsigned long sid, const clientProtocol *listener, utf8 &hostName) {
    lock_t guard(tableLock);
    const auto entry = table.find(sid);
    if (entry == table.end())
        return;
    const auto it = entry->second.clients.find(const_cast<clientProtocol *>(listener));
    if (it != entry->second.clients.end() && hostName == it->second.address)
        hostName = it->second.hostName;
}

void stats::removeClient(unsigned long sid, clientProtocol *listener) {
    const bool debug = globalConfig().statsDebug();
    uint32_t total = 0;
    {
        lock_t guard(tableLock);
        statTableEntry_t &entry = table[sid];
        // Only a real erase lowers the total: a stray removal must not make the server look emptier.
        if (entry.clients.erase(listener) != 0 && totalClients > 0)
            --totalClients;
        total = totalClients;
    }
    logTotal(debug, total);
}

// ---- figures and lists ----------------------------------------------------------------------

void stats::getStats(unsigned long sid, unsigned &listeners, unsigned long &averageListenTime,
                     unsigned &connects, unsigned &newListeners, unsigned &peak, unsigned &unique,
                     unsigned &hits, bool markCounted) {
    listeners = 0;
    averageListenTime = 0;
    connects = 0;
    newListeners = 0;
    peak = 0;
    unique = 0;
    hits = 0;

    lock_t guard(tableLock);
    auto it = table.find(sid);
    if (it == table.end())
        return;
    statTableEntry_t &entry = it->second;
    peak = entry.peak;
    hits = entry.hits;
    listeners = static_cast<unsigned>(entry.clients.size());

    const time_t now = monotonicClock::seconds();
    std::set<utf8> addresses;
    uint64_t listenSum = 0;
    for (auto &[owner, record] : entry.clients) {
        addresses.insert(record.address);
        if (!record.newListenerCounted) {
            ++newListeners;
            if (markCounted)
                record.newListenerCounted = true;
        }
        const time_t listened = now - record.connectTime;
        if (!record.connectCounted && listened > connectSeconds) {
            ++connects;
            if (markCounted)
                record.connectCounted = true;
        }
        // A clock stepped backwards must not turn the sum into a huge unsigned figure.
        if (listened > 0)
            listenSum += static_cast<uint64_t>(listened);
    }
    unique = static_cast<unsigned>(addresses.size());
    if (listeners != 0)
        averageListenTime = static_cast<unsigned long>(listenSum / listeners);
}

int stats::getTotalUniqueClients() {
    lock_t guard(tableLock);
    std::set<utf8> addresses;
    for (const auto &[sid, entry] : table)
        for (const auto &[owner, record] : entry.clients)
            addresses.insert(record.address);
    return static_cast<int>(addresses.size());
}

int stats::getTotalUniqueClients(const std::set<unsigned long> &streams) {
    lock_t guard(tableLock);
    std::set<utf8> addresses;
    for (const auto &[sid, entry] : table)
        if (streams.count(sid) != 0)
            for (const auto &[owner, record] : entry.clients)
                addresses.insert(record.address);
    return static_cast<int>(addresses.size());
}

void stats::getClientData(unsigned long sid, std::vector<clientData_t> &out) {
    {
        lock_t guard(tableLock);
        auto it = table.find(sid);
        if (it != table.end())
            for (const auto &[owner, record] : it->second.clients)
                out.push_back(record);
    }
    std::stable_sort(out.begin(), out.end(), [](const clientData_t &a, const clientData_t &b) {
        return a.connectTime < b.connectTime;
    });
}

// ---- reserved marks and kicks -------------------------------------------------------------

void stats::updateRipClients(unsigned long sid, const utf8 &address, bool reserved) {
    lock_t guard(tableLock);
    for (auto &[id, entry] : table) {
        if (sid != 0 && id != sid)
            continue;
        for (auto &[owner, record] : entry.clients)
            if (record.address == address)
                record.reserved = reserved;
    }
}

void stats::kickAllClients(unsigned long sid) {
    lock_t guard(tableLock);
    auto it = table.find(sid);
    if (it == table.end())
        return;
    for (auto &[owner, record] : it->second.clients)
        _kick(record);
}

void stats::kickClientByAddress(unsigned long sid, const utf8 &address) {
    lock_t guard(tableLock);
    auto it = table.find(sid);
    if (it == table.end())
        return;
    for (auto &[owner, record] : it->second.clients)
        if (record.address == address)
            _kick(record);
}

void stats::kickClientByUID(unsigned long sid, int uid) {
    // Admin pages print the identifier unsigned; a number above 2^31 arrives here wrapped, and this maps it
    // back.
    const uint32_t wanted = static_cast<uint32_t>(uid);
    lock_t guard(tableLock);
    auto it = table.find(sid);
    if (it == table.end())
        return;
    for (auto &[owner, record] : it->second.clients)
        if (record.uid == wanted)
            _kick(record);
}

bool stats::kickNonRipClientFromAnyStream(unsigned long sid, bool anyStream) {
    lock_t guard(tableLock);
    return _kickNonRipClientFromAnyStream(sid, anyStream);
}

// ---- resets and the shutdown line -------------------------------------------------------------

void stats::resetStats(unsigned long sid) {
    lock_t guard(tableLock);
    auto it = table.find(sid);
    if (it == table.end())
        return;
    const uint32_t count = static_cast<uint32_t>(it->second.clients.size());
    it->second.peak = count;
    it->second.hits = count;
}

void stats::logPeakNumbers() {
    utf8 text;
    uint64_t sum = 0;
    {
        lock_t guard(tableLock);
        bool first = true;
        for (const auto &[sid, entry] : table) {
            sum += entry.peak;
            text += first ? "#" : ",#";
            text += stringUtil::tos(sid) + ":" + stringUtil::tos(entry.peak);
            first = false;
        }
    }
    if (sum == 0)
        return;
    logInfo(utf8("[STATS] Peak numbers: ") + text + "," + "Total: " + stringUtil::tos(sum));
}
