// The process-wide stream registry: lookups that hand out counted references, releases that delete a stream
// at its last reference, source loss, kills, relay states, enumeration and the request-path mapping.
// It never creates a stream (the creation code does) and never holds a stream lock while waiting for the
// registry lock.
#include "streams/streamData.h"

#include "config/config.h"
#include "foundation/monotonicClock.h"
#include "foundation/stringUtil.h"
#include "foundation/systemLogger.h"
#include "service/runState.h"

#include <stdexcept>

using uniString::utf8;
using lock_t = KTQ_namespace::mutexLocker;

KTQ_namespace::mutex streamData::registryLock;
std::set<streamData *> streamData::allStreams;
std::map<unsigned long, streamData *> streamData::streamsById;
std::map<streamData *, int> streamData::refCounts;
std::map<streamData *, bool> streamData::sourceConnectedFlags;
std::map<unsigned long, time_t> streamData::streamStartTimes;
KTQ_namespace::mutex streamData::relayStateLock;
std::map<unsigned long, int> streamData::relayStates;

// ---- the object's own lifetime fields ---------------------------------------

bool streamData::isDead() const { return dead.load(std::memory_order_acquire); }

unsigned long streamData::getID() const {
    lock_t guard(streamLock);
    return dead ? 0 : streamID;
}

int streamData::getSourceTakeover() const {
    lock_t guard(streamLock);
    return sourceTakeover;
}

void streamData::setSourceTakeover(int code) {
    lock_t guard(streamLock);
    sourceTakeover = code;
}

void streamData::markDead() {
    {
        lock_t guard(streamLock);
        _removeFromDirectory();
        dead = true;
        // The feeder sees the mark in its next slice, which this asks for now.
        if (workerSignal *worker = feederWorker.load())
            worker->set();
    }
    // Waiting listeners see the dead flag at once instead of at their inactivity limit.
    wakeAllListeners();
}

// ---- internals, registry lock held --------------------------------------------

void streamData::_setSourceConnected(streamData *stream, bool connected) {
    sourceConnectedFlags[stream] = connected;
    stream->sourceAttached.store(connected, std::memory_order_release);
}

streamData *streamData::_liveStream(unsigned long sid) {
    auto it = streamsById.find(sid);
    return it == streamsById.end() ? nullptr : it->second;
}

void streamData::_registerStream(streamData *stream) {
    const unsigned long sid = stream->streamID;
    streamsById[sid] = stream;
    allStreams.insert(stream);
    streamStartTimes[sid] = monotonicClock::seconds();
    refCounts[stream] = 1;
    _setSourceConnected(stream, true);
}

// The relay URL and backup fields are written only by stream set-up, which holds the registry lock; reading
// them under the stream lock as well keeps every reader of info under it.
bool streamData::_isBackupStream(unsigned long sid) {
    streamData *s = _liveStream(sid);
    if (!s)
        return false;
    lock_t guard(s->streamLock);
    return !s->info.backupURL.empty() && s->info.backupActive;
}

bool streamData::_isRelayStream(unsigned long sid) {
    streamData *s = _liveStream(sid);
    if (!s)
        return false;
    lock_t guard(s->streamLock);
    return !s->info.relayURL.empty();
}

// The count is checked before the object is read: a release without a reference may name an object that
// is already gone.
std::map<streamData *, int>::iterator streamData::_countOf(const utf8 &logPrefix, streamData *stream) {
    auto rc = refCounts.find(stream);
    if (rc == refCounts.end())
        throw std::logic_error(
            (logPrefix + "Fatal internal error. Stream reference counts corrupted").toStdString());
    return rc;
}

bool streamData::_releaseStream(const utf8 &logPrefix, streamData *stream) {
    auto rc = _countOf(logPrefix, stream);
    const unsigned long id = stream->getID();
    if (--rc->second > 0)
        return false;
    // A stream fed by its backup source stays in place at count 0 while the server runs.
    if (getRunState() == 0 && _isBackupStream(id))
        return false;

    if (id != 0) {
        // A live stream is the one under its ID; the check keeps a broken caller from erasing another's.
        auto it = streamsById.find(id);
        if (it != streamsById.end() && it->second == stream) {
            // A relayed stream's relay outlives it: the connector that runs or waits to reconnect keeps its
            // status 1, or the last listener leaving would make it give up at its next attempt.
            const bool relayed = _isRelayStream(id);
            streamsById.erase(it);
            streamStartTimes.erase(id);
            lock_t relayGuard(relayStateLock);
            const auto state = relayStates.find(id);
            if (state != relayStates.end() && !(relayed && state->second == 1))
                relayStates.erase(state);
        }
    }
    _deleteStream(rc);

    if (id != 0 && globalConfig().streamDataDebug())
        logDebug(logPrefix + "Cleaning up stream ID " + stringUtil::tos(id));
    return true;
}

// A stream kept at count 0 for its backup source has no holder left to release it once it is out of the
// table: it goes now, or never.
void streamData::_deleteIfUnheld(streamData *stream) {
    auto rc = refCounts.find(stream);
    if (rc != refCounts.end() && rc->second <= 0)
        _deleteStream(rc);
}

void streamData::_deleteStream(std::map<streamData *, int>::iterator count) {
    streamData *stream = count->first;
    refCounts.erase(count);
    sourceConnectedFlags.erase(stream);
    allStreams.erase(stream);
    delete stream;
}

void streamData::_killStream(unsigned long sid) {
    auto it = streamsById.find(sid);
    if (it == streamsById.end())
        return;
    streamData *stream = it->second;
    stream->markDead();
    {
        lock_t relayGuard(relayStateLock);
        relayStates.erase(sid);
    }
    streamStartTimes.erase(sid);
    streamsById.erase(it);
    _deleteIfUnheld(stream);
}

void streamData::_dumpStream(unsigned long sid, streamData *stream) {
    auto it = streamsById.find(sid);
    if (it != streamsById.end() && it->second == stream) {
        streamsById.erase(it);
        streamStartTimes.erase(sid);
    }
    stream->markDead();
    _deleteIfUnheld(stream);
}

// ---- lookups and releases -------------------------------------------------------

streamData *streamData::accessStream(unsigned long sid) {
    lock_t guard(registryLock);
    streamData *s = _liveStream(sid);
    if (s)
        ++refCounts[s];
    return s;
}

streamData *streamData::accessStreamWithStatus(unsigned long sid, bool &sourceConnected) {
    lock_t guard(registryLock);
    streamData *s = _liveStream(sid);
    if (s) {
        ++refCounts[s];
        sourceConnected = sourceConnectedFlags[s];
    }
    return s;
}

void streamData::releaseStream(const utf8 &logPrefix, streamData *stream) {
    lock_t guard(registryLock);
    _releaseStream(logPrefix, stream);
}

void streamData::noteFeederWorker(workerSignal *worker) noexcept {
    if (feederWorker.load(std::memory_order_relaxed) != worker)
        feederWorker.store(worker);
}

void streamData::forgetFeederWorker() {
    lock_t guard(streamLock);
    feederWorker.store(nullptr);
}

void streamData::streamSourceLost(const utf8 &logPrefix, streamData *stream) {
    stream->forgetFeederWorker();
    stream->sumUpIntakeComplaints(logPrefix, true);
    lock_t guard(registryLock);
    _countOf(logPrefix, stream);
    const unsigned long id = stream->getID();
    const bool autoDump = globalConfig().effective_stream_autoDumpUsers(id);
    if (_releaseStream(logPrefix, stream))
        return;
    _setSourceConnected(stream, false);
    if (autoDump) {
        _dumpStream(id, stream); // wakes the listeners as it marks the stream dead
        return;
    }
    // A listener that has caught up, or holds bytes back for a fuller send, is woken now: it finishes the
    // ring and then plays the backup file instead of waiting out its inactivity limit.
    stream->wakeAllListeners();
}

void streamData::killSource(unsigned long sid) {
    lock_t guard(registryLock);
    {
        // One hold of the relay-state lock, so a relay that sets its state meanwhile is not overwritten.
        lock_t relayGuard(relayStateLock);
        auto it = relayStates.find(sid);
        if (it != relayStates.end() && it->second == 1)
            it->second = 2;
    }
    _killStream(sid);
}

void streamData::killAllSources() {
    lock_t guard(registryLock);
    const std::set<streamData *> streams = allStreams; // the unheld leave the set as they go
    for (streamData *s : streams) {
        s->markDead();
        _deleteIfUnheld(s);
    }
    streamsById.clear();
}

// ---- flags, relay states and small tables -------------------------------------------

bool streamData::isSourceConnected(unsigned long sid) {
    lock_t guard(registryLock);
    streamData *s = _liveStream(sid);
    return s ? sourceConnectedFlags[s] : false;
}

bool streamData::isStreamSourceConnected(streamData *stream) {
    lock_t guard(registryLock);
    return sourceConnectedFlags[stream];
}

int streamData::getRelayStatus(unsigned long sid, bool &notFound) {
    lock_t guard(relayStateLock);
    auto it = relayStates.find(sid);
    notFound = it == relayStates.end();
    return notFound ? 0 : it->second;
}

void streamData::setRelayStatus(unsigned long sid, int state) {
    lock_t guard(relayStateLock);
    relayStates[sid] = state;
}

void streamData::renewRelayStatus(unsigned long sid) {
    lock_t guard(relayStateLock);
    auto it = relayStates.find(sid);
    if (it != relayStates.end() && it->second != 2)
        it->second = 1;
}

bool streamData::claimRelayStart(unsigned long sid) {
    lock_t guard(relayStateLock);
    int &state = relayStates[sid]; // a missing entry reads as 0
    const bool makeRelay = state == 0;
    state = 1;
    return makeRelay;
}

bool streamData::isRelayStream(unsigned long sid) {
    lock_t guard(registryLock);
    return _isRelayStream(sid);
}

bool streamData::isBackupStream(unsigned long sid) {
    lock_t guard(registryLock);
    return _isBackupStream(sid);
}

unsigned streamData::totalStreams() {
    lock_t guard(registryLock);
    return static_cast<unsigned>(allStreams.size());
}

unsigned long streamData::getStreamIdByIndex(unsigned index) {
    lock_t guard(registryLock);
    if (index >= streamsById.size())
        return 0;
    auto it = streamsById.begin();
    std::advance(it, index);
    return it->second->getID();
}

std::map<unsigned long, unsigned long> streamData::getStreamIds() {
    std::map<unsigned long, unsigned long> ids;
    lock_t guard(registryLock);
    for (const auto &[sid, s] : streamsById) {
        const unsigned long id = s->getID();
        if (id != 0)
            ids[id] = id;
    }
    return ids;
}

// A missing ID reads as 0 without adding an entry: IDs come from requests, and the table must not grow
// with every number a client asks about.
time_t streamData::getStreamStartTime(unsigned long sid) {
    lock_t guard(registryLock);
    auto it = streamStartTimes.find(sid);
    return it == streamStartTimes.end() ? 0 : it->second;
}

utf8 streamData::getStreamContentType(unsigned long sid) {
    lock_t guard(registryLock);
    streamData *s = _liveStream(sid);
    if (!s)
        return utf8();
    lock_t streamGuard(s->streamLock);
    return s->info.contentType;
}

// ---- request paths ----------------------------------------------------------------------

namespace {

const char streamPrefix[] = "/stream/";
const std::size_t streamPrefixLength = sizeof(streamPrefix) - 1;

bool beginsWith(const utf8 &text, const utf8 &head) {
    return text.size() >= head.size() && text.compare(0, head.size(), head) == 0;
}

// The leading decimal digits after "/stream/" (0 when there are none, or when they run past any stream ID:
// the number comes from a client); a text after it without "/" means the request lacks its trailing slash.
unsigned long numberedStream(const utf8 &path, bool &noTrailingSlash) {
    const utf8 rest = path.substr(streamPrefixLength);
    if (rest.find('/') == utf8::npos)
        noTrailingSlash = true;
    unsigned long long n = 0;
    for (const unsigned char c : rest) {
        if (c < '0' || c > '9')
            break;
        n = n * 10 + (c - '0');
        if (n > 0xFFFFFFFFull)
            return 0;
    }
    return static_cast<unsigned long>(n);
}

} // namespace

unsigned long streamData::getStreamIdFromPath(const utf8 &path, bool &noTrailingSlash,
                                              const std::map<unsigned long, utf8> &streamPaths) {
    const bool numbered = beginsWith(path, utf8(streamPrefix));
    if (streamPaths.empty()) {
        if (numbered)
            return numberedStream(path, noTrailingSlash);
        return 1;
    }
    unsigned long result = 1;
    for (const auto &[sid, configured] : streamPaths) {
        if (configured == path)
            return sid;
        if (!configured.empty() && beginsWith(path, configured) && path.size() > configured.size() &&
            (path[configured.size()] == ';' || path[configured.size()] == '/'))
            return sid;
        if (path == "/")
            return 1;
        if (numbered)
            result = numberedStream(path, noTrailingSlash);
    }
    return result;
}

unsigned long streamData::getStreamIdFromPath(const utf8 &path, bool &noTrailingSlash) {
    std::map<unsigned long, utf8> streamPaths;
    for (const auto &[sid, record] : globalConfig().getStreamConfigs(true))
        streamPaths[sid] = record.path;
    return getStreamIdFromPath(path, noTrailingSlash, streamPaths);
}

// ---- reload and small setters -------------------------------------------------------------

void streamData::applyStreamConfig(unsigned long sid, const utf8 &authhash, const utf8 &path,
                                   unsigned long maxUser, unsigned long maxBitrate) {
    lock_t guard(registryLock);
    bool authhashChanged = false, pathChanged = false, hadAuthhash = false;
    {
        lock_t streamGuard(streamLock);
        const utf8 defaultPath =
            (sid == 0 || sid == 1) ? utf8("/") : utf8(streamPrefix) + stringUtil::tos(sid) + "/";
        // What listeners and the directory are given: no path of its own is the stream's default one.
        const auto shown = [&defaultPath](const utf8 &p) { return p.empty() ? defaultPath : p; };
        authhashChanged = authhash != info.authHash;
        pathChanged = shown(path) != shown(info.publicURL.path);
        hadAuthhash = !info.authHash.empty();
    }
    const bool relist = authhashChanged || pathChanged;
    // The old listing goes with the old path; the new one is made with the new path.
    if (relist && hadAuthhash)
        removeFromDirectory();
    {
        lock_t streamGuard(streamLock);
        info.authHash = authhash;
        info.streamMaxUser = maxUser;
        info.streamMaxBitrate = maxBitrate;
        if (pathChanged)
            info.publicURL.path = path;
    }
    if (relist && !authhash.empty())
        addToDirectory();
}

void streamData::setStreamMessage(const utf8 &text) {
    lock_t guard(streamLock);
    info.streamMessage = text;
}

void streamData::setDJName(const utf8 &dj) {
    if (dj.empty())
        return;
    lock_t guard(streamLock);
    info.djName = dj;
}

void streamData::setSourceHost(const utf8 &hostName) {
    lock_t guard(streamLock);
    info.sourceHost = hostName;
}

void streamData::updateSourceUserAgent(const utf8 &userAgent, bool force) {
    if (userAgent.empty())
        return;
    lock_t guard(streamLock);
    if (force || info.sourceType == ICY_SOURCE)
        info.sourceUserAgent = userAgent;
}
