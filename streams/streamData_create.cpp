// Stream creation and replacement: what a logged-in source gets for its stream ID (new, reused, replaced on
// a format change, taken over from the backup source, or refused), the creation constructors and the set-up
// of the stream information from ICY headers or a framed description. Ring sizing belongs to the ring code.
#include "streams/streamData.h"

#include "config/config.h"
#include "foundation/monotonicClock.h"
#include "foundation/stringUtil.h"
#include "foundation/systemLogger.h"
#include "service/logPrefix.h"

#include <climits>
#include <optional>

using uniString::utf8;
using lock_t = KTQ_namespace::mutexLocker;

namespace {

// What a framed message can carry: below the minimum framing makes no progress, above it the message
// would not fit its 16-bit length with the header.
constexpr unsigned long minPayloadSize = 256;
constexpr unsigned long maxPayloadSize = 16377;

// The largest icy-br whose bit rate (x 1000) still fits an int.
constexpr long maxIcyBitrate = INT_MAX / 1000;

const utf8 *findHeader(const streamData::headerMap_t &headers, const char *name) {
    auto it = headers.find(utf8(name));
    return it == headers.end() ? nullptr : &it->second;
}

utf8 headerOr(const streamData::headerMap_t &headers, const char *name, const char *fallback) {
    const utf8 *v = findHeader(headers, name);
    return v ? *v : utf8(fallback);
}

// A leading decimal number as atoi reads it, saturating instead of overflowing, then held to 0...limit:
// these come from the source, and a negative or huge figure must not reach the ring sizing.
int headerNumber(const streamData::headerMap_t &headers, const char *name, long limit) {
    const utf8 *v = findHeader(headers, name);
    if (!v)
        return 0;
    std::size_t i = 0;
    while (i < v->size() && ((*v)[i] == ' ' || ((*v)[i] >= '\t' && (*v)[i] <= '\r')))
        ++i;
    bool negative = false;
    if (i < v->size() && ((*v)[i] == '-' || (*v)[i] == '+'))
        negative = (*v)[i++] == '-';
    long n = 0;
    for (; i < v->size() && (*v)[i] >= '0' && (*v)[i] <= '9'; ++i) {
        n = n * 10 + ((*v)[i] - '0');
        if (n > limit)
            n = limit; // keeps the product small; every further digit only saturates again
    }
    return negative ? 0 : static_cast<int>(n);
}

// Missing, empty, or beginning with f, n or 0 (either case) is false.
bool headerFlag(const streamData::headerMap_t &headers, const char *name) {
    const utf8 *v = findHeader(headers, name);
    if (!v || v->empty())
        return false;
    switch ((*v)[0]) {
    case 'f':
    case 'F':
    case 'n':
    case 'N':
    case '0':
        return false;
    default:
        return true;
    }
}

// The content type the headers announce, normalised as players expect it.
utf8 headerContentType(const streamData::headerMap_t &headers) {
    utf8 type = headerOr(headers, "content-type", "audio/mpeg");
    if (type == "mp3" || type == "audio/mp3")
        type = "audio/mpeg";
    else if (type == "audio/aac")
        type = "audio/aacp";
    return type;
}

int dataTypeOf(const utf8 &contentType) {
    if (contentType.empty() || contentType == "audio/mpeg" || contentType == "audio/mp3")
        return 0x7000;
    if (contentType == "audio/ogg" || contentType == "application/ogg")
        return 0x8004;
    return 0x8003;
}

// The public-server setting in force for sid: its own slot first, then the global one. Read before any
// stream lock is taken.
utf8 publicServerSetting(unsigned long sid) {
    utf8 v = stringUtil::toLower(globalConfig().stream_publicServer(sid));
    if (v.empty())
        v = stringUtil::toLower(globalConfig().publicServer());
    return v;
}

int relayStateFor(const utf8 &relayURL, bool isBackup) { return (!relayURL.empty() || isBackup) ? 1 : 0; }

// The facts about the source and the stream's configuration, the same for both kinds of source.
void applySourceFacts(streamData::streamInfo &info, streamData::source_t type, const utf8 &djName,
                      const utf8 &authhash, const utf8 &sourceAddress, int sourcePort,
                      const urlUtils::urlBuilder &publicURL, const utf8 &relayURL, const utf8 &backupURL,
                      unsigned long maxUser, unsigned long maxBitrate, bool allowPublicRelay, bool isBackup) {
    info.backupActive = isBackup;
    info.djName = djName;
    info.allowPublicRelay = allowPublicRelay;
    info.streamMaxBitrate = maxBitrate;
    info.streamMaxUser = maxUser;
    info.authHash = authhash;
    info.publicURL = publicURL;
    info.sourceAddress = sourceAddress;
    info.sourceHost.clear(); // the new source stores its own
    info.sourcePort = sourcePort;
    info.relayURL = relayURL;
    info.backupURL = backupURL;
    info.sourceType = type;
}

} // namespace

// ---- set-up --------------------------------------------------------------------------------

void streamData::_finishSetup(unsigned long sid, const utf8 &publicServer) {
    if (publicServer == "always")
        info.streamPublic = true;
    else if (publicServer == "never")
        info.streamPublic = false;
    info.dataType = dataTypeOf(info.contentType);
    if (info.contentType.empty())
        logWarning(utf8("Content type of stream ") + stringUtil::tos(sid) +
                   " is empty. Intro and backup files may not work.");
    streamStartTimes[sid] = monotonicClock::seconds();
    lastReportTime = streamStartTimes[sid];
    _restartOggIntake();
}

void streamData::setupStream(source_t type, unsigned long sid, const utf8 &djName, const utf8 &authhash,
                             const headerMap_t &icyHeaders, const utf8 &sourceAddress, int sourcePort,
                             const urlUtils::urlBuilder &publicURL, const utf8 &relayURL,
                             const utf8 &backupURL, unsigned long maxUser, unsigned long maxBitrate,
                             bool allowPublicRelay, bool isBackup) {
    const utf8 publicServer = publicServerSetting(sid);
    lock_t guard(streamLock);
    applySourceFacts(info, type, djName, authhash, sourceAddress, sourcePort, publicURL, relayURL, backupURL,
                     maxUser, maxBitrate, allowPublicRelay, isBackup);
    info.streamName = headerOr(icyHeaders, "icy-name", "");
    info.streamGenre = headerOr(icyHeaders, "icy-genre", "Misc");
    info.bitrate = headerNumber(icyHeaders, "icy-br", maxIcyBitrate);
    info.streamURL = headerOr(icyHeaders, "icy-url", "");
    info.streamKVL = headerOr(icyHeaders, "icy-kvl", "");
    info.streamPXW = headerOr(icyHeaders, "icy-pxw", "");
    info.streamIRC = headerOr(icyHeaders, "icy-irc", "");
    info.contentType = headerContentType(icyHeaders);
    info.streamPublic = headerFlag(icyHeaders, "icy-pub");
    info.icyReset = headerFlag(icyHeaders, "icy-reset");
    info.icyPrebuffer = headerNumber(icyHeaders, "icy-prebuffer", INT_MAX);
    info.avgBitrate = info.bitrate * 1000;
    info.maxBitrate = info.bitrate * 1000;
    info.maxPayloadSize = static_cast<int>(maxPayloadSize);
    _finishSetup(sid, publicServer);
}

void streamData::setupStream(source_t type, unsigned long sid, const utf8 &djName, const utf8 &authhash,
                             const mrdxConfigData_t &description, const utf8 &sourceAddress, int sourcePort,
                             const urlUtils::urlBuilder &publicURL, const utf8 &relayURL,
                             const utf8 &backupURL, unsigned long maxUser, unsigned long maxBitrate,
                             bool allowPublicRelay, bool isBackup) {
    const utf8 publicServer = publicServerSetting(sid);
    lock_t guard(streamLock);
    applySourceFacts(info, type, djName, authhash, sourceAddress, sourcePort, publicURL, relayURL, backupURL,
                     maxUser, maxBitrate, allowPublicRelay, isBackup);
    info.streamName = description.icyName;
    info.streamGenre = description.icyGenre;
    info.streamURL = description.icyURL;
    info.bitrate = description.avgBitrate / 1000;
    info.streamKVL.clear();
    info.streamPXW.clear();
    info.contentType = description.mimeType;
    info.streamPublic = description.icyPub != 0;
    info.icyReset = false;
    info.icyPrebuffer = 0;
    info.avgBitrate = description.avgBitrate;
    info.maxBitrate = description.maxBitrate;
    info.maxPayloadSize = static_cast<int>(description.maxPayloadSize); // clamped by createStreamV2
    _finishSetup(sid, publicServer);
}

bool streamData::formatMatches(const headerMap_t &icyHeaders) const {
    lock_t guard(streamLock);
    if (info.sourceType != ICY_SOURCE)
        return false;
    return headerContentType(icyHeaders) == info.contentType &&
           headerNumber(icyHeaders, "icy-br", maxIcyBitrate) == info.bitrate;
}

// The source type is left out on purpose: a framed source whose figures match takes over an ICY stream.
bool streamData::formatMatches(const mrdxConfigData_t &description) const {
    lock_t guard(streamLock);
    return description.mimeType == info.contentType &&
           description.maxPayloadSize == static_cast<unsigned long>(info.maxPayloadSize) &&
           description.avgBitrate == info.avgBitrate && description.maxBitrate == info.maxBitrate;
}

// ---- construction ------------------------------------------------------------------------------

streamData::streamData(source_t type, unsigned long sid, const utf8 &djName, const utf8 &authhash,
                       const headerMap_t &icyHeaders, const utf8 &sourceAddress, int sourcePort,
                       const urlUtils::urlBuilder &publicURL, const utf8 &relayURL, const utf8 &backupURL,
                       unsigned long maxUser, unsigned long maxBitrate, bool allowPublicRelay, bool isBackup)
    : streamData(sid) {
    setupStream(type, sid, djName, authhash, icyHeaders, sourceAddress, sourcePort, publicURL, relayURL,
                backupURL, maxUser, maxBitrate, allowPublicRelay, isBackup);
    _setupBuffers(srcStreamAddrLogString(sourceAddress, sourcePort, sid));
}

streamData::streamData(source_t type, unsigned long sid, const utf8 &djName, const utf8 &authhash,
                       const mrdxConfigData_t &description, const utf8 &sourceAddress, int sourcePort,
                       const urlUtils::urlBuilder &publicURL, const utf8 &relayURL, const utf8 &backupURL,
                       unsigned long maxUser, unsigned long maxBitrate, bool allowPublicRelay, bool isBackup)
    : streamData(sid) {
    setupStream(type, sid, djName, authhash, description, sourceAddress, sourcePort, publicURL, relayURL,
                backupURL, maxUser, maxBitrate, allowPublicRelay, isBackup);
    _setupBuffers(srcStreamAddrLogString(sourceAddress, sourcePort, sid));
}

// ---- create, reuse, replace or refuse -------------------------------------------------------------

template <typename T>
streamData *streamData::_createNewStream(const utf8 &logPrefix, source_t type, unsigned long sid,
                                         const utf8 &djName, const utf8 &authhash, const T &description,
                                         const utf8 &sourceAddress, int sourcePort,
                                         const urlUtils::urlBuilder &publicURL, const utf8 &relayURL,
                                         const utf8 &backupURL, unsigned long maxUser,
                                         unsigned long maxBitrate, bool allowPublicRelay, bool isBackup) {
    // Set-up stamps the start time while it builds; a build that fails must leave the table as it was.
    std::optional<time_t> previousStart;
    if (auto it = streamStartTimes.find(sid); it != streamStartTimes.end())
        previousStart = it->second;
    streamData *stream = nullptr;
    try {
        stream =
            new streamData(type, sid, djName, authhash, description, sourceAddress, sourcePort, publicURL,
                           relayURL, backupURL, maxUser, maxBitrate, allowPublicRelay, isBackup);
    } catch (...) {
        if (previousStart)
            streamStartTimes[sid] = *previousStart;
        else
            streamStartTimes.erase(sid);
        throw;
    }

    // A stream being replaced leaves only now that its successor is built, so a failed build leaves it in
    // place; it lives on in the dead pool for the listeners still holding it.
    _killStream(sid);
    _registerStream(stream);
    setRelayStatus(sid, relayStateFor(relayURL, isBackup));

    if (globalConfig().streamDataDebug())
        logDebug(logPrefix + "Creating new stream for ID " + stringUtil::tos(sid));
    return stream;
}

template <typename T>
streamData *streamData::_createStreamOfType(const utf8 &logPrefix, source_t type, unsigned long sid,
                                            const utf8 &djName, const utf8 &authhash, const T &description,
                                            const utf8 &sourceAddress, int sourcePort,
                                            const urlUtils::urlBuilder &publicURL, const utf8 &relayURL,
                                            const utf8 &backupURL, unsigned long maxUser,
                                            unsigned long maxBitrate, bool allowPublicRelay, bool isBackup) {
    lock_t guard(registryLock);
    streamData *old = _liveStream(sid);
    if (!old)
        return _createNewStream(logPrefix, type, sid, djName, authhash, description, sourceAddress,
                                sourcePort, publicURL, relayURL, backupURL, maxUser, maxBitrate,
                                allowPublicRelay, isBackup);

    auto reuse = [&](bool backup) {
        old->setupStream(type, sid, djName, authhash, description, sourceAddress, sourcePort, publicURL,
                         relayURL, backupURL, maxUser, maxBitrate, allowPublicRelay, backup);
        _setSourceConnected(old, true);
        ++refCounts[old];
        return old;
    };

    if (!sourceConnectedFlags[old]) {
        // A returning source of the same format keeps the stream and its listeners.
        if (old->formatMatches(description))
            return reuse(isBackup);

        if (backupURL.empty() || _isBackupStream(sid)) {
            if (globalConfig().streamDataDebug())
                logDebug(logPrefix + "Source has changed. Moving old stream " + stringUtil::tos(sid) +
                         " to dead pool and creating a new one.");
            return _createNewStream(logPrefix, type, sid, djName, authhash, description, sourceAddress,
                                    sourcePort, publicURL, relayURL, backupURL, maxUser, maxBitrate,
                                    allowPublicRelay, isBackup);
        }

        // With a backup URL the stream is kept whatever the format, so its listeners are not cut off.
        streamData *s = reuse(isBackup);
        setRelayStatus(sid, relayStateFor(relayURL, isBackup));
        return s;
    }

    // A second source never joins a fed stream, and a backup source never pushes out another source.
    if (isBackup || !_isBackupStream(sid))
        return nullptr;

    // A real source takes over from the backup source; relay state 0 tells the backup source to stop. The
    // backup source keeps its own reference until it ends.
    streamData *s = reuse(false);
    s->setSourceTakeover(2); // the backup reader sees it at its next slice and ends
    setRelayStatus(sid, relayURL.empty() ? 0 : 1);
    return s;
}

streamData *streamData::createStreamV1(utf8 logPrefix, unsigned long sid, const utf8 &djName,
                                       const utf8 &authhash, const headerMap_t &icyHeaders,
                                       const utf8 &sourceAddress, int sourcePort,
                                       const urlUtils::urlBuilder &publicURL, const utf8 &relayURL,
                                       const utf8 &backupURL, unsigned long maxUser, unsigned long maxBitrate,
                                       bool allowPublicRelay, bool isBackup) {
    return _createStreamOfType(logPrefix, ICY_SOURCE, sid, djName, authhash, icyHeaders, sourceAddress,
                               sourcePort, publicURL, relayURL, backupURL, maxUser, maxBitrate,
                               allowPublicRelay, isBackup);
}

streamData *streamData::createStreamV2(utf8 logPrefix, unsigned long sid, const utf8 &djName,
                                       const utf8 &authhash, const mrdxConfigData_t &description,
                                       const utf8 &sourceAddress, int sourcePort,
                                       const urlUtils::urlBuilder &publicURL, const utf8 &relayURL,
                                       const utf8 &backupURL, unsigned long maxUser, unsigned long maxBitrate,
                                       bool allowPublicRelay, bool isBackup) {
    // Framing splits data by this size: 0 would never make progress and more than a message holds would
    // overrun it, so the figure is held to what a framed message carries before it is stored or compared.
    mrdxConfigData_t clamped = description;
    if (clamped.maxPayloadSize < minPayloadSize || clamped.maxPayloadSize > maxPayloadSize) {
        clamped.maxPayloadSize = clamped.maxPayloadSize < minPayloadSize ? minPayloadSize : maxPayloadSize;
        logWarning(logPrefix + "Maximum payload size of " + stringUtil::tos(description.maxPayloadSize) +
                   " is outside " + stringUtil::tos(minPayloadSize) + "..." +
                   stringUtil::tos(maxPayloadSize) + ", using " + stringUtil::tos(clamped.maxPayloadSize));
    }
    return _createStreamOfType(logPrefix, FRAMED_SOURCE, sid, djName, authhash, clamped, sourceAddress,
                               sourcePort, publicURL, relayURL, backupURL, maxUser, maxBitrate,
                               allowPublicRelay, isBackup);
}
