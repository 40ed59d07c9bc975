// The one table by which config/ calls up into what lives above it during a reload: the stream registry,
// the W3C logs, the ban and reserved lists, the service frame's public address, and the relays. main.cpp
// installs it before the service runs. A missing hook does nothing (no stream reads as live). Every call
// through here is made while no configuration mutex is held: the callees lock it themselves.
#pragma once

#include "config/config.h"
#include "foundation/uniString.h"

#include <map>

class streamData;

struct configReloadHooks {
    // ---- the stream registry --------------------------------------------------------------------------
    // A found stream carries one more reference, which releaseStream gives back (use heldStream).
    streamData *(*accessStream)(unsigned long sid) = nullptr;
    void (*releaseStream)(streamData *stream) = nullptr;
    bool (*isRelayStream)(unsigned long sid) = nullptr;
    bool (*isSourceConnected)(unsigned long sid) = nullptr;
    void (*killSource)(unsigned long sid) = nullptr;
    void (*killAllSources)() = nullptr;
    void (*applyStreamConfig)(streamData *stream, unsigned long sid, const uniString::utf8 &authhash,
                              const uniString::utf8 &path, unsigned long maxUser,
                              unsigned long maxBitrate) = nullptr;
    void (*trimSongHistory)(streamData *stream) = nullptr;
    int (*getRelayStatus)(unsigned long sid, bool &notFound) = nullptr;
    void (*setRelayStatus)(unsigned long sid, int status) = nullptr;
    // The live stream IDs, one snapshot in ascending order.
    std::map<unsigned long, unsigned long> (*getStreamIds)() = nullptr;

    // ---- W3C logs, ban and reserved lists ---------------------------------------------------------------
    void (*openW3CLog)(const uniString::utf8 &file, unsigned long sid) = nullptr;
    void (*closeW3CLog)(unsigned long sid) = nullptr;
    bool (*loadBanList)(const uniString::utf8 &file, unsigned long sid) = nullptr;
    bool (*saveBanList)(const uniString::utf8 &file, unsigned long sid) = nullptr;
    bool (*removeBan)(const uniString::utf8 &address, unsigned mask, unsigned long sid,
                      bool anyEntry) = nullptr;
    bool (*loadRipList)(const uniString::utf8 &file, unsigned long sid) = nullptr;
    bool (*saveRipList)(const uniString::utf8 &file, unsigned long sid) = nullptr;
    bool (*removeRip)(const uniString::utf8 &address, unsigned long sid, bool anyEntry) = nullptr;

    // ---- the service frame --------------------------------------------------------------------------------
    // The trusted directory peer needs no hook: the main loop resolves `ypaddr` again after every reload
    // (and when it changed), so no worker that runs a reload waits on the resolver.
    // The new dstip: the address listeners are given, or (empty, "any") the host's own name's, looked up
    // off the calling thread.
    void (*setPublicAddress)(const uniString::utf8 &destIP) = nullptr;

    // ---- relays
    // ----------------------------------------------------------------------------------------------- By the
    // stream's relay status: none creates and schedules a relay, "stop requested" lets the running one carry
    // on, "running" does nothing.
    void (*startRelay)(const config::streamConfig &record) = nullptr;
};

// Replaces the installed table and returns the previous one. Main thread, before the service runs (tests:
// before the code under test runs).
configReloadHooks setConfigReloadHooks(const configReloadHooks &hooks);
const configReloadHooks &installedConfigReloadHooks();

// One reference to a live stream, taken through accessStream and given back when the holder goes, so a
// reload never leaves a reference behind (also when a step throws).
class heldStream {
public:
    explicit heldStream(unsigned long sid);
    ~heldStream();
    heldStream(const heldStream &) = delete;
    heldStream &operator=(const heldStream &) = delete;

    streamData *get() const { return m_stream; }
    explicit operator bool() const { return m_stream != nullptr; }

private:
    streamData *m_stream = nullptr;
};

// The calls themselves, each a no-op (false, 0, empty) while its hook is missing.
namespace configReloadCalls {
bool isStreamLive(unsigned long sid); // a lookup whose reference is given back at once
bool isRelayStream(unsigned long sid);
bool isSourceConnected(unsigned long sid);
void killSource(unsigned long sid);
void killAllSources();
void applyStreamConfig(const heldStream &stream, unsigned long sid, const uniString::utf8 &authhash,
                       const uniString::utf8 &path, unsigned long maxUser, unsigned long maxBitrate);
void trimSongHistory(const heldStream &stream);
int getRelayStatus(unsigned long sid, bool &notFound);
void setRelayStatus(unsigned long sid, int status);
std::map<unsigned long, unsigned long> getStreamIds();

void openW3CLog(const uniString::utf8 &file, unsigned long sid);
void closeW3CLog(unsigned long sid);
void loadBanList(const uniString::utf8 &file, unsigned long sid);
void saveBanList(const uniString::utf8 &file, unsigned long sid);
void removeBan(const uniString::utf8 &address, unsigned mask, unsigned long sid, bool anyEntry);
void loadRipList(const uniString::utf8 &file, unsigned long sid);
void saveRipList(const uniString::utf8 &file, unsigned long sid);
void removeRip(const uniString::utf8 &address, unsigned long sid, bool anyEntry);

void setPublicAddress(const uniString::utf8 &address);
// Logs that no relay can start when the relays are not part of the build.
void startRelay(const config::streamConfig &record);
} // namespace configReloadCalls
