// Test-only reload hook table: a pretend stream registry (which streams are live, have a source, relay)
// and a record of every call up, each as one text line. Every fake also notes a call made while the global
// configuration's mutex is held, and counts the stream references still out.
#pragma once

#include "config/config.h"
#include "config/configReloadHooks.h"
#include "configTestAccess.h"

#include <map>
#include <set>
#include <string>
#include <vector>

namespace fakeReload {

// Hooks built by table() answer out of one static world behind w() and append their text lines
// through note(), so the captureless lambdas and the test share state. A test constructs installed
// first, because that wipes the world, then fills live and the other sets, runs the reload and
// reads calls, referencesOut and callsUnderConfigLock. Stream pointers are mere tokens: token()
// turns an ID into an address and idOf() turns it back for the record.
struct world {
    std::set<unsigned long> live;
    std::set<unsigned long> relayStreams;
    std::set<unsigned long> sourceConnected;
    std::map<unsigned long, int> relayStatus;
    int referencesOut = 0;
    int callsUnderConfigLock = 0;
    std::vector<std::string> calls;
};

inline world &w() {
    static world state;
    return state;
}

inline std::string s(const uniString::utf8 &text) { return text.toStdString(); }
inline std::string n(unsigned long value) { return std::to_string(value); }

inline void note(const std::string &call) {
    // A call made under the lock is counted and still recorded, so the order of calls stays
    // complete.
    if (!configTestAccess::unlocked(globalConfig()))
        ++w().callsUnderConfigLock;
    w().calls.push_back(call);
}

// One distinct address per stream ID stands for its streamData.
inline std::map<unsigned long, char> &tokens() {
    // Map nodes keep their address when others are inserted, so a token stays valid as more IDs
    // are used. The entries outlive a reset of the world. Each is a single char, so a token may be
    // compared but not dereferenced as a stream.
    static std::map<unsigned long, char> all;
    return all;
}
inline streamData *token(unsigned long sid) { return reinterpret_cast<streamData *>(&tokens()[sid]); }
inline unsigned long idOf(streamData *stream) {
    for (auto &[sid, byte] : tokens())
        if (reinterpret_cast<streamData *>(&byte) == stream)
            return sid;
    // A pointer that token() did not hand out, null included, shows up as stream 0 in the record.
    return 0;
}

inline configReloadHooks table() {
    configReloadHooks h;
    h.accessStream = [](unsigned long sid) -> streamData * {
        if (!configTestAccess::unlocked(globalConfig()))
            ++w().callsUnderConfigLock;
        // A refused access is not counted as a reference, so releasing after a null result would
        // drive referencesOut below zero.
        if (!w().live.count(sid))
            return nullptr;
        ++w().referencesOut;
        return token(sid);
    };
    h.releaseStream = [](streamData *) { --w().referencesOut; };
    // Relay membership counts only while the stream is live, so a test must put the ID in both
    // sets.
    h.isRelayStream = [](unsigned long sid) { return w().live.count(sid) && w().relayStreams.count(sid); };
    h.isSourceConnected = [](unsigned long sid) {
        return w().live.count(sid) && w().sourceConnected.count(sid);
    };
    h.killSource = [](unsigned long sid) {
        note("killSource " + n(sid));
        // Only live changes here; the relay, source and status entries stay and apply again if the
        // ID is put back.
        w().live.erase(sid);
    };
    h.killAllSources = [] {
        note("killAllSources");
        w().live.clear();
    };
    h.applyStreamConfig = [](streamData *stream, unsigned long sid, const uniString::utf8 &authhash,
                             const uniString::utf8 &path, unsigned long maxUser, unsigned long maxBitrate) {
        // Both IDs are written, the one behind the pointer and the one passed, so a mix-up shows
        // as "apply 3 sid=4".
        note("apply " + n(idOf(stream)) + " sid=" + n(sid) + " authhash=" + s(authhash) + " path=" + s(path) +
             " maxuser=" + n(maxUser) + " maxbitrate=" + n(maxBitrate));
    };
    h.trimSongHistory = [](streamData *stream) { note("trim " + n(idOf(stream))); };
    h.getRelayStatus = [](unsigned long sid, bool &notFound) {
        // Looking up with find adds no entry, so asking about an unknown stream leaves it unknown
        // for the next call.
        const auto found = w().relayStatus.find(sid);
        notFound = found == w().relayStatus.end();
        return notFound ? 0 : found->second;
    };
    h.setRelayStatus = [](unsigned long sid, int status) {
        note("setRelayStatus " + n(sid) + " " + n(status));
        w().relayStatus[sid] = status;
    };
    h.getStreamIds = [] {
        // The result is a separate map, so a caller can kill streams while walking it.
        std::map<unsigned long, unsigned long> ids;
        for (const unsigned long sid : w().live)
            ids[sid] = sid;
        return ids;
    };
    h.openW3CLog = [](const uniString::utf8 &file, unsigned long sid) {
        note("openW3C " + s(file) + " " + n(sid));
    };
    h.closeW3CLog = [](unsigned long sid) { note("closeW3C " + n(sid)); };
    h.loadBanList = [](const uniString::utf8 &file, unsigned long sid) {
        note("loadBan " + s(file) + " " + n(sid));
        // The list fakes touch no file and report success each time, so only a caller's success
        // path runs.
        return true;
    };
    h.saveBanList = [](const uniString::utf8 &file, unsigned long sid) {
        note("saveBan " + s(file) + " " + n(sid));
        return true;
    };
    h.removeBan = [](const uniString::utf8 &address, unsigned mask, unsigned long sid, bool anyEntry) {
        // The quotes keep an empty address visible: mask 0 on stream 7 with anyEntry gives
        // "removeBan '' 0 7 any".
        note("removeBan '" + s(address) + "' " + n(mask) + " " + n(sid) + (anyEntry ? " any" : ""));
        return true;
    };
    h.loadRipList = [](const uniString::utf8 &file, unsigned long sid) {
        note("loadRip " + s(file) + " " + n(sid));
        return true;
    };
    h.saveRipList = [](const uniString::utf8 &file, unsigned long sid) {
        note("saveRip " + s(file) + " " + n(sid));
        return true;
    };
    h.removeRip = [](const uniString::utf8 &address, unsigned long sid, bool anyEntry) {
        note("removeRip '" + s(address) + "' " + n(sid) + (anyEntry ? " any" : ""));
        return true;
    };
    h.setPublicAddress = [](const uniString::utf8 &address) { note("setPublicAddress " + s(address)); };
    h.startRelay = [](const config::streamConfig &record) { note("startRelay " + n(record.streamID)); };
    return h;
}

// Installs the fakes on a fresh world for one scope.
class installed {
public:
    // The returned table is kept for the destructor to put back. The world is not saved, so a
    // nested instance wipes the outer one's records.
    installed() : m_previous(setConfigReloadHooks(table())) { w() = world{}; }
    ~installed() { setConfigReloadHooks(m_previous); }
    installed(const installed &) = delete;
    installed &operator=(const installed &) = delete;

private:
    configReloadHooks m_previous;
};

} // namespace fakeReload
