// streamData: one live stream (its information, rings, metadata and directory listing) and the process-wide
// registry that owns every stream object, counts references to it and deletes it at the last release.
// The class spans several files by concern; each concern keeps to its marked section below.
//
// Lock order: registryLock, then a stream's streamLock; relayStateLock only after registryLock and never
// while a streamLock is held. No code that holds a streamLock or relayStateLock waits for registryLock.
#pragma once

#include "foundation/ktqMutex.h"
#include "foundation/uniString.h"
#include "foundation/urlUtils.h"

#include <ctime>
#include <deque>
#include <map>
#include <set>
#include <vector>

class streamDataTestAccess;

class streamData {
public:
    // ======== song history and metadata value types (streamData_metadata.cpp) ========
    struct songHistoryInfo {
        uniString::utf8 title; // as entered
        time_t playedAt = 0;   // when it was entered
    };

    // ======== stream information records (streamData_info.cpp) ========
    // Stored as an int and printed as its number.
    enum source_t : int {
        ICY_SOURCE = 0,    // line-based ICY source, also a v1 listener
        FRAMED_SOURCE = 1, // framed source, also a v2 listener
    };

    // The descriptive and status fields of one stream. A plain value: the live record sits in its stream
    // under streamLock, everyone else works on copies.
    struct streamInfo {
        uniString::utf8 streamMessage;
        uniString::utf8 djName;
        uniString::utf8 streamName;  // directory field
        uniString::utf8 streamGenre; // directory field
        uniString::utf8 streamURL;   // directory field
        uniString::utf8 streamKVL;   // directory field
        uniString::utf8 streamPXW;   // directory field
        uniString::utf8 streamIRC;   // directory field
        uniString::utf8 contentType;
        int bitrate = 0; // kbit/s
        bool streamPublic = false;
        bool icyReset = false;
        int icyPrebuffer = 0;
        int maxPayloadSize = 0;
        int avgBitrate = 0; // bit/s
        int maxBitrate = 0; // bit/s
        int sourcePort = 0;
        unsigned long streamMaxUser = 0;
        bool allowPublicRelay = true;
        unsigned long streamMaxBitrate = 0;
        bool backupActive = false; // the current (or last) source is the backup source
        source_t sourceType = ICY_SOURCE;
        int dataType = 0x7000;
        uniString::utf8 relayURL; // empty for a direct source
        uniString::utf8 backupURL;
        uniString::utf8 sourceAddress;
        std::deque<songHistoryInfo> songHistory; // newest first
        uniString::utf8 backupServer;            // directory field
        uniString::utf8 authHash;
        urlUtils::urlBuilder publicURL;             // its path is the mount path
        uniString::utf8 publicIP;                   // directory field
        std::vector<uniString::utf8> backupServers; // directory field
        uniString::utf8 currentSongURL;
        uniString::utf8 currentSong;
        uniString::utf8 nextSong;
        uniString::utf8 sourceUserAgent;
        std::vector<uniString::utf8> nextSongs;
    };

    // The registry and directory facts handed out with a copy of streamInfo.
    struct extraInfo {
        bool sourceConnected = false;
        int directoryState = 0; // 0 not listed, 1 listed, 2 the directory reports status 2
        bool isRelay = false;
        bool isBackup = false;
        int lastDirectoryCode = 0; // written only for public streams; -1 after a failed request
    };

    // The stream description a framed source or framed relay sends.
    struct mrdxConfigData_t {
        uniString::utf8 mimeType;
        unsigned long maxPayloadSize = 0;
        int avgBitrate = 0; // bit/s
        int maxBitrate = 0; // bit/s
        int desiredBufferSize = 0;
        int minimumBufferSize = 0;
        uniString::utf8 icyName;
        uniString::utf8 icyGenre;
        uniString::utf8 icyURL;
        int icyPub = 0; // non-zero: public

        // One "key=value" line per field, LF between them, none after the last.
        uniString::utf8 toLogString() const;
    };

    // Fills info with a copy of the live record of sid and extra with its facts; info is left alone when sid
    // has no live stream.
    static void getStreamInfo(unsigned long sid, streamInfo &info, extraInfo &extra);
    // Every field of this stream's record, copied under its stream lock.
    void getAllInfo(streamInfo &info) const;
    // Streams whose source is connected; lastActiveId gets the highest such ID and is left alone when none.
    static unsigned totalActiveStreams(unsigned long &lastActiveId);
    // What extraInfo::directoryState reports for a stream, from the directory client's status (0, 1 or 2)
    // and whether the listing is in the listed state.
    static int directoryState(bool streamPublic, int directoryStatus, bool listed);

    // ======== registry and lifetime (streamData_registry.cpp) ========
    // Each successful accessStream[WithStatus] is paired with exactly one releaseStream.
    static streamData *accessStream(unsigned long sid);
    // As accessStream; when found also its source-connected flag, else sourceConnected is left alone.
    static streamData *accessStreamWithStatus(unsigned long sid, bool &sourceConnected);
    // May delete the stream: the caller does not touch it afterwards. Throws std::logic_error when the
    // stream holds no reference.
    static void releaseStream(const uniString::utf8 &logPrefix, streamData *stream);
    // A source gives its stream back: release, flag cleared, and the stream dumped when autodump applies.
    static void streamSourceLost(const uniString::utf8 &logPrefix, streamData *stream);
    static void killSource(unsigned long sid);
    static void killAllSources();

    static bool isSourceConnected(unsigned long sid);
    static bool isStreamSourceConnected(streamData *stream);

    // Relay states: 0 (or none) no relay wanted, 1 a relay or backup source is to run, 2 stop requested.
    static int getRelayStatus(unsigned long sid, bool &notFound);
    static void setRelayStatus(unsigned long sid, int state);

    static bool isRelayStream(unsigned long sid);
    static bool isBackupStream(unsigned long sid);

    static unsigned totalStreams(); // live streams and the dead pool
    static unsigned long getStreamIdByIndex(unsigned index);
    static std::map<unsigned long, unsigned long> getStreamIds(); // one snapshot, ascending
    static time_t getStreamStartTime(unsigned long sid);
    static uniString::utf8 getStreamContentType(unsigned long sid);

    // noTrailingSlash is only ever set to true; the caller clears it first. streamPaths maps each configured
    // stream ID (ascending) to its configured path, empty when it has none.
    static unsigned long getStreamIdFromPath(const uniString::utf8 &path, bool &noTrailingSlash,
                                             const std::map<unsigned long, uniString::utf8> &streamPaths);

    // A configuration reload of this live stream; the caller holds a reference.
    void applyStreamConfig(unsigned long sid, const uniString::utf8 &authhash, const uniString::utf8 &path,
                           unsigned long maxUser, unsigned long maxBitrate);
    void setStreamMessage(const uniString::utf8 &text);
    void setDJName(const uniString::utf8 &dj);
    void updateSourceUserAgent(const uniString::utf8 &userAgent, bool force);

    bool isDead() const;
    unsigned long getID() const; // 0 once dead

    // ======== stream creation (streamData_create.cpp) ========

    // ======== ring buffers and listener wake-up (streamData_rings.cpp) ========

    // ======== metadata queues, artwork and song history (streamData_metadata.cpp) ========

    // ======== intro and backup files (streamData_specialFiles.cpp) ========

    // ======== directory hooks (streamData_directory.cpp) ========
    void addToDirectory();      // takes streamLock
    void removeFromDirectory(); // takes streamLock
    // Copies the directory's station details into info; returns the listing state (2 listed) or 2 when the
    // directory status is not 0.
    int refreshStationInfo(int &directoryStatus, int &lastCode);
    bool stationInfoApplied(int &directoryStatus, int &lastCode);

    streamData(const streamData &) = delete;
    streamData &operator=(const streamData &) = delete;

private:
    friend class ::streamDataTestAccess;

    // ======== object life (streamData.cpp) ========
    // Members as a new stream starts (dead false, default info); the creation constructors delegate to it.
    explicit streamData(unsigned long sid);
    // Only the registry deletes a stream, once it has left every table.
    ~streamData();

    // ======== registry internals (streamData_registry.cpp), registryLock held ========
    // Enters a newly built stream: live under its ID, started now, one reference (the creator's), source
    // connected. Replaces any ID-map entry of its ID.
    static void _registerStream(streamData *stream);
    // The stream's reference-count entry; throws std::logic_error when it has none.
    static std::map<streamData *, int>::iterator _countOf(const uniString::utf8 &logPrefix,
                                                          streamData *stream);
    // True when it deleted the stream.
    static bool _releaseStream(const uniString::utf8 &logPrefix, streamData *stream);
    static void _killStream(unsigned long sid);
    static void _dumpStream(unsigned long sid, streamData *stream);
    static bool _isBackupStream(unsigned long sid);
    static bool _isRelayStream(unsigned long sid);
    static streamData *_liveStream(unsigned long sid); // null when sid has none
    void markDead();                                   // takes streamLock: listing removed, then dead set

    static KTQ_namespace::mutex registryLock;
    static std::set<streamData *> allStreams;                 // live streams and the dead pool
    static std::map<unsigned long, streamData *> streamsById; // live streams only
    static std::map<streamData *, int> refCounts;
    static std::map<streamData *, bool> sourceConnectedFlags;
    static std::map<unsigned long, time_t> streamStartTimes;
    static KTQ_namespace::mutex relayStateLock; // guards relayStates alone
    static std::map<unsigned long, int> relayStates;

    // ======== directory hook internals (streamData_directory.cpp), streamLock held ========
    void _addToDirectory();
    void _removeFromDirectory();

    // ======== members, in declaration order ========
    mutable KTQ_namespace::mutex streamLock; // guards info, dead and the directory members
    streamInfo info;
    unsigned long streamID;
    bool dead;

    // -------- directory members (lastReportTime ... authhashState) go here --------

    // -------- intro and backup files go here --------

    // -------- ring locks, rings and write positions go here --------

    // -------- metadata queues and artwork go here --------

    // -------- waiting sets go here --------
};
