// Framed metadata intake: one reassembled metadata message (XML titles, other title forms, artwork) into the
// stream's fields, queues, pending v2 messages, song history and cached images. An XML title document that
// is not UTF-8 is read as Latin-1 here, for the framed source, the framed relay and the admin update alike.
// XML lookups run without streamLock; no two of the stream's locks are ever held together here.
#include "streams/streamData.h"

#include "foundation/logSafeText.h"
#include "foundation/monotonicClock.h"
#include "foundation/peerText.h"
#include "foundation/stringUtil.h"
#include "foundation/systemLogger.h"
#include "streams/metadata.h"

#include <exception>

using uniString::utf8;

namespace {

using lock_t = KTQ_namespace::mutexLocker;

constexpr int xmlTitleType = 0x3902;
constexpr int artworkBit = 0x4000;
constexpr int playingArtBit = 0x100;

} // namespace

bool streamData::_takesStationName(bool streamPublic, bool stationApplied, int directoryStatus) {
    // A public stream shows the name its directory listing holds, unless the directory refuses the listing.
    return !streamPublic || (stationApplied && directoryStatus != 0);
}

utf8 streamData::_extensionText(const utf8 &xml) {
    static const utf8 open("<extension>");
    static const utf8 close("</extension>");
    const auto begin = xml.find(open);
    const auto end = xml.find(close);
    if (begin == utf8::npos || end == utf8::npos)
        return utf8();
    const auto from = begin + open.size();
    const utf8 inner = end < from ? xml.substr(from) : xml.substr(from, end - from);
    return stringUtil::stripChar(inner, &stringUtil::myspace, true, true);
}

void streamData::_setFieldFromXML(utf8 streamInfo::*field, const char *key, const utf8 &xml) {
    utf8 value;
    {
        lock_t guard(streamLock);
        value = info.*field;
    }
    value = metadata::getElementFromXML(key, xml, value);
    lock_t guard(streamLock);
    info.*field = value;
}

bool streamData::_admitIntakeComplaint(const char *kind) {
    lock_t guard(intakeComplaintsLock);
    const bool shown = intakeComplaints.admit(utf8(), kind);
    intakeComplaintsPending = intakeComplaints.pending();
    return shown;
}

void streamData::sumUpIntakeComplaints(const utf8 &logPrefix, bool all) noexcept {
    if (!intakeComplaintsPending.load(std::memory_order_relaxed))
        return;
    try {
        lock_t guard(intakeComplaintsLock);
        intakeComplaints.sumUp(logPrefix, monotonicClock::seconds(), all);
        intakeComplaintsPending = intakeComplaints.pending();
    } catch (...) {
        // A log line that could not be made leaves the count for the next time.
    }
}

void streamData::addV2Metadata(int messageType, const std::vector<unsigned char> &payload) noexcept {
    try {
        if (messageType == xmlTitleType && payload.empty())
            addV1Metadata(utf8(), utf8()); // an empty title, not a document
        else if (messageType == xmlTitleType)
            _addV2XmlMetadata(peerText::xmlDocumentToUtf8(utf8(payload.begin(), payload.end())));
        else if (messageType & artworkBit)
            _addV2Artwork(messageType, payload);
        // Any other title form is not read: nothing is queued and the song history stays as it is.
    } catch (const std::exception &e) {
        logError(e.what());
    } catch (...) {
        logError("framed metadata intake failed");
    }
}

void streamData::_addV2XmlMetadata(const utf8 &xml) {
    try {
        {
            lock_t guard(streamLock);
            info.nextSong.clear();
            info.nextSongs.clear();
        }
        _setFieldFromXML(&streamInfo::sourceUserAgent, "TENC", xml);
        {
            std::vector<utf8> nextSongs;
            {
                lock_t guard(streamLock);
                nextSongs = info.nextSongs;
            }
            nextSongs = metadata::getNextSongsFromXML(xml, nextSongs, false);
            lock_t guard(streamLock);
            info.nextSongs = nextSongs;
        }
        _setFieldFromXML(&streamInfo::djName, "DJ", xml);
        _setFieldFromXML(&streamInfo::streamIRC, "IRC", xml);
        _setFieldFromXML(&streamInfo::streamPXW, "PXW", xml);
        _setFieldFromXML(&streamInfo::streamKVL, "KVL", xml);

        bool streamPublic = false;
        {
            lock_t guard(streamLock);
            streamPublic = info.streamPublic;
        }
        bool applied = false;
        int directoryStatus = 0, lastCode = 0;
        if (streamPublic)
            applied = stationInfoApplied(directoryStatus, lastCode); // takes streamLock itself
        if (_takesStationName(streamPublic, applied, directoryStatus))
            _setFieldFromXML(&streamInfo::streamName, "TRSN", xml);

        const utf8 soon = metadata::getElementFromXML("extension/soon", xml, utf8());
        lock_t guard(streamLock);
        info.nextSong = soon;
    } catch (const std::exception &e) {
        // Fields already taken keep their new values; nothing is queued for a document we cannot read.
        if (_admitIntakeComplaint("[XML]"))
            logError(e.what());
        return;
    }

    const utf8 extensionText = _extensionText(xml);
    utf8 v1Text;
    try {
        v1Text = metadata::getV1MetadataFromXML(xml);
    } catch (const std::exception &e) {
        if (_admitIntakeComplaint("3902 => Quorvane 1 metadata conversion error."))
            logError("3902 => Quorvane 1 metadata conversion error. " + utf8(e.what()) + " 3902=" + "\n" +
                     logExcerpt(xml));
        v1Text.clear();
    }
    _addToDirectoryWhenUnlisted();
    _addV2TitleCommon(xml, v1Text, extensionText);
}

void streamData::_addV2TitleCommon(const utf8 &xml, const utf8 &v1Text, const utf8 &extensionText) {
    const std::vector<unsigned char> messages =
        _formMetadata(xml.data(), xml.size(), xmlTitleType, _maxPayload());
    if (!v1Text.empty())
        _queueMetadata(v1BufferLock, v1Buffer, v1MetadataLock, v1MetadataQueue,
                       qv1MetadataAndExtensionInfo{v1Text, extensionText});
    if (!messages.empty())
        _queueV2TitleMessages(messages);

    const int limit = _songHistoryLimit();
    try {
        lock_t guard(streamLock);
        const std::vector<utf8> titles = metadata::getNextSongsFromXML(xml, info.nextSongs, true);
        const utf8 title = !titles.empty() && !titles[0].empty() ? titles[0] : metadata::getTitleFromXML(xml);
        info.songHistory.push_front(songHistoryInfo{title, ::time(nullptr)});
        if (!info.songHistory.empty())
            info.currentSong = metadata::getTitleFromPattern(info.songHistory.front().title);
        _trimSongHistory(limit);
    } catch (const std::exception &e) {
        logError(e.what());
    }
}

void streamData::_addV2Artwork(int messageType, const std::vector<unsigned char> &image) {
    const bool playing = (messageType & playingArtBit) != 0;
    std::vector<unsigned char> messages;
    if (!image.empty())
        messages = _formMetadata(image.data(), image.size(), messageType, _maxPayload());
    {
        lock_t guard(streamLock);
        (playing ? cachedPlayingArt : cachedStreamArt) = image;
        (playing ? playingArtType : streamArtType) = messageType & 0xFF;
    }
    if (messages.empty())
        return;
    if (playing) {
        _queueMetadata(v2BufferLock, v2Buffer, playingArtLock, playingArtQueue, messages);
        // Straight into the ring, unrecorded: a new reader never starts on artwork, and the next data write
        // wakes the listeners.
        _writeToRingBuffer(messages.data(), messages.size(), v2BufferLock, v2Buffer, nullptr);
    } else {
        // Listeners fetch the station image from the queue when they start.
        _queueMetadata(v2BufferLock, v2Buffer, streamArtLock, streamArtQueue, messages);
    }
}
