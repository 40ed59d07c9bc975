// A stream's position-keyed metadata queues (v1 text, v2 titles, stream and playing artwork), the cached
// images, the song history and the title update in v1 form. A queue lock is never held together with a
// ring lock or streamLock: counters are read first, history and images are touched under streamLock alone.
#include "streams/streamData.h"

#include "config/config.h"
#include "foundation/stringUtil.h"
#include "foundation/systemLogger.h"
#include "framing/framedMessage.h"
#include "streams/metadata.h"

#include <algorithm>
#include <exception>

using uniString::utf8;

namespace {

using lock_t = KTQ_namespace::mutexLocker;

// The window [total - size, total] modulo 2^32: a position at most size behind the counter.
bool insideRing(uint32_t position, uint32_t total, uint32_t size) {
    // Unsigned subtraction wraps when fewer than size bytes have been counted since zero or since
    // the last wrap: total 100 and size 4096 give low 4294963300.
    const uint32_t low = total - size;
    if (low <= total)
        return low <= position && position <= total;
    // The window straddles zero here, so a position counts when it lies in either part. With low
    // 4294963300 and total 100, both 4294965000 and 40 are inside, while 5000 is not.
    return position >= low || position <= total;
}

constexpr int titleMessageType = 0x3902;
constexpr unsigned short metadataMessageId = 1;

} // namespace

// ---- queues ------------------------------------------------------------------------------------------

template <typename V> const V *streamData::_findMetadata(const metadataQueue_t<V> &queue, uint32_t position) {
    // The result points into the queue itself, so the caller must hold the queue's lock until it
    // has copied the value, as _getMetadata does.
    if (queue.empty())
        return nullptr;
    const uint32_t first = queue.front().first;
    const uint32_t last = queue.back().first;
    const V *found = nullptr;
    auto it = queue.begin();
    if (first <= last) {
        // Entries stand in the order they were queued, so the last one at or below position is in
        // force. With entries at 100, 500 and 900, position 600 finds the one at 500, and position
        // 50 finds none.
        for (; it != queue.end() && it->first <= position; ++it)
            found = &it->second;
        return found;
    }
    // The positions wrapped past 2^32 inside the queue: entries at or above first come before the wrap.
    if (position >= first) {
        // The second condition stops the walk at the wrap. With entries at 4294967000, 4294967200
        // and 50, position 4294967100 must not run on to the entry at 50, which is smaller as a
        // number but newer.
        for (; it != queue.end() && it->first <= position && it->first >= first; ++it)
            found = &it->second;
        return found;
    }
    // Past the newest entry after the wrap and still below first: with entries at 4294967200 and
    // 50, position 300 takes the one at 50.
    if (position > last)
        return &queue.back().second;
    while (it != queue.end() && it->first >= first)
        ++it;
    for (; it != queue.end() && it->first <= position; ++it)
        found = &it->second;
    return found;
}

template <typename V>
V streamData::_getMetadata(const metadataQueue_t<V> &queue, KTQ_namespace::mutex &queueLock,
                           uint32_t position) {
    // The value is copied out while the lock is held. When nothing is in force at position the
    // caller gets an empty V, not an error.
    lock_t guard(queueLock);
    const V *found = _findMetadata(queue, position);
    return found ? *found : V();
}

template <typename V>
void streamData::_queueMetadata(KTQ_namespace::mutex &ringLock, const ringBuffer_t &ring,
                                KTQ_namespace::mutex &queueLock, metadataQueue_t<V> &queue, const V &value) {
    // The ring's running total becomes the key, so the value takes effect with the next byte
    // written to that ring.
    uint32_t total = 0, size = 0;
    {
        lock_t guard(ringLock);
        total = ring.total;
        size = ring.size;
    }
    lock_t guard(queueLock);
    // Updates while the ring stands still (no audio between them) replace each other: only the newest is
    // ever in force there, and the queue stays bounded however many arrive.
    if (!queue.empty() && queue.back().first == total)
        queue.back().second = value;
    else
        queue.emplace_back(total, value);
    // Counts the leading entries that have left the ring. With total 10000, size 4096 and entries
    // at 1000, 3000 and 7000, the window starts at 5904 and stale is 2, so only the entry at 1000
    // is erased.
    std::size_t stale = 0;
    while (stale < queue.size() && !insideRing(queue[stale].first, total, size))
        ++stale;
    // The newest stale entry is what is in force at the oldest byte still in the ring: it stays.
    if (stale > 1)
        queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(stale - 1));
}

// The template bodies live in this source file, so other sources can link against them only
// through these instantiations. Another value type for a queue needs its own set here.
template const streamData::qv1MetadataAndExtensionInfo *streamData::_findMetadata(const v1MetadataQueue_t &,
                                                                                  uint32_t);
template const std::vector<unsigned char> *streamData::_findMetadata(const framedMetadataQueue_t &, uint32_t);
template streamData::qv1MetadataAndExtensionInfo streamData::_getMetadata(const v1MetadataQueue_t &,
                                                                          KTQ_namespace::mutex &, uint32_t);
template std::vector<unsigned char> streamData::_getMetadata(const framedMetadataQueue_t &,
                                                             KTQ_namespace::mutex &, uint32_t);
template void streamData::_queueMetadata(KTQ_namespace::mutex &, const ringBuffer_t &, KTQ_namespace::mutex &,
                                         v1MetadataQueue_t &, const qv1MetadataAndExtensionInfo &);
template void streamData::_queueMetadata(KTQ_namespace::mutex &, const ringBuffer_t &, KTQ_namespace::mutex &,
                                         framedMetadataQueue_t &, const std::vector<unsigned char> &);

streamData::qv1MetadataAndExtensionInfo streamData::getV1Metadata(uint32_t position) {
    return _getMetadata(v1MetadataQueue, v1MetadataLock, position);
}

std::vector<unsigned char> streamData::getV2Metadata(uint32_t position) {
    return _getMetadata(v2MetadataQueue, v2MetadataLock, position);
}

// Artwork is queued under the framed ring's total, so position counts in the v2 ring, as it does
// for v2 titles.
std::vector<unsigned char> streamData::getV2StreamArtMetadata(uint32_t position) {
    return _getMetadata(streamArtQueue, streamArtLock, position);
}

std::vector<unsigned char> streamData::getV2PlayingArtMetadata(uint32_t position) {
    return _getMetadata(playingArtQueue, playingArtLock, position);
}

// _queueMetadata has released v2MetadataLock by the time it returns, so taking the lock again
// below does not nest it.
void streamData::_queueV2TitleMessages(const std::vector<unsigned char> &messages) {
    _queueMetadata(v2BufferLock, v2Buffer, v2MetadataLock, v2MetadataQueue, messages);
    // Only the newest title goes into the ring with the next write; older pending ones are superseded.
    lock_t guard(v2MetadataLock);
    v2PendingMetadata = messages;
}

std::vector<unsigned char> streamData::_formMetadata(const unsigned char *bytes, size_t length, int type,
                                                     size_t maxPayload) {
    std::vector<unsigned char> messages;
    // A failure to frame is logged here and not passed on. Callers check for an empty result and
    // then queue nothing in v2 form.
    try {
        formMetadataMessages(bytes, length, static_cast<unsigned short>(type), maxPayload, messages,
                             metadataMessageId);
    } catch (const std::exception &e) {
        logError(e.what());
    }
    return messages;
}

// Takes streamLock itself, so call it before taking that lock. A negative configured size becomes
// 0 instead of a huge size_t.
size_t streamData::_maxPayload() const {
    lock_t guard(streamLock);
    return info.maxPayloadSize > 0 ? static_cast<size_t>(info.maxPayloadSize) : 0;
}

// ---- song history ------------------------------------------------------------------------------------

int streamData::_songHistoryLimit() const { return globalConfig().stream_songHistory(streamID); }

// The caller must hold streamLock. New titles go in at the front, so popping the back drops the
// oldest first, and a limit of 0 empties the history.
void streamData::_trimSongHistory(int limit) {
    // A negative limit reads as a huge unsigned count: everything is kept.
    const auto keep = static_cast<std::size_t>(static_cast<unsigned>(limit));
    while (info.songHistory.size() > keep)
        info.songHistory.pop_back();
}

void streamData::trimSongHistory() {
    // Read before the lock is taken, which keeps the configuration lookup out of the streamLock
    // section.
    const int limit = _songHistoryLimit();
    lock_t guard(streamLock);
    _trimSongHistory(limit);
}

void streamData::_addToDirectoryWhenUnlisted() {
    bool listed = false;
    {
        // The lock covers just the look at listingKey and is released before addToDirectory runs.
        lock_t guard(streamLock);
        listed = listingKey != 0;
    }
    if (!listed)
        addToDirectory();
}

// ---- title update in v1 form ---------------------------------------------------------------------------

void streamData::addV1Metadata(const utf8 &title, const utf8 &url) noexcept {
    // The function is noexcept, so an exception leaving it would end the process; both handlers
    // below turn it into a log line.
    try {
        const int limit = _songHistoryLimit();
        size_t maxPayload = 0;
        {
            lock_t guard(streamLock);
            info.currentSong = title;
            info.currentSongURL = url;
            info.songHistory.push_front(songHistoryInfo{title, ::time(nullptr)});
            _trimSongHistory(limit);
            // Worked out in place because _maxPayload would take streamLock a second time.
            maxPayload = info.maxPayloadSize > 0 ? static_cast<size_t>(info.maxPayloadSize) : 0;
        }

        const utf8 xml = metadata::convertV1TitleToXML(title, url, "%N");
        // Sent as the peers gave it: v1 listeners expect the title unescaped.
        utf8 v1Text = "StreamTitle='" + title + "';";
        // StreamUrl is left out when there is no URL. An empty title still yields StreamTitle='';
        // and is queued, which replaces the previous title for v1 listeners.
        if (!url.empty())
            v1Text += "StreamUrl='" + url + "';";
        const std::vector<unsigned char> messages =
            _formMetadata(xml.data(), xml.size(), titleMessageType, maxPayload);

        _queueMetadata(v1BufferLock, v1Buffer, v1MetadataLock, v1MetadataQueue,
                       qv1MetadataAndExtensionInfo{v1Text, utf8()});
        // When framing failed, the v2 queue and the pending message keep the previous title, while
        // the v1 queue already has the new one.
        if (!messages.empty())
            _queueV2TitleMessages(messages);
        _addToDirectoryWhenUnlisted();
    } catch (const std::exception &e) {
        logError(e.what());
    } catch (...) {
        logError("v1 metadata update failed");
    }
}

// ---- current title -------------------------------------------------------------------------------------

utf8 streamData::getCurrentTitle() {
    const uint32_t start = getV1StartPosition();
    // A start position of 0 is replaced by the highest possible one, which finds the newest entry
    // as long as the queued positions have not wrapped.
    const utf8 text = getV1Metadata(start == 0 ? 4294967295u : start).metadataText;
    static const utf8 open("StreamTitle='");
    const auto begin = text.find(open);
    if (begin == utf8::npos)
        return utf8();
    const auto from = begin + open.size();
    // Only an apostrophe followed by a semicolon ends the title, so the one in "Don't" stays part
    // of it.
    const auto end = text.find("';", from);
    if (end == utf8::npos)
        return utf8();
    return stringUtil::stripChar(text.substr(from, end - from), &stringUtil::myspace, true, true);
}

// ---- artwork and clearing --------------------------------------------------------------------------------

int streamData::getCachedArtwork(int which, std::vector<unsigned char> &image) const {
    // Image and type are copied under one lock, so they belong to the same picture. The type is
    // the low byte of the message type the artwork came with.
    lock_t guard(streamLock);
    if (which == 0) {
        image = cachedStreamArt;
        return streamArtType;
    }
    if (which == 1) {
        image = cachedPlayingArt;
        return playingArtType;
    }
    // Any other selector clears the caller's vector, so no earlier image is left in it.
    image.clear();
    return 0;
}

void streamData::clearCachedArtwork(int which) {
    // The choices below treat everything but 0 as playing artwork, so without this check a
    // selector of 2 would wipe that image.
    if (which != 0 && which != 1)
        return;
    {
        lock_t guard(which == 0 ? streamArtLock : playingArtLock);
        (which == 0 ? streamArtQueue : playingArtQueue).clear();
    }
    lock_t guard(streamLock);
    if (which == 0) {
        cachedStreamArt.clear();
        streamArtType = 0;
    } else {
        cachedPlayingArt.clear();
        playingArtType = 0;
    }
}

// Empties the queues one lock at a time, then the cached images. The song history and the current
// song stay as they are.
void streamData::clearCachedMetadata() {
    {
        lock_t guard(v1MetadataLock);
        v1MetadataQueue.clear();
    }
    {
        lock_t guard(v2MetadataLock);
        v2MetadataQueue.clear();
        // Cleared together with the queue, otherwise a title still waiting would go into the ring
        // with the next write.
        v2PendingMetadata.clear();
    }
    {
        lock_t guard(streamArtLock);
        streamArtQueue.clear();
    }
    {
        lock_t guard(playingArtLock);
        playingArtQueue.clear();
    }
    lock_t guard(streamLock);
    cachedStreamArt.clear();
    cachedPlayingArt.clear();
    streamArtType = 0;
    playingArtType = 0;
}
