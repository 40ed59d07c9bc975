// Binds each reload hook to its stream, list, log or service-frame operation. Nothing here holds a lock;
// the operations take their own.
#include "streams/configReloadTargets.h"

#include "config/serviceFlags.h"
#include "service/serverInfo.h"
#include "service/w3cLog.h"
#include "streams/banList.h"
#include "streams/ripList.h"
#include "streams/streamData.h"

using uniString::utf8;

// Builds the table of calls that a configuration reload works through, and returns it by value.
// Each entry is a small function that forwards its arguments to a static streamData function, to a
// method of the stream it is handed, to the shared ban or reserved list, or to a log function. A
// few add something of their own, such as a log prefix or the base port. Building the table calls
// none of these operations; they run when a hook is called.
configReloadHooks configReloadTargets() {
    configReloadHooks h;
    h.accessStream = [](unsigned long sid) { return streamData::accessStream(sid); };
    h.releaseStream = [](streamData *stream) { streamData::releaseStream("[CONFIG] ", stream); };
    h.isRelayStream = [](unsigned long sid) { return streamData::isRelayStream(sid); };
    h.isSourceConnected = [](unsigned long sid) { return streamData::isSourceConnected(sid); };
    h.killSource = [](unsigned long sid) { streamData::killSource(sid); };
    h.killAllSources = [] { streamData::killAllSources(); };
    // Works on the stream pointer it is given and does not test it, so the caller must pass a live
    // stream.
    h.applyStreamConfig = [](streamData *stream, unsigned long sid, const utf8 &authhash, const utf8 &path,
                             unsigned long maxUser, unsigned long maxBitrate) {
        stream->applyStreamConfig(sid, authhash, path, maxUser, maxBitrate);
    };
    h.trimSongHistory = [](streamData *stream) { stream->trimSongHistory(); };
    // notFound is passed through by reference, so the caller gets it back beside the returned
    // status.
    h.getRelayStatus = [](unsigned long sid, bool &notFound) {
        return streamData::getRelayStatus(sid, notFound);
    };
    h.setRelayStatus = [](unsigned long sid, int status) { streamData::setRelayStatus(sid, status); };
    h.getStreamIds = [] { return streamData::getStreamIds(); };

    h.openW3CLog = [](const utf8 &file, unsigned long sid) { openW3CLog(file, sid); };
    h.closeW3CLog = [](unsigned long sid) { closeW3CLog(sid); };
    h.loadBanList = [](const utf8 &file, unsigned long sid) { return banListInstance.load(file, sid); };
    h.saveBanList = [](const utf8 &file, unsigned long sid) { return banListInstance.save(file, sid); };
    h.removeBan = [](const utf8 &address, unsigned mask, unsigned long sid, bool anyEntry) {
        return banListInstance.remove(address, mask, sid, anyEntry);
    };
    h.loadRipList = [](const utf8 &file, unsigned long sid) { return ripListInstance.load(file, sid); };
    h.saveRipList = [](const utf8 &file, unsigned long sid) { return ripListInstance.save(file, sid); };
    h.removeRip = [](const utf8 &address, unsigned long sid, bool anyEntry) {
        return ripListInstance.remove(address, sid, anyEntry);
    };

    // The base port is read at each call, not when the table is built, so a port changed in
    // between is the one used.
    h.setPublicAddress = [](const utf8 &destIP) { settlePublicAddress(destIP, basePort.load()); };
    // startRelay lives above streams/: main.cpp adds it.
    return h;
}
