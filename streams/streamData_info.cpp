// Stream information handed out as copies: the record of one stream with its registry and directory facts,
// the count of streams with a source, and the log text of a framed stream description. Nothing here
// changes a stream except the directory details the station lookup copies in and the content type that a
// framed source names only with its first audio.
#include "streams/streamData.h"

#include "foundation/stringUtil.h"

using uniString::utf8;
using lock_t = KTQ_namespace::mutexLocker;

utf8 streamData::mrdxConfigData_t::toLogString() const {
    utf8 s;
    s += "mimeType=";
    s += mimeType;
    s += "\nmaxPayloadSize=" + stringUtil::tos(maxPayloadSize);
    s += "\navgBitrate=" + stringUtil::tos(avgBitrate);
    s += "\nmaxBitrate=" + stringUtil::tos(maxBitrate);
    s += "\ndesiredBufferSize=" + stringUtil::tos(desiredBufferSize);
    s += "\nminimumBufferSize=" + stringUtil::tos(minimumBufferSize);
    s += "\nicyName=";
    s += icyName;
    s += "\nicyGenre=";
    s += icyGenre;
    s += "\nicyURL=";
    s += icyURL;
    s += "\nicyPub=" + stringUtil::tos(icyPub);
    return s;
}

int streamData::directoryState(bool streamPublic, int directoryStatus, bool listed) {
    if (!streamPublic)
        return 0;
    if (directoryStatus == 2)
        return 2;
    if (directoryStatus == 1)
        return 0;
    return listed ? 1 : 0;
}

void streamData::getAllInfo(streamInfo &out) const {
    lock_t guard(streamLock);
    out = info;
}

void streamData::setContentType(const utf8 &type) {
    lock_t guard(streamLock);
    info.contentType = type;
}

int streamData::getMaxPayloadSize() const {
    lock_t guard(streamLock);
    return info.maxPayloadSize;
}

int streamData::getDataType() const {
    lock_t guard(streamLock);
    return info.dataType;
}

int streamData::getBitrate() const {
    lock_t guard(streamLock);
    return info.bitrate;
}

void streamData::getStreamInfo(unsigned long sid, streamInfo &out, extraInfo &extra) {
    lock_t guard(registryLock);
    extra.directoryState = 0;
    streamData *s = _liveStream(sid);
    if (!s) {
        extra.sourceConnected = false;
        extra.isRelay = false;
        extra.isBackup = false;
        return;
    }
    extra.sourceConnected = sourceConnectedFlags[s];
    bool isPublic = false;
    {
        lock_t streamGuard(s->streamLock);
        extra.isRelay = !s->info.relayURL.empty();
        extra.isBackup = !s->info.backupURL.empty() && s->info.backupActive;
        isPublic = s->info.streamPublic;
    }
    if (isPublic) {
        int directoryStatus = 0;
        int lastCode = extra.lastDirectoryCode;
        const bool listed = s->stationInfoApplied(directoryStatus, lastCode);
        extra.lastDirectoryCode = lastCode;
        extra.directoryState = directoryState(true, directoryStatus, listed);
    }
    s->getAllInfo(out);
}

// One pass over the live streams under one registry lock: a walk by index would drop the lock between
// steps and could skip or repeat a stream that comes or goes meanwhile.
unsigned streamData::totalActiveStreams(unsigned long &lastActiveId) {
    lock_t guard(registryLock);
    unsigned count = 0;
    for (const auto &[sid, s] : streamsById) {
        const unsigned long id = s->getID();
        if (id == 0)
            continue;
        if (sourceConnectedFlags[s]) {
            ++count;
            lastActiveId = id;
        }
    }
    return count;
}
