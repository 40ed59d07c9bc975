// streamData: one live stream (its information, rings, metadata and directory listing) and the process-wide
// registry that owns every stream object, counts references to it and deletes it at the last release.
// The class spans several files by concern; each concern keeps to its marked section below.
//
// Lock order: registryLock, then a stream's streamLock; relayStateLock only after registryLock and never
// while a streamLock is held. No code that holds a streamLock or relayStateLock waits for registryLock.
// Rings: a ring lock, then its waiting-set lock, then a signal's lock (scheduling a wake-up); a waiting-set
// lock, then the signals' locks (waking). Writers release the ring lock before waking, and v2MetadataLock
// is never held together with a ring lock. Ogg: streamLock, then oggLock; the writer of an Ogg stream holds
// oggLock over its ring writes and wake-ups (oggLock, then the ring locks); nothing holding a ring or
// waiting-set lock takes oggLock. A file holder's lock is never held with another stream lock.
// Metadata: a queue lock (v1MetadataLock, v2MetadataLock, streamArtLock, playingArtLock) is never held
// together with a ring lock or streamLock; each is taken alone and released before the next.
// Directory: the hooks call the directory client with streamLock held (registryLock, then streamLock, then
// the client's own locks); the client never calls back into a stream.
#pragma once

#include "foundation/complaintLimiter.h"
#include "foundation/ktqMutex.h"
#include "foundation/uniString.h"
#include "foundation/urlUtils.h"
#include "service/pipeDrivenSignal.h"
#include "service/workerSignal.h"
#include "streams/directoryHooks.h"
#include "streams/oggChainHeaders.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <utility>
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
        // The source's host name as found when its connection was accepted (the address itself when name
        // lookups are off or found none); empty until the source has set it. Pages never look names up.
        uniString::utf8 sourceHost;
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
    // Single fields of the live record, each under its own short hold of the stream lock.
    void setContentType(const uniString::utf8 &type);
    int getMaxPayloadSize() const;
    int getDataType() const;
    int getBitrate() const; // kbit/s; what the last source named, 0 when none did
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
    // A relay's check before each attempt: an entry that is not 2 becomes 1; 2 and no entry stay. One hold of
    // the relay-state lock, so a stop asked for meanwhile is not lost.
    static void renewRelayStatus(unsigned long sid);
    // The relay start's test and change in one hold of the lock: none or 0 becomes 1 and answers true (make
    // a relay); 2 becomes 1 (the running relay carries on) and 1 stays, both answering false.
    static bool claimRelayStart(unsigned long sid);

    static bool isRelayStream(unsigned long sid);
    static bool isBackupStream(unsigned long sid);

    static unsigned totalStreams(); // live streams and the dead pool
    static unsigned long getStreamIdByIndex(unsigned index);
    static std::map<unsigned long, unsigned long> getStreamIds(); // one snapshot, ascending
    static time_t getStreamStartTime(unsigned long sid);          // monotonic seconds (uptimes); 0: none
    static uniString::utf8 getStreamContentType(unsigned long sid);

    // noTrailingSlash is only ever set to true; the caller clears it first. streamPaths maps each configured
    // stream ID (ascending) to its configured path, empty when it has none.
    static unsigned long getStreamIdFromPath(const uniString::utf8 &path, bool &noTrailingSlash,
                                             const std::map<unsigned long, uniString::utf8> &streamPaths);
    // The same over the paths of the global configuration's stream records. Takes the configuration mutex,
    // so never call it holding the registry lock or a configuration mutex.
    static unsigned long getStreamIdFromPath(const uniString::utf8 &path, bool &noTrailingSlash);

    // A configuration reload of this live stream; the caller holds a reference.
    void applyStreamConfig(unsigned long sid, const uniString::utf8 &authhash, const uniString::utf8 &path,
                           unsigned long maxUser, unsigned long maxBitrate);
    void setStreamMessage(const uniString::utf8 &text);
    void setDJName(const uniString::utf8 &dj);
    void updateSourceUserAgent(const uniString::utf8 &userAgent, bool force);
    // The live source's host name, stored with it (see streamInfo::sourceHost).
    void setSourceHost(const uniString::utf8 &hostName);

    bool isDead() const;
    // The worker of the connection feeding the stream (a source, a relay or backup reader), noted by it in
    // each slice and forgotten when it lets go of the stream: marking the stream dead raises that worker,
    // so a kicked source ends at once even when it sends nothing.
    void noteFeederWorker(workerSignal *worker) noexcept;
    // Logs what the stream's limiter on unreadable metadata documents left out once its minute is over (all of
    // it when `all`), named with the feeding connection's prefix. Called from every feeder's slice (cheap
    // while nothing is counted) and when a source is lost.
    void sumUpIntakeComplaints(const uniString::utf8 &logPrefix, bool all = false) noexcept;
    void forgetFeederWorker();
    unsigned long getID() const; // 0 once dead
    // The takeover code, under streamLock: 0 none; 1 the stream's relay reader is to end; 2 its backup
    // reader is to end, the source it stood in for having returned. The reader that ends resets it to 0.
    int getSourceTakeover() const;
    void setSourceTakeover(int code);

    // ======== stream creation (streamData_create.cpp) ========
    // ICY header lines of a source, by lower-case name.
    using headerMap_t = std::map<uniString::utf8, uniString::utf8>;

    // The stream a source now feeds, holding one reference that the source gives back with
    // streamSourceLost: new, reused (a returning source, a stream with a backup URL, a real source taking
    // over from the backup) or replaced when the format changed. Null when sid already has a source: the
    // caller refuses its source. Creation failures pass through as exceptions.
    static streamData *createStreamV1(uniString::utf8 logPrefix, unsigned long sid,
                                      const uniString::utf8 &djName, const uniString::utf8 &authhash,
                                      const headerMap_t &icyHeaders, const uniString::utf8 &sourceAddress,
                                      int sourcePort, const urlUtils::urlBuilder &publicURL,
                                      const uniString::utf8 &relayURL, const uniString::utf8 &backupURL,
                                      unsigned long maxUser, unsigned long maxBitrate, bool allowPublicRelay,
                                      bool isBackup);
    // As createStreamV1 for a framed source; a maximum payload outside what framing can carry is clamped
    // (with a warning) before it is used or compared.
    static streamData *createStreamV2(uniString::utf8 logPrefix, unsigned long sid,
                                      const uniString::utf8 &djName, const uniString::utf8 &authhash,
                                      const mrdxConfigData_t &description,
                                      const uniString::utf8 &sourceAddress, int sourcePort,
                                      const urlUtils::urlBuilder &publicURL, const uniString::utf8 &relayURL,
                                      const uniString::utf8 &backupURL, unsigned long maxUser,
                                      unsigned long maxBitrate, bool allowPublicRelay, bool isBackup);

    // ======== ring buffers and listener wake-up (streamData_rings.cpp) ========
    // One ring. Positions count the bytes ever written, modulo 2^32; the ring holds positions
    // [total - size, total), the byte at p sitting at data[p & mask].
    // Readers take no lock: total is published after the bytes, writeEnd before them, so a reader that
    // copied a span checks writeEnd afterwards to know that none of it was overwritten meanwhile. They reach
    // the bytes through view, which never dangles: a ring replaced by one of another size is kept (retired)
    // until the stream goes. data, size and mask are for the writer and change only under the ring lock.
    struct ringView_t {
        unsigned char *bytes;
        uint32_t size;
        uint32_t mask;
    };
    struct ringBuffer_t {
        std::unique_ptr<unsigned char[]> data;
        std::atomic<uint32_t> total{0};    // bytes ever written, and the position of the next one
        std::atomic<uint32_t> writeEnd{0}; // where the write in progress ends; total when none is
        uint32_t mask = 0;                 // size - 1
        uint32_t size = 0;                 // a power of two, at least 2, once set up
        std::atomic<const ringView_t *> view{nullptr};
        std::vector<std::unique_ptr<unsigned char[]>> retiredData;
        std::vector<std::unique_ptr<const ringView_t>> views; // the current one last
    };
    using wakeSignal_t = pipeDrivenSignal<KTQ_namespace::mutex>;

    // The one writer of a stream (its source, relay or backup source) calls these.
    void writeV1SourceData(const void *data, int length);                    // raw bytes, both rings
    void writeV2SourceData(const std::vector<unsigned char> &packet);        // one framed audio message
    void writeV2PassThroughPacket(const std::vector<unsigned char> &packet); // v2 ring only

    // Where a new reader starts: a recorded write start about a quarter of the ring behind the newest.
    uint32_t getV1StartPosition();
    uint32_t getV2StartPosition();

    // One reader pass. A reader more than a ring behind has been overrun: position moves to the start
    // position (or to total when even that is gone) and overrun is set. Then at most limit bytes of one
    // contiguous span at position are appended to out, copied under the ring lock so the caller sends
    // them outside it. Returns the bytes copied; position is not advanced (the caller advances it by what
    // it sends). 0 with limit > 0 means nothing is available.
    size_t copyV1Span(uint32_t &position, size_t limit, std::vector<unsigned char> &out, bool &overrun);
    size_t copyV2Span(uint32_t &position, size_t limit, std::vector<unsigned char> &out, bool &overrun);

    uint32_t getV1Total(); // lock-free
    uint32_t getV2Total();
    uint32_t getBufferSize() const noexcept; // both rings; 0 before set-up; lock-free

    // A reader with nothing to send at position: its signal is set at once when data arrived since, else it
    // waits in the ring's set until the next write. The set never owns the signal: cancel before freeing it.
    void scheduleV1Wakeup(wakeSignal_t *signal, uint32_t position);
    void scheduleV2Wakeup(wakeSignal_t *signal, uint32_t position);
    void cancelV1Wakeup(wakeSignal_t *signal);
    void cancelV2Wakeup(wakeSignal_t *signal);
    // Sets every waiting v1 and v2 signal: the source is gone or the stream was dumped, so each listener
    // must look again (finish the ring, play the backup file, or end) rather than sleep on.
    void wakeAllListeners();

    // Readers that need no signal of their own (ringWatch), one entry per worker that runs some. A reader
    // that found nothing to read arms its worker's entry; the next write raises that worker once and
    // disarms it, so a worker whose readers are all still busy with earlier bytes is not woken again.
    enum class ringKind { v1, v2 };
    struct ringWatcher_t {
        explicit ringWatcher_t(workerSignal *w) : worker(w) {}
        workerSignal *const worker;
        unsigned readers = 0;           // under the waiting-set lock
        std::atomic<bool> armed{false}; // a reader of this worker waits for the next write
        // A reader of this worker waits until the ring's total reaches wakeAt (the earliest such wish).
        std::atomic<bool> wakeAtSet{false};
        std::atomic<uint32_t> wakeAt{0};
    };
    // The entry stays valid until its last reader removes it.
    ringWatcher_t *addRingWatcher(ringKind ring, workerSignal *worker);
    void removeRingWatcher(ringKind ring, ringWatcher_t *entry);

    // Lock-free reads for the readers' every pass.
    bool isSourceAttached() const noexcept { return sourceAttached.load(std::memory_order_acquire); }

    // ======== Ogg pages (streamData_ogg.cpp) ========
    // A stream whose content type is an Ogg one or whose data begins with "OggS" is read page by page as it
    // is written; every other stream is written and read exactly as before.
    using oggHeaders_t = oggChainHeaders::headers_t;
    static bool isOggContentType(const uniString::utf8 &contentType);
    // Where a listener whose ring start (or resume) position is position goes on, and the header pages it
    // is sent first (null for none). Anything but an Ogg stream answers position at once, without a lock.
    uint32_t joinV1(uint32_t position, oggHeaders_t &headers);
    uint32_t joinV2(uint32_t position, oggHeaders_t &headers);

    // ======== metadata queues, artwork and song history (streamData_metadata.cpp) ========
    // The v1 metadata in force from one v1 ring position on.
    struct qv1MetadataAndExtensionInfo {
        uniString::utf8 metadataText;  // "StreamTitle='...';", optionally followed by "StreamUrl='...';"
        uniString::utf8 extensionText; // from XML title metadata; empty for updates in v1 form
    };
    // Entries keyed by the ring position from which each is in force, oldest first.
    template <typename V> using metadataQueue_t = std::deque<std::pair<uint32_t, V>>;
    using v1MetadataQueue_t = metadataQueue_t<qv1MetadataAndExtensionInfo>;
    using framedMetadataQueue_t = metadataQueue_t<std::vector<unsigned char>>;

    // Copies of the entry in force at a ring position, empty when there is none. 4294967295 asks for the
    // newest entry of a queue whose positions have not wrapped. Framed values are whole framed messages.
    qv1MetadataAndExtensionInfo getV1Metadata(uint32_t position);
    std::vector<unsigned char> getV2Metadata(uint32_t position);
    std::vector<unsigned char> getV2StreamArtMetadata(uint32_t position);
    std::vector<unsigned char> getV2PlayingArtMetadata(uint32_t position);

    // A title update in v1 form: history, current song, both metadata forms and the pending v2 messages.
    // Failures are logged, never thrown.
    void addV1Metadata(const uniString::utf8 &title, const uniString::utf8 &url) noexcept;
    // One complete framed metadata message (types 0x3000 to 0x4FFF): XML titles, other titles or artwork
    // (streamData_metadataIntake.cpp). Failures are logged, never thrown.
    void addV2Metadata(int messageType, const std::vector<unsigned char> &payload) noexcept;

    void trimSongHistory(); // to the configured count, after a reload
    // Empties all four queues, the pending v2 messages and both cached images.
    void clearCachedMetadata();
    // which: 0 stream artwork, 1 playing artwork (queue, cached image and type code); others change nothing.
    void clearCachedArtwork(int which);
    // The title a newly connecting listener hears: the v1 metadata in force at the v1 start position.
    uniString::utf8 getCurrentTitle();
    // A copy of the cached image (which as for clearCachedArtwork); returns its type code.
    int getCachedArtwork(int which, std::vector<unsigned char> &image) const;

    // ======== intro and backup files (streamData_specialFiles.cpp) ========
    // An intro or backup file: its audio bytes with tags removed, and the same bytes cut into framed data
    // messages. Both buffers are immutable and shared: a reader takes the pointers under the lock and plays
    // them after, and a replacement swaps in new buffers, so every reader sees one file whole.
    class specialFileData {
    public:
        using buffer_t = std::shared_ptr<const std::vector<unsigned char>>;

        explicit specialFileData(const uniString::utf8 &kindName);
        ~specialFileData();
        specialFileData(const specialFileData &) = delete;
        specialFileData &operator=(const specialFileData &) = delete;

        // Replaces both buffers; an empty data empties the holder.
        void setData(const std::vector<unsigned char> &data, unsigned maxPayload, unsigned messageType);
        // Loads fileName ("%d" becomes the bitrate); any failure logs one ERROR and leaves the holder empty.
        void loadFile(const uniString::utf8 &fileName, int bitrate, unsigned maxPayload, unsigned messageType,
                      const uniString::utf8 &logPrefix);

        // Never null; empty buffers when there is no file.
        buffer_t getFileData() const;
        buffer_t getFramedFileData() const;
        void getData(buffer_t &raw, buffer_t &framed) const; // one consistent pair
        bool hasData() const;                                // both buffers non-empty
        // The bitrate the file's own MPEG audio or ADTS frame headers give (kbit/s), measured when it was
        // loaded or set; 0 when it has none to measure.
        unsigned getFileBitrate() const;
        // The rate a listener plays the file at as backup (kbit/s): the stream's own bitrate when it names
        // one, else the file's, else fallbackBitrate.
        unsigned playbackBitrate(int streamBitrate) const;
        static constexpr unsigned fallbackBitrate = 128;

        const uniString::utf8 &getKind() const { return kind; }

        // The first "%d" in name becomes value in decimal.
        static uniString::utf8 _expandSpecialFileName(const uniString::utf8 &name, int value);
        // Drops ID3v2, ID3v1, Lyrics3 v2 and APEv2 tags, in that order; a tag whose length exceeds the
        // bytes left is left in place.
        static void _removeTags(std::vector<unsigned char> &bytes);

    private:
        void _setData(const std::vector<unsigned char> &data, unsigned maxPayload, unsigned messageType);

        const uniString::utf8 kind;        // "intro" or "backup", for log lines
        mutable KTQ_namespace::mutex lock; // guards the two pointers
        buffer_t fileData;
        buffer_t framedFileData;
        unsigned fileBitrate = 0;
    };

    specialFileData &getIntroFile() { return introFile; }
    specialFileData &getBackupFile() { return backupFile; }

    // ======== directory hooks (streamData_directory.cpp) ========
    void addToDirectory();      // takes streamLock
    void removeFromDirectory(); // takes streamLock
    void reportToDirectory();   // after every write of source data; takes streamLock
    // Copies the directory's station details into info; returns the listing state (2 listed) or 2 when the
    // directory status is not 0.
    int refreshStationInfo(int &directoryStatus, int &lastCode);
    bool stationInfoApplied(int &directoryStatus, int &lastCode);
    // The directory's station id / server id of the live stream's listing; 0 without such a stream or listing.
    static int getStnId(unsigned long sid);
    static int getServerId(unsigned long sid);
    // The newest-version notice as the directory client holds it; its first flag (always false here).
    static bool getUpdateInfo(directoryHooks::updateInfo &out);

    streamData(const streamData &) = delete;
    streamData &operator=(const streamData &) = delete;

private:
    friend class ::streamDataTestAccess;

    // ======== object life (streamData.cpp) ========
    // Members as a new stream starts (dead false, default info); the creation constructors delegate to it.
    explicit streamData(unsigned long sid);
    // Only the registry deletes a stream, once it has left every table.
    ~streamData();

    // ======== creation internals (streamData_create.cpp), registryLock held ========
    // T is headerMap_t or mrdxConfigData_t; both are instantiated in streamData_create.cpp only.
    template <typename T>
    static streamData *_createStreamOfType(const uniString::utf8 &logPrefix, source_t type, unsigned long sid,
                                           const uniString::utf8 &djName, const uniString::utf8 &authhash,
                                           const T &description, const uniString::utf8 &sourceAddress,
                                           int sourcePort, const urlUtils::urlBuilder &publicURL,
                                           const uniString::utf8 &relayURL, const uniString::utf8 &backupURL,
                                           unsigned long maxUser, unsigned long maxBitrate,
                                           bool allowPublicRelay, bool isBackup);
    template <typename T>
    static streamData *_createNewStream(const uniString::utf8 &logPrefix, source_t type, unsigned long sid,
                                        const uniString::utf8 &djName, const uniString::utf8 &authhash,
                                        const T &description, const uniString::utf8 &sourceAddress,
                                        int sourcePort, const urlUtils::urlBuilder &publicURL,
                                        const uniString::utf8 &relayURL, const uniString::utf8 &backupURL,
                                        unsigned long maxUser, unsigned long maxBitrate,
                                        bool allowPublicRelay, bool isBackup);

    // A new stream set up from its source's description, its rings allocated and its files loaded.
    streamData(source_t type, unsigned long sid, const uniString::utf8 &djName,
               const uniString::utf8 &authhash, const headerMap_t &icyHeaders,
               const uniString::utf8 &sourceAddress, int sourcePort, const urlUtils::urlBuilder &publicURL,
               const uniString::utf8 &relayURL, const uniString::utf8 &backupURL, unsigned long maxUser,
               unsigned long maxBitrate, bool allowPublicRelay, bool isBackup);
    streamData(source_t type, unsigned long sid, const uniString::utf8 &djName,
               const uniString::utf8 &authhash, const mrdxConfigData_t &description,
               const uniString::utf8 &sourceAddress, int sourcePort, const urlUtils::urlBuilder &publicURL,
               const uniString::utf8 &relayURL, const uniString::utf8 &backupURL, unsigned long maxUser,
               unsigned long maxBitrate, bool allowPublicRelay, bool isBackup);

    // Fills info from the source; takes streamLock and stamps the start time (registryLock held).
    void setupStream(source_t type, unsigned long sid, const uniString::utf8 &djName,
                     const uniString::utf8 &authhash, const headerMap_t &icyHeaders,
                     const uniString::utf8 &sourceAddress, int sourcePort,
                     const urlUtils::urlBuilder &publicURL, const uniString::utf8 &relayURL,
                     const uniString::utf8 &backupURL, unsigned long maxUser, unsigned long maxBitrate,
                     bool allowPublicRelay, bool isBackup);
    void setupStream(source_t type, unsigned long sid, const uniString::utf8 &djName,
                     const uniString::utf8 &authhash, const mrdxConfigData_t &description,
                     const uniString::utf8 &sourceAddress, int sourcePort,
                     const urlUtils::urlBuilder &publicURL, const uniString::utf8 &relayURL,
                     const uniString::utf8 &backupURL, unsigned long maxUser, unsigned long maxBitrate,
                     bool allowPublicRelay, bool isBackup);
    // Whether a returning source may feed this stream as it is; takes streamLock.
    bool formatMatches(const headerMap_t &icyHeaders) const;
    bool formatMatches(const mrdxConfigData_t &description) const;
    // The part of set-up shared by both overloads, after the description fields; streamLock held.
    void _finishSetup(unsigned long sid, const uniString::utf8 &publicServer);

    // ======== Ogg internals (streamData_ogg.cpp) ========
    enum oggMode_t : int { oggUndecided = 0, oggYes = 1, oggNo = 2 };
    // A new source feeds the stream: whether it is Ogg is decided at its first bytes. streamLock held.
    void _restartOggIntake();
    // One write of source bytes (packetType -1: raw bytes of an ICY source or relay; else the type of the
    // framed message that carried them). False when the stream is not Ogg: the caller writes as before.
    bool _writeOggSourceData(const unsigned char *bytes, size_t length, int packetType);
    // joinV1 (framed false) and joinV2.
    uint32_t _joinOggPages(bool framed, uint32_t position, oggHeaders_t &headers);

    // ======== registry internals (streamData_registry.cpp), registryLock held ========
    // Enters a newly built stream: live under its ID, started now, one reference (the creator's), source
    // connected. Replaces any ID-map entry of its ID.
    static void _registerStream(streamData *stream);
    // The stream's reference-count entry; throws std::logic_error when it has none.
    static std::map<streamData *, int>::iterator _countOf(const uniString::utf8 &logPrefix,
                                                          streamData *stream);
    // True when it deleted the stream.
    static bool _releaseStream(const uniString::utf8 &logPrefix, streamData *stream);
    static void _deleteIfUnheld(streamData *stream);
    static void _deleteStream(std::map<streamData *, int>::iterator count); // out of every table, then freed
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

    // ======== metadata internals (streamData_metadata.cpp, streamData_metadataIntake.cpp) ========
    // The lookup under the queue's lock; a copy of the value in force, or an empty value.
    template <typename V>
    static V _getMetadata(const metadataQueue_t<V> &queue, KTQ_namespace::mutex &queueLock,
                          uint32_t position);
    // Queue lock held: the entry in force at position, or null.
    template <typename V> static const V *_findMetadata(const metadataQueue_t<V> &queue, uint32_t position);
    // Appends value at the ring's counter and trims entries that left the ring, all but the newest of them.
    // The ring lock is released before the queue lock is taken.
    template <typename V>
    static void _queueMetadata(KTQ_namespace::mutex &ringLock, const ringBuffer_t &ring,
                               KTQ_namespace::mutex &queueLock, metadataQueue_t<V> &queue, const V &value);
    // Queued at the v2 counter and made the pending messages, replacing what was pending.
    void _queueV2TitleMessages(const std::vector<unsigned char> &messages);
    // Framed metadata messages of type over bytes; a failure is logged and leaves what was formed.
    static std::vector<unsigned char> _formMetadata(const unsigned char *bytes, size_t length, int type,
                                                    size_t maxPayload);
    size_t _maxPayload() const;         // takes streamLock
    int _songHistoryLimit() const;      // the configured count for this stream
    void _trimSongHistory(int limit);   // streamLock held
    void _addToDirectoryWhenUnlisted(); // takes streamLock to read listingKey, then releases it
    // The 0x3902 intake and artwork.
    void _addV2XmlMetadata(const uniString::utf8 &xml);
    void _addV2TitleCommon(const uniString::utf8 &xml, const uniString::utf8 &v1Text,
                           const uniString::utf8 &extensionText);
    void _addV2Artwork(int messageType, const std::vector<unsigned char> &image);
    // One stream-information text from the element metadata/key, the field's value as default; the lookup
    // runs without streamLock.
    void _setFieldFromXML(uniString::utf8 streamInfo::*field, const char *key, const uniString::utf8 &xml);
    // Whether TRSN may replace streamName: always for a private stream; for a public one only when the
    // directory's details were applied and its status is not 0.
    static bool _takesStationName(bool streamPublic, bool stationApplied, int directoryStatus);
    // The trimmed text between the first "<extension>" and "</extension>", else empty.
    static uniString::utf8 _extensionText(const uniString::utf8 &xml);
    // Whether a complaint about a metadata document is to be logged now (intakeComplaints; takes
    // intakeComplaintsLock alone).
    bool _admitIntakeComplaint(const char *kind);

    // ======== directory hook internals (streamData_directory.cpp) ========
    // What a listing request carries of the current song, read from the metadata queue before streamLock
    // is taken (a queue lock is never held with streamLock).
    struct directoryTexts {
        uniString::utf8 title;
        uniString::utf8 addMetadata;    // empty without extension text and title
        uniString::utf8 updateMetadata; // always an element
    };
    directoryTexts _directoryTexts();
    // streamLock held.
    void _addToDirectory(const uniString::utf8 &metadata);
    void _removeFromDirectory();
    // The automatic authhash creation's check of its answer; streamLock held.
    void _checkAuthhashCreation();
    // The automatic creation given up on (its answer, when it comes, is not used); streamLock held.
    void _dropAuthhashCreation();

    // ======== ring internals (streamData_rings.cpp) ========
    // Loads the intro and backup files, then sizes and allocates both rings (empty, counters at 0).
    void _setupBuffers(const uniString::utf8 &logPrefix);
    // The ring size the options ask for, for a stream of this bitrate (kbit/s), raised to ringFloor; asked,
    // when given, gets the size before that raise.
    static uint32_t _ringSizeFor(int bitrate, const uniString::utf8 &logPrefix, uint32_t *asked = nullptr);
    // The smallest ring: a 64 KiB burst fits in either ring with room to spare (the framed one carries its
    // message heads too), so listeners woken on other workers read it before the writer comes round again.
    static constexpr uint32_t ringFloor = 131072;
    // The one way bytes enter a ring. Takes ringLock; positions, when given, records this write's start.
    static void _writeToRingBuffer(const unsigned char *data, size_t length, KTQ_namespace::mutex &ringLock,
                                   ringBuffer_t &ring, std::deque<uint32_t> *positions);
    void _writeV1Data(const void *data, int length);
    void _writeV1PacketPayload(const std::vector<unsigned char> &packet);
    void _writeV2Packet(const std::vector<unsigned char> &packet);
    void _writeV2Data(const void *data, int length);
    // Bytes cut into framed messages of type, each written with its start recorded.
    void _writeV2Messages(const unsigned char *bytes, size_t length, size_t maxPayload, unsigned short type);
    // Moves the pending framed metadata out under v2MetadataLock; true when there was any.
    bool _takeV2PendingMetadata(std::vector<unsigned char> &out);
    // Ring lock held.
    static uint32_t _getStartPositionLocked(const ringBuffer_t &ring, const std::deque<uint32_t> &positions);
    static uint32_t _getStartPosition(const ringBuffer_t &ring, const std::deque<uint32_t> &positions,
                                      KTQ_namespace::mutex &ringLock);
    static size_t _copySpan(uint32_t &position, size_t limit, std::vector<unsigned char> &out, bool &overrun,
                            KTQ_namespace::mutex &ringLock, const ringBuffer_t &ring,
                            const std::deque<uint32_t> &positions);
    static void _scheduleWakeup(wakeSignal_t *signal, uint32_t position, KTQ_namespace::mutex &ringLock,
                                const ringBuffer_t &ring, KTQ_namespace::mutex &waitingLock,
                                std::set<wakeSignal_t *> &waiting);
    using ringWatchers_t = std::vector<std::unique_ptr<ringWatcher_t>>;
    // Every waiting signal, and the watching workers that asked for a write up to total; with everyone, each
    // watching worker (the ring started again, or the stream's state changed for all readers).
    static void _wakeWaiting(KTQ_namespace::mutex &waitingLock, std::set<wakeSignal_t *> &waiting,
                             const ringWatchers_t &watchers, uint32_t total, bool everyone = false);
    void _wakeV1Readers(bool everyone = false);
    void _wakeV2Readers(bool everyone = false);
    // Registry lock held: the flag and its lock-free copy change together.
    static void _setSourceConnected(streamData *stream, bool connected);

    // ======== members, in declaration order ========
    mutable KTQ_namespace::mutex streamLock; // guards info, dead and the directory members
    streamInfo info;
    unsigned long streamID;
    std::atomic<bool> dead; // written under streamLock, read without it
    // Noted without a lock by the live feeder; read and cleared under streamLock, so the worker it names
    // outlives every raise.
    std::atomic<workerSignal *> feederWorker{nullptr};
    int sourceTakeover = 0; // under streamLock; see getSourceTakeover

    // -------- directory members, under streamLock --------
    time_t lastReportTime = 0; // when the last update was queued (monotonic s); the creation time at first
    int reportInterval = 0;    // seconds, as the directory client last said; 0 until the first add
    uniString::utf8 lastReportedTitle; // sent with the last queued update; emptied by a queued add
    unsigned listingKey = 0;           // the directory client's key of the listing; 0 while not listed
    int authhashState = 0; // automatic creation: 0 not tried, 1 request outstanding, 2 finished
    // The creation request could not reach the directory (an attempt failed or it was given up): while the
    // stream has no listing, that is its standing.
    bool authhashRequestFailed = false;

    // -------- intro and backup files go here --------
    specialFileData introFile{"intro"};
    specialFileData backupFile{"backup"};

    // -------- ring locks, rings and write positions go here --------
    KTQ_namespace::mutex v1BufferLock; // guards v1Buffer (counters and bytes) and v1WritePositions
    KTQ_namespace::mutex v2BufferLock; // guards v2Buffer (counters and bytes) and v2WritePositions
    ringBuffer_t v1Buffer;
    ringBuffer_t v2Buffer;
    std::deque<uint32_t> v1WritePositions; // recorded write starts still inside the ring, oldest first
    std::deque<uint32_t> v2WritePositions; // each the first byte of a framed audio or pass-through message

    // -------- metadata queues and artwork go here --------
    // Documents a source sends again and again that cannot be read: a few lines a minute, the rest counted.
    KTQ_namespace::mutex intakeComplaintsLock; // guards intakeComplaints
    complaintLimiter intakeComplaints;
    std::atomic<bool> intakeComplaintsPending{false}; // a count waits to be summed up
    KTQ_namespace::mutex v1MetadataLock; // guards v1MetadataQueue
    v1MetadataQueue_t v1MetadataQueue;
    KTQ_namespace::mutex v2MetadataLock; // guards v2MetadataQueue and v2PendingMetadata
    framedMetadataQueue_t v2MetadataQueue;
    // Framed title messages that the next v2 audio or pass-through write puts in ahead of its own message.
    std::vector<unsigned char> v2PendingMetadata;
    KTQ_namespace::mutex streamArtLock;  // guards streamArtQueue
    KTQ_namespace::mutex playingArtLock; // guards playingArtQueue
    framedMetadataQueue_t streamArtQueue;
    framedMetadataQueue_t playingArtQueue;
    // The last images, for the pages; guarded by streamLock with their type codes (low 8 bits of the type).
    std::vector<unsigned char> cachedStreamArt;
    std::vector<unsigned char> cachedPlayingArt;
    int streamArtType = 0;
    int playingArtType = 0;

    // -------- waiting sets go here --------
    KTQ_namespace::mutex v1WaitingLock; // guards v1Waiting and v1Watchers
    std::set<wakeSignal_t *> v1Waiting;
    ringWatchers_t v1Watchers;
    KTQ_namespace::mutex v2WaitingLock; // guards v2Waiting and v2Watchers
    std::set<wakeSignal_t *> v2Waiting;
    ringWatchers_t v2Watchers;

    // -------- Ogg pages --------
    KTQ_namespace::mutex oggLock;           // guards oggPages, oggCuts and oggLogPrefix
    std::atomic<int> oggMode{oggUndecided}; // written under oggLock; read without it to skip it
    oggChainHeaders oggPages;
    std::vector<size_t> oggCuts; // the last write's page starts, kept for its capacity
    uniString::utf8 oggLogPrefix;

    // sourceConnectedFlags' entry for this stream, readable without the registry lock.
    std::atomic<bool> sourceAttached{false};
};
