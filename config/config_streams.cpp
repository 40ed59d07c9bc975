// Per-stream configuration records: URL splitting and the record builders with their inheritance from the
// global options. Nothing here changes an option; the global object keeps its last records as a shared
// snapshot, rebuilt only after an option changed.
#include "config/config.h"

#include <climits>
#include <cstdlib>
#include <set>

using uniString::utf8;

namespace {

// Stream IDs a record may carry; a sub-index outside them can hold no stream.
constexpr unsigned long maxStreamID = 65535;

// Leading decimal number as atoi reads it, clamped instead of overflowing.
int leadingPort(const utf8 &text) {
    const long value = std::strtol(text.chars(), nullptr, 10);
    if (value > INT_MAX)
        return INT_MAX;
    if (value < INT_MIN)
        return INT_MIN;
    return static_cast<int>(value);
}

// The global values a record inherits, taken in one go under one lock.
struct inheritedGlobals {
    config::optULONG maxUser = 0;
    int maxBitrate = 0;
    bool allowRelay = true;
    bool allowPublicRelay = true;
    utf8 adminPassword;
    utf8 password;
    utf8 publicServer;
};

} // namespace

utf8 config::parseURL(const utf8 &url, utf8 &server, int &port, utf8 &path) {
    if (url.empty()) {
        server.clear();
        path.clear();
        port = 0;
        return url;
    }

    utf8 work = url;
    const auto scheme = work.find("://");
    if (scheme != utf8::npos)
        work = work.substr(scheme + 3);

    const auto colon = work.find(':');
    const auto slash = work.find('/');
    if (colon == utf8::npos || (slash != utf8::npos && colon >= slash)) {
        server = work.substr(0, slash);
        work = (slash == utf8::npos) ? utf8() : work.substr(slash);
        port = 80;
    } else {
        server = work.substr(0, colon);
        work = work.substr(colon + 1);
        const auto portEnd = work.find('/');
        port = leadingPort(work.substr(0, portEnd));
        work = (portEnd == utf8::npos) ? utf8() : work.substr(portEnd);
    }
    path = work.empty() ? utf8("/") : work;
    return url;
}

config::streamConfigs_t config::getStreamConfigs(bool inherit) const { return *streamConfigsSnapshot(inherit); }

std::shared_ptr<const config::streamConfigs_t> config::streamConfigsSnapshot(bool inherit) const {
    uint64_t builtAt = 0;
    if (this != &globalConfig())
        return std::make_shared<const streamConfigs_t>(buildStreamConfigs(inherit, builtAt));
    // The records depend on this object's options and the server's legacy port only.
    const int port = legacySourcePort.load();
    recordsCache_t &cache = m_recordsCache[inherit ? 1 : 0];
    {
        KTQ_namespace::mutexLocker guard(m_lock);
        if (cache.records && cache.generation == generation() && cache.legacyPort == port)
            return cache.records;
    }
    auto records = std::make_shared<const streamConfigs_t>(buildStreamConfigs(inherit, builtAt));
    KTQ_namespace::mutexLocker guard(m_lock);
    if (!cache.records || cache.generation <= builtAt) {
        cache.records = records;
        cache.generation = builtAt;
        cache.legacyPort = port;
    }
    return records;
}

config::streamConfigs_t config::buildStreamConfigs(bool inherit, uint64_t &builtAt) const {
    inheritedGlobals globals;
    const config &global = globalConfig();
    const auto readGlobals = [&globals, &global] {
        globals.maxUser = global.nolock_maxUser();
        globals.maxBitrate = global.nolock_maxBitrate();
        globals.allowRelay = global.nolock_allowRelay();
        globals.allowPublicRelay = global.nolock_allowPublicRelay();
        globals.adminPassword = global.nolock_adminPassword();
        globals.password = global.nolock_password();
        globals.publicServer = global.nolock_publicServer();
    };
    // Another object (a reload's fresh one) takes the global values first, so
    // the two mutexes are never held together.
    if (inherit && this != &global) {
        KTQ_namespace::mutexLocker guard(global.m_lock);
        readGlobals();
    }
    const int serverLegacyPort = legacySourcePort.load();

    streamConfigs_t result;
    KTQ_namespace::mutexLocker guard(m_lock);
    builtAt = generation();
    if (inherit && this == &global)
        readGlobals();

    // The written slots name the streams; every filler slot between them reads as stream 1. Walking the filler
    // would build one record per slot up to the highest index written (65535 at most) on every call.
    std::set<unsigned long> ids;
    for (const auto &[slot, written] : m_stream_ID_sets)
        ids.insert(fetchMulti(m_stream_ID, slot, default_stream_ID()));
    if (m_stream_ID.size() > m_stream_ID_sets.size())
        ids.insert(1);

    for (const unsigned long sid : ids) {
        if (sid == 1 && !stream1Explicit)
            continue;
        if (sid < 1 || sid > maxStreamID)
            continue;

        streamConfig record;
        record.streamID = sid;
        record.authHash = nolock_stream_authHash(sid);
        record.path = nolock_stream_path(sid);
        record.adminPassword = nolock_stream_adminPassword(sid);
        record.relayURL = streamConfig::urlObj(nolock_stream_relayURL(sid));
        record.backupURL = streamConfig::urlObj(nolock_stream_backupURL(sid));
        record.maxUser = nolock_stream_maxUser(sid);
        record.password = nolock_stream_password(sid);
        record.publicServer = nolock_stream_publicServer(sid);
        record.allowRelay = nolock_stream_allowRelay(sid);
        record.allowPublicRelay = nolock_stream_allowPublicRelay(sid);
        record.maxBitrate = nolock_stream_maxBitrate(sid);
        record.portLegacy = nolock_stream_portLegacy(sid);

        if (inherit) {
            // A stream may lower the server's limit, never raise it.
            if (record.maxUser > globals.maxUser)
                record.maxUser = 0;
            if (!isSet_stream_maxBitrate(sid))
                record.maxBitrate = globals.maxBitrate;
            if (!isSet_stream_allowRelay(sid))
                record.allowRelay = globals.allowRelay;
            if (!isSet_stream_allowPublicRelay(sid))
                record.allowPublicRelay = globals.allowPublicRelay;
            if (record.adminPassword.empty())
                record.adminPassword = globals.adminPassword;
            if (record.password.empty())
                record.password = globals.password;
            if (record.publicServer.empty())
                record.publicServer = globals.publicServer;
            // The server already listens there: no port of the stream's own.
            if (record.portLegacy == serverLegacyPort)
                record.portLegacy = -1;
        }

        result[sid] = record;
    }
    return result;
}

std::vector<config::streamConfig> config::getBackupConfigs(unsigned long streamID) const {
    std::vector<streamConfig> result;
    const streamConfigs_t records = getStreamConfigs(true);
    const auto found = records.find(streamID);
    if (found != records.end() && !found->second.backupURL.url.empty())
        result.push_back(found->second);
    return result;
}

std::vector<config::streamConfig> config::getRelayConfigs() const {
    std::vector<streamConfig> result;
    for (const auto &[sid, record] : getStreamConfigs(true))
        if (!record.relayURL.url.empty())
            result.push_back(record);
    return result;
}
