// Storage of the reload's hook table and the guarded calls through it. Written only before the service runs
// (or by a test before the code under test), so readers need no lock; nothing here takes a lock or reads an
// option itself.
#include "config/configReloadHooks.h"

#include "foundation/stringUtil.h"
#include "foundation/systemLogger.h"

using uniString::utf8;

namespace {
// Holds one process-wide table of function pointers and forwards each reload step through it,
// testing the pointer first, so a partly filled table still works. The table is a function-local
// static, built on first use with its pointers null. Steps that work on a stream itself take a
// heldStream, whose reference lasts as long as the caller keeps the holder.
configReloadHooks &installed() {
    static configReloadHooks hooks;
    return hooks;
}
const configReloadHooks &h() { return installed(); }
} // namespace

// The table is replaced whole, not merged: a pointer left null in the new one becomes a missing
// hook. The old table is copied out first, so a test can restore it by passing the result back in.
configReloadHooks setConfigReloadHooks(const configReloadHooks &hooks) {
    configReloadHooks previous = installed();
    installed() = hooks;
    return previous;
}

// This refers to the table itself, so a later setConfigReloadHooks shows through it. Copy it to
// keep a snapshot.
const configReloadHooks &installedConfigReloadHooks() { return installed(); }

heldStream::heldStream(unsigned long sid) {
    // Without a way to give it back, a reference is never taken.
    if (h().accessStream && h().releaseStream)
        m_stream = h().accessStream(sid);
}

// The release pointer is read again here, so the table must not be swapped while a holder exists,
// or the reference would go back through other hooks than it came from.
heldStream::~heldStream() {
    if (m_stream && h().releaseStream) {
        try {
            h().releaseStream(m_stream);
        } catch (...) {
            // A destructor must not throw; the registry reports a broken count itself.
        }
    }
}

namespace configReloadCalls {

// The temporary holder lives until the end of the expression, so the answer is only a snapshot:
// the stream may be gone by the time the caller acts on it.
bool isStreamLive(unsigned long sid) { return static_cast<bool>(heldStream(sid)); }
bool isRelayStream(unsigned long sid) { return h().isRelayStream && h().isRelayStream(sid); }
bool isSourceConnected(unsigned long sid) { return h().isSourceConnected && h().isSourceConnected(sid); }

void killSource(unsigned long sid) {
    if (h().killSource)
        h().killSource(sid);
}

void killAllSources() {
    if (h().killAllSources)
        h().killAllSources();
}

void applyStreamConfig(const heldStream &stream, unsigned long sid, const utf8 &authhash, const utf8 &path,
                       unsigned long maxUser, unsigned long maxBitrate) {
    if (stream && h().applyStreamConfig)
        h().applyStreamConfig(stream.get(), sid, authhash, path, maxUser, maxBitrate);
}

void trimSongHistory(const heldStream &stream) {
    if (stream && h().trimSongHistory)
        h().trimSongHistory(stream.get());
}

int getRelayStatus(unsigned long sid, bool &notFound) {
    if (h().getRelayStatus)
        return h().getRelayStatus(sid, notFound);
    // Without this the 0 below could pass for a real relay status.
    notFound = true;
    return 0;
}

void setRelayStatus(unsigned long sid, int status) {
    if (h().setRelayStatus)
        h().setRelayStatus(sid, status);
}

std::map<unsigned long, unsigned long> getStreamIds() {
    return h().getStreamIds ? h().getStreamIds() : std::map<unsigned long, unsigned long>{};
}

void openW3CLog(const utf8 &file, unsigned long sid) {
    if (h().openW3CLog)
        h().openW3CLog(file, sid);
}

void closeW3CLog(unsigned long sid) {
    if (h().closeW3CLog)
        h().closeW3CLog(sid);
}

// The hook's bool result is dropped, as in the five list calls below, so the caller carries on the
// same way whatever the hook reports.
void loadBanList(const utf8 &file, unsigned long sid) {
    if (h().loadBanList)
        h().loadBanList(file, sid);
}

void saveBanList(const utf8 &file, unsigned long sid) {
    if (h().saveBanList)
        h().saveBanList(file, sid);
}

void removeBan(const utf8 &address, unsigned mask, unsigned long sid, bool anyEntry) {
    if (h().removeBan)
        h().removeBan(address, mask, sid, anyEntry);
}

void loadRipList(const utf8 &file, unsigned long sid) {
    if (h().loadRipList)
        h().loadRipList(file, sid);
}

void saveRipList(const utf8 &file, unsigned long sid) {
    if (h().saveRipList)
        h().saveRipList(file, sid);
}

void removeRip(const utf8 &address, unsigned long sid, bool anyEntry) {
    if (h().removeRip)
        h().removeRip(address, sid, anyEntry);
}

void setPublicAddress(const utf8 &address) {
    if (h().setPublicAddress)
        h().setPublicAddress(address);
}

// The one call that speaks up when its hook is missing: a configured relay would otherwise stay
// idle with nothing in the log to say why.
void startRelay(const config::streamConfig &record) {
    if (h().startRelay)
        h().startRelay(record);
    else
        logWarning("[CONFIG] Relaying is not available in this build - stream #" +
                   utf8(stringUtil::tos(record.streamID)) + " is not relayed");
}

} // namespace configReloadCalls
