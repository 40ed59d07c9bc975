// The configuration object: every option in its native type, the option table
// that reaches each one by key text, run-time changes and reset, all under one
// non-recursive mutex. It reads no files and logs nothing (loading lives apart).
#pragma once

#include "foundation/ktqMutex.h"
#include "foundation/stringUtil.h"
#include "foundation/uniString.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <iostream>
#include <istream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

class configTestAccess;

class config {
    // Declared first so that it is destroyed last. Not recursive: code that
    // already holds it reads through the lock-free blocks (nolock_X, fetch_X,
    // fetchMulti). Lock order: this mutex before the logger queue, W3C, ban,
    // reserved and config-file locks; never two config objects at once.
    mutable KTQ_namespace::mutex m_lock;
    // Guards the kept page resources (the cache members below) and nothing else. Lock order: taken before
    // m_lock, never while holding it, so a page request and the cache clearing cannot deadlock with a
    // reload.
    mutable KTQ_namespace::mutex m_resourceLock;

public:
    // ======== value types and the option table ==============================
    using optINT = int;
    using optULONG = uint32_t; // 32 bits, so "-1" reads back as 4294967295
    using optDOUBLE = double;
    using optBOOL = bool;
    using optTEXT = uniString::utf8;
    using slotMap_t = std::map<unsigned long, bool>;

    struct accessor_t {
        void (config::*assign)(unsigned long subIndex, const uniString::utf8 &text);
        uniString::utf8 (config::*fetch)(unsigned long subIndex) const;
        std::size_t (config::*count)() const;
        bool (config::*multi)() const;
        uniString::utf8 (config::*def)() const;
        void (config::*clear)();
        void (*onChange)();
        bool deferred;
        int indexMode;
    };
    using optionTable_t = std::map<uniString::utf8, accessor_t>;

    static void noChangeCallback();

    config();
    ~config();
    config(const config &) = delete;
    config &operator=(const config &) = delete;

    // Moves on at the end of every change of any option (a changeLock's), so a reader may keep option values
    // of its own and refresh them only when this differs from what it saw. Read without the mutex.
    uint64_t generation() const noexcept { return m_generation.load(std::memory_order_acquire); }

    // ======== run-time change and reset (take the mutex) ====================
    // Changes one option by key ("key" or "key_N"). Throws std::runtime_error
    // "Unknown option <key>", "Invalid index for option <key>" or
    // "Invalid value for option <key>"; a refusal changes nothing.
    template <typename T = uniString::utf8>
    void setOption(std::type_identity_t<T> name, std::type_identity_t<T> value) {
        static_assert(std::is_same_v<T, uniString::utf8>, "options are set from text");
        setOptionText(std::move(name), std::move(value));
    }
    void clearAll();
    // What setOption and the file writers accept for an option (base key,
    // without suffix): one line of the file, and an authhash of letters,
    // digits and "-" (at most 64) or none.
    static bool acceptableValue(const uniString::utf8 &base, const uniString::utf8 &value);

    // ======== typed getters (take the mutex; for use outside config/) =======
    // Options marked DERIVED in the catalogue have no plain getter here: a
    // getter of that name works out an effective value from several options.
#define QV_PLAIN_GLOBAL_GETTER(type, member) opt##type member() const;
#define QV_PLAIN_STREAM_GETTER(type, member) opt##type member(unsigned long subIndex) const;
#define QV_DERIVED_GLOBAL_GETTER(type, member)
#define QV_DERIVED_STREAM_GETTER(type, member)
#define QV_GLOBAL(key, member, type, def, deferred, getter) QV_##getter##_GLOBAL_GETTER(type, member)
#define QV_STREAM(key, member, type, def, indexMode, getter) QV_##getter##_STREAM_GETTER(type, member)
#include "config/configOptions.def"
#undef QV_PLAIN_GLOBAL_GETTER
#undef QV_PLAIN_STREAM_GETTER
#undef QV_DERIVED_GLOBAL_GETTER
#undef QV_DERIVED_STREAM_GETTER

    // ======== table accessors (lock-free: a caller that changes holds a changeLock) =======
#define QV_GLOBAL(key, member, type, def, deferred, getter)                                                  \
    void assign_##member(unsigned long subIndex, const uniString::utf8 &text);                               \
    uniString::utf8 fetch_##member(unsigned long subIndex) const;                                            \
    std::size_t count_##member() const;                                                                      \
    bool multi_##member() const;                                                                             \
    uniString::utf8 def_##member() const;                                                                    \
    void clear_##member();
#define QV_STREAM(key, member, type, def, indexMode, getter) QV_GLOBAL(key, member, type, def, false, getter)
#include "config/configOptions.def"

    // Used when a stream configuration is removed: the slot goes back to the
    // default but stays marked (false), so presence tests still see it.
    void unread_stream_w3cLog(unsigned long subIndex);
    void unread_stream_backupFile(unsigned long subIndex);
    void unread_stream_banFile(unsigned long subIndex);
    void unread_stream_ripFile(unsigned long subIndex);
    bool read_stream_banFile(unsigned long subIndex) const;
    bool read_stream_ripFile(unsigned long subIndex) const;
    uniString::utf8 stream_introFile_Default() const;
    uniString::utf8 stream_mrdxCipherKey_Default() const;
    uniString::utf8 stream_relayURL_Default() const;
    uniString::utf8 stream_password_Default() const;
    uniString::utf8 stream_adminPassword_Default() const;
    uniString::utf8 stream_publicServer_Default() const;

    // ======== storage templates (lock-free) =================================
    template <typename T, typename D>
    static T fetchMulti(const std::vector<T> &values, const typename std::vector<T>::size_type &index,
                        D def) {
        if (index < values.size())
            return T(values[index]);
        return T(def);
    }
    // Fills with `fill` up to the index, then overwrites that slot; never
    // touches a slot map. T comes from the vector alone, so an unsigned long
    // value stores into a 32-bit option without a cast.
    template <typename T, typename D>
    static void native_assignMulti(std::vector<T> &values, typename std::vector<T>::size_type index,
                                   const std::type_identity_t<T> &value, const D &fill) {
        if (values.size() <= index)
            values.resize(index + 1, T(fill));
        values[index] = value;
    }
    static void assignMulti(std::vector<uniString::utf8> &values,
                            std::vector<uniString::utf8>::size_type index, const uniString::utf8 &text,
                            const uniString::utf8 &fill);
    static uniString::utf8 revert(int value);

    // ======== non-option state (guarded by the mutex) =======================
    std::atomic<uint64_t> m_generation{1};
    void optionChanged() noexcept { m_generation.fetch_add(1, std::memory_order_acq_rel); }
    // Holds the mutex for a change and moves the generation on before it lets go, so every change made
    // under it (whatever storage it touches) reaches the readers that keep records of their own.
    class changeLock {
    public:
        explicit changeLock(config &c) : m_config(c), m_guard(c.m_lock) {}
        ~changeLock() { m_config.optionChanged(); }
        changeLock(const changeLock &) = delete;
        changeLock &operator=(const changeLock &) = delete;

    private:
        config &m_config;
        KTQ_namespace::mutexLocker m_guard;
    };
    optionTable_t optionTable;
    bool stream1Explicit = false;
    std::vector<uniString::utf8> deferredMessages;
    // Requested changes of the deferred options ("log", "screenlog"): base key to text.
    std::map<uniString::utf8, uniString::utf8> deferredChanges;
    std::vector<uniString::utf8> loadedFiles;

    // ======== kept page resources (guarded by m_resourceLock, not m_lock) ===
    // Each a plain body, its reply head, a gzip body (empty when gzip would not be shorter) and its head;
    // the times are the first full reply of the favicon and the style sheet (0: none since the clearing).
    uniString::utf8 crossDomainPolicyData, crossDomainPolicyDataGz, quorvaneSWFData, quorvaneSWFDataGz;
    uniString::utf8 adminCSSData, adminCSSDataGz, adminCSSHead, adminCSSHeadGz;
    time_t adminCSSTime = 0;
    uniString::utf8 faviconData, faviconHead, faviconDataGz, faviconHeadGz;
    time_t faviconTime = 0;
    uniString::utf8 robotsTxtData, robotsTxtHead, robotsTxtDataGz, robotsTxtHeadGz;

    // Deprecated relay keys seen by the parser, folded into a relay URL by the load.
    uniString::utf8 deprecatedRelayPort, deprecatedRelayServer;

    // ======== sections of other config files go below =======================

    // ---- stream configuration records (streamConfig.h, config_streams.cpp) --
    // None of these may be called while holding the mutex. With inherit, what
    // a stream leaves unset comes from the global configuration object (read
    // under its own mutex first when this is another object, never both locks
    // at once). The global object builds its records once per change of its
    // options and hands the same snapshot to every caller until the next one.
    struct streamConfig;
    using streamConfigs_t = std::map<unsigned long, streamConfig>;
    streamConfigs_t getStreamConfigs(bool inherit) const;
    std::shared_ptr<const streamConfigs_t> streamConfigsSnapshot(bool inherit) const;

private:
    // The global object's records as last built, per inherit value (under the mutex), with the generation
    // and legacy port they were built at.
    struct recordsCache_t {
        std::shared_ptr<const streamConfigs_t> records;
        uint64_t generation = 0;
        int legacyPort = 0;
    };
    mutable recordsCache_t m_recordsCache[2];
    streamConfigs_t buildStreamConfigs(bool inherit, uint64_t &builtAt) const;

public:
    // The inherited record of the stream when it has a backup URL, else nothing.
    std::vector<streamConfig> getBackupConfigs(unsigned long streamID) const;
    // Inherited records with a relay URL, in ascending ID order.
    std::vector<streamConfig> getRelayConfigs() const;
    // Splits a URL into host, port (80 without one) and path ("/" without
    // one) and returns the text unchanged. Never fails on content.
    static uniString::utf8 parseURL(const uniString::utf8 &url, uniString::utf8 &server, int &port,
                                    uniString::utf8 &path);

    // ---- cached resource files (config_resources.cpp; take m_resourceLock) --
    // Holds m_resourceLock for its scope: the one way to read or fill the
    // kept page resources. Never make one while holding m_lock.
    class resourceLock {
    public:
        explicit resourceLock(const config &c) : m_guard(c.m_resourceLock) {}

    private:
        KTQ_namespace::mutexLocker m_guard;
    };
    // Loaded once into the cache members above, each with a gzip copy kept
    // only when strictly shorter. The style sheet: empty when there is none.
    uniString::utf8 getCustomAdminCSS();
    // The same for a caller that holds a resourceLock.
    uniString::utf8 locked_getCustomAdminCSS();
    // Empties the plain and gzip bodies of the kept robots file, favicon,
    // custom style sheet, cross-domain policy and player file and sets both
    // first-serve times to 0; the heads stay (rebuilt at the next read).
    // Takes only m_resourceLock.
    void clearPageResourceCache();
    // "quorvane.swf" in the working directory, else quorvaneSWFMissingReply (cached too).
    uniString::utf8 getQuorvaneSWF();
    static constexpr const char *quorvaneSWFMissingReply = "HTTP/1.1 404 Not Found\r\nConnection:close\r\n\r\n";
    // The flashpolicyfile's text, else the built-in policy for our ports.
    uniString::utf8 getCrossDomainPolicy();
    // The gzip copies kept beside those two: empty before their first read and when gzip is not shorter.
    uniString::utf8 cachedQuorvaneSWFGzip() const;
    uniString::utf8 cachedCrossDomainPolicyGzip() const;

    // ---- credentials (config_passwords.cpp) ----------------------------------
    // Rebuilds passwordAuthTokens and adminPasswordAuthTokens from the global
    // passwords and the records. True when a stream's passwords are in error
    // (each logged); every record is handled whatever the others gave.
    bool setupPasswords(const streamConfigs_t &streams) const;
    // Why start-up would refuse to run on these passwords, each the text it logs after "[CONFIG] "; empty
    // when it would run. The same rules as the start-up check and setupPasswords; logs nothing.
    std::vector<uniString::utf8> passwordRefusals() const;

    // ======== effective per-stream values (take the mutex) ==================
    // `streamautodumpusers_N` when stream N sets it, else `autodumpusers`.
    bool effective_stream_autoDumpUsers(unsigned long subIndex) const;
    // `streamriponly_N` when stream N sets it (its 0 turns the rule off), else `riponly`.
    bool effective_stream_ripOnly(unsigned long subIndex) const;
    // Stream N keeps a ban / reserved list of its own: `streambanfile_N` / `streamripfile_N` is set and not
    // empty. Otherwise the global list applies.
    bool stream_hasOwnBanFile(unsigned long subIndex) const;
    bool stream_hasOwnRipFile(unsigned long subIndex) const;
    // `streamw3clog_N` / `streambanfile_N` / `streamripfile_N` when stream N sets it (an empty value
    // counts), else nothing.
    std::optional<uniString::utf8> ifSet_stream_w3cLog(unsigned long subIndex) const;
    std::optional<uniString::utf8> ifSet_stream_banFile(unsigned long subIndex) const;
    std::optional<uniString::utf8> ifSet_stream_ripFile(unsigned long subIndex) const;
    // `streamintrofile_N` / `streambackupfile_N` when stream N sets it (an empty value counts), else
    // `introfile` / `backupfile`.
    uniString::utf8 effective_stream_introFile(unsigned long subIndex) const;
    uniString::utf8 effective_stream_backupFile(unsigned long subIndex) const;
    // The source inactivity time-out in seconds: the stream's own value when set and not 0, else
    // autodumptime; stream 0 reads as stream 1. 0 or less means no time-out.
    int stream_autoDumpSourceTime(unsigned long streamID) const;
    int nolock_stream_autoDumpSourceTime(unsigned long streamID) const;
    // A listener's time limit in minutes: `streamlistenertime_N` when stream N sets it (its 0 means none),
    // else `listenertime`. 0 means no limit.
    optULONG effective_stream_listenerTime(unsigned long subIndex) const;
    // Titles kept in the song history: the stream's own value when set (even
    // 0), else songhistory. Stream 0 is not read as stream 1.
    int stream_songHistory(unsigned long streamID) const;
    int nolock_effective_stream_songHistory(unsigned long streamID) const;
    // "all", "stats" or empty: the stream's own value when set and not empty,
    // else hidestats (stream 0 reads hidestats only).
    uniString::utf8 stream_hideStats(unsigned long streamID) const;
    uniString::utf8 nolock_effective_stream_hideStats(unsigned long streamID) const;
    // `streamallowrelay_N` when stream N sets it, else `allowrelay`.
    bool effective_stream_allowRelay(unsigned long streamID) const;
    // `streampassword_N` / `streamadminpassword_N` when stream N sets it (an empty value counts, and then
    // matches nothing), else `password` / `adminpassword`.
    uniString::utf8 effective_stream_password(unsigned long streamID) const;
    uniString::utf8 effective_stream_adminPassword(unsigned long streamID) const;
    // Empty when the page may be served, else the complete reply to send in
    // its place (a redirect, gzip-compressed when allowed, or a 403).
    uniString::utf8 checkHideStats(unsigned long streamID, bool statsPage, bool toStreamHome,
                                   bool gzip) const;

    // ---- file parser (config_parse.cpp) -------------------------------------
    // Reads the file and its includes into this object; true when the file
    // was opened. Bad lines never stop it: each is reported in
    // deferredMessages and skipped. The caller holds a changeLock (load does).
    // An assign that throws ends the parse and the exception propagates.
    bool parseConfigFile(const uniString::utf8 &fileName, const uniString::utf8 &uniqueText, bool topLevel);
    // Every key a file line may use, for the suggestion on a mistyped one.
    std::vector<std::string> knownKeys() const;
    // Request-path prefixes of the server's own pages that no stream path may begin with.
    static const std::vector<uniString::utf8> &reservedStreamPaths();

    // ---- loading and the command line (config_load.cpp) ---------------------
    // Takes the mutex. With parse false only names the file. False for the
    // names "setup" and "builder" and for a file that cannot be opened.
    bool load(const uniString::utf8 &fileName, bool parse);
    // The number of the loaded file's last line when that line has neither a line end nor an "=": the mark
    // of a file cut short while it was written. 0 when there is none.
    unsigned long cutShortLine() const;
    // How many lines of the loaded files were taken as settings.
    unsigned long settingCount() const;
    // The number of the loaded file's last line when it has no line end and reads as a line of `running` cut
    // short while it was written: its value a strict beginning of the value `running` holds for that option
    // (a cut inside the name leaves no "=", see cutShortLine); 0 otherwise (a whole setting that only lacks its
    // line end is no cut). Takes both mutexes, one after the other.
    unsigned long cutLineAgainst(const config &running) const;
    // Adds a deferred message for each loaded value the server cannot use as it stands (an intro or backup
    // file it cannot read, a stream legacy port that is no port). The caller holds the mutex (load does).
    void reportUnusableValues();
    // Loads the first word as the configuration file; returns the rest.
    std::vector<uniString::utf8> loadFromCommandLine(const std::vector<uniString::utf8> &args);
    // "[CONFIG] ", the prefix of configuration messages.
    std::string logSectionName() const;
    // The file log's name, empty when "log" is off (takes the mutex).
    uniString::utf8 logFile() const;
    // The `logfile` value itself, also while "log" is off (takes the mutex).
    uniString::utf8 logFileOption() const;
    // The name of every log element: "qv_diri2".
    static const uniString::utf8 &serviceName();
    // Console logging wanted: never in daemon mode, else "screenlog" and "log" (takes the mutex).
    bool screenLog() const;
    // The file named to the last load, empty when none (takes the mutex).
    uniString::utf8 loadedFileName() const;
    // A copy of the parser's messages; the list itself stays until clearAll (takes the mutex).
    std::vector<uniString::utf8> deferredMessageList() const;
    // Queues one more text for the start-up to log with the parser's (a problem found before the console
    // log exists, such as a log file that could not be opened). Takes the mutex.
    void addDeferredMessage(const uniString::utf8 &text);
    // The text last assigned to an option ("portbase", or "streamportlegacy" with its stream), as written;
    // empty when it was never set. Numbers are stored as the C library reads them, so a check that must
    // name the value the operator wrote ("abc" stored as 0) reads it here (takes the mutex).
    uniString::utf8 assignedText(const uniString::utf8 &key, unsigned long subIndex = 0) const;

    // ---- writing the file back (config_rewrite.cpp) --------------------------
    // Both write the file each path names (links followed, so a link stays a
    // link) through a temporary file beside it, keep its mode and owner, end
    // it with a line end, keep the old file as "<file>.backup" beside it (a
    // new backup mode 0600), and hold the one process-wide configuration-file
    // lock for their whole run.
    //
    // Writes every option into the first loaded file (comments, sections and
    // includes are gone afterwards); skipDefaults leaves out values equal to
    // their default, logIt logs the INFO line first. Takes the mutex, then the
    // file lock; the caller holds neither. False after an ERROR.
    bool rewriteConfigurationFile(bool skipDefaults, bool logIt);
    // Appends key=value to out, with a line feed first unless it is the first
    // entry. Throws std::runtime_error for a value that the file cannot hold.
    static void writeKeyValue(const uniString::utf8 &key, const uniString::utf8 &value, std::string &out,
                              const uniString::utf8 &fileName, bool &notFirst);
    // Replaces (add) or drops stream sid's streamauthhash lines in configFile
    // and the files it includes, every other byte kept as it was; with add the
    // top level appends the streamid and authhash lines that none of them had.
    // Callers pass both flags false and topLevel true. True when configFile
    // was rewritten. Reads no option, takes only the file lock.
    static bool rewriteStreamAuthHash(unsigned long sid, const uniString::utf8 &configFile,
                                      const uniString::utf8 &authhash, bool add, bool &authHashDone,
                                      bool &streamIdFound, bool topLevel);

    // ---- a reload's per-stream changes (config_streamUpdate.cpp) -------------
    // Called on the running configuration with a reload's fresh object (the reloading thread's own, read
    // without its lock) and that object's record of the stream (built with inherit false). Each changes the
    // stream's slots as one step under the mutex, then makes its W3C-log and list calls (configReloadHooks)
    // in order with no lock held, since those read the configuration themselves, then logs its INFO line.
    // Stream 0 is left alone. The caller holds no configuration mutex.
    //
    // Copies what changed and returns one bit per per-stream option that did (0x1 … 0x800000).
    int updateStreamConfig(const config &newConfig, const streamConfig &record);
    // Saves the stream's lists, closes its W3C log and resets its slots; the slot of its `streamid` stays
    // where it is (later streams keep their slots).
    void removeStreamConfig(const streamConfig &record);
    // Copies the record's fields only; opens the stream's W3C log when the new file names one.
    void addStreamConfig(const config &newConfig, const streamConfig &record);
    // Takes the mutex.
    void setStream1Explicit(bool value);

    // ---- interactive chooser (configFileChooser.cpp) ------------------------
    // Daemon mode: loads ./qv_serv.ini or else ./qv_serv.conf, gives 0.
    // Otherwise lists ./*.ini and ./*.conf and reads the choice from `in`:
    // -2 close, -1 nothing to list, 0 input ended or the load failed,
    // 1 loaded, 2 setup or builder mode. Blocks on `in`; takes no lock itself.
    int chooseConfigFile(std::istream &in = std::cin);

private:
    friend class configTestAccess;

    void setOptionText(uniString::utf8 name, uniString::utf8 value);

    // Texts as assigned, by (catalogue key, sub-index); see assignedText.
    std::map<std::pair<uniString::utf8, unsigned long>, uniString::utf8> m_assignedTexts;
    void forgetAssignedTexts(const char *key);

    // Real paths of the files the parser is reading, outermost first: an
    // include already on it, or one nested too deep, is skipped.
    std::vector<std::string> m_parseStack;
    unsigned long m_cutShortLine = 0; // see cutShortLine
    // The top-level file's last line when it has no line end but holds its "=" (see cutLineAgainst).
    struct openLastLine {
        unsigned long number = 0; // 0: none
        bool known = false; // the name is an option's
        uniString::utf8 key;
        unsigned long subIndex = 1;
        uniString::utf8 value; // as written
    } m_openLastLine;
    unsigned long m_settingCount = 0;

    // ======== option storage and lock-free typed reads ======================
    // A global option: empty vector = unset, else element 0. A per-stream
    // option: element N is stream N, filler slots hold the default, and the
    // slot map marks the sub-indices that were written (presence = set).
#define QV_GLOBAL(key, member, type, def, deferred, getter)                                                  \
    std::vector<opt##type> m_##member;                                                                       \
    static opt##type default_##member() { return opt##type(def); }                                           \
    opt##type nolock_##member() const { return fetchMulti(m_##member, 0, default_##member()); }
#define QV_STREAM(key, member, type, def, indexMode, getter)                                                 \
    slotMap_t m_##member##_sets;                                                                             \
    std::vector<opt##type> m_##member;                                                                       \
    static opt##type default_##member() { return opt##type(def); }                                           \
    opt##type nolock_##member(unsigned long subIndex) const {                                                \
        return fetchMulti(m_##member, subIndex, default_##member());                                         \
    }                                                                                                        \
    bool isSet_##member(unsigned long subIndex) const { return m_##member##_sets.count(subIndex) != 0; }
#include "config/configOptions.def"
};

// The ICY source port the server listens on; -1 until the service start-up sets it.
extern std::atomic<int> legacySourcePort;

// The server's version text: four numbers joined by ".".
uniString::utf8 getVersionInfo();

// The process's one configuration, constructed during static initialisation
// (before main) and destroyed at exit.
config &globalConfig();

// Every user of config sees complete stream records.
#include "config/streamConfig.h"
