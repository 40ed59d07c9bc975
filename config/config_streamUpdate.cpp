// A reload's per-stream changes on the running configuration: update (with its change code), removal and
// addition of one stream configuration. Slots change under the mutex in one step; the W3C-log and list calls
// that go with them are collected there and made afterwards, in order, with no lock held.
#include "config/config.h"
#include "config/configReloadHooks.h"

#include "foundation/stringUtil.h"
#include "foundation/systemLogger.h"

#include <functional>
#include <string_view>
#include <vector>

using uniString::utf8;

namespace {

using afterUnlock_t = std::vector<std::function<void()>>;

template <typename T, typename D>
void store(std::vector<T> &values, config::slotMap_t &sets, unsigned long id, const T &value, const D &def) {
    config::native_assignMulti(values, id, value, def);
    sets[id] = true;
}

template <typename T, typename D>
void reset(std::vector<T> &values, config::slotMap_t &sets, unsigned long id, const T &value, const D &def) {
    config::native_assignMulti(values, id, value, def);
    sets[id] = false;
}

// The slot as a start-up that never set it has it: the default, and not marked.
template <typename T>
void forget(std::vector<T> &values, config::slotMap_t &sets, unsigned long id, const T &def) {
    if (id < values.size())
        values[id] = def;
    sets.erase(id);
}

void runAll(const afterUnlock_t &calls) {
    for (const auto &call : calls)
        call();
}

utf8 idText(unsigned long id) { return utf8(stringUtil::tos(id)); }

// Options an added stream does not take from the new file as they stand: its ID is its slot, and its own
// legacy port is opened at start-up only.
bool copiedElsewhere(std::string_view key) { return key == "streamid" || key == "streamportlegacy"; }

} // namespace

// The running value of stream id, and that of the new file (N), each with the option's default.
#define QV_RUNNING(member) fetchMulti(m_##member, id, default_##member())
#define QV_NEW(member) fetchMulti(N.m_##member, id, default_##member())

// Rows that take the record's value (or the file's) as it stands.
#define QV_PLAIN_ROW(bit, member, value)                                                                     \
    {                                                                                                        \
        const decltype(default_##member()) newValue = (value);                                               \
        if (newValue != QV_RUNNING(member)) {                                                                \
            store(m_##member, m_##member##_sets, id, newValue, default_##member());                          \
            code |= (bit);                                                                                   \
        }                                                                                                    \
    }

// Rows where a stream without a line in the new file gets the running global value; the bit counts the
// change of the stream's own value, even when the global one equals what it had.
#define QV_FALLBACK_ROW(bit, member, global)                                                                 \
    {                                                                                                        \
        const auto newValue = QV_NEW(member);                                                                \
        if (newValue != QV_RUNNING(member)) {                                                                \
            store(m_##member, m_##member##_sets, id, N.isSet_##member(id) ? newValue : nolock_##global(),    \
                  default_##member());                                                                       \
            code |= (bit);                                                                                   \
        }                                                                                                    \
    }

int config::updateStreamConfig(const config &N, const streamConfig &R) {
    const unsigned long id = R.streamID;
    if (id == 0)
        return 0;

    int code = 0;
    afterUnlock_t after;
    {
        changeLock guard(*this);

        QV_PLAIN_ROW(0x1, stream_authHash, R.authHash)
        QV_PLAIN_ROW(0x2, stream_path, R.path)
        QV_PLAIN_ROW(0x4, stream_relayURL, R.relayURL.url)
        QV_PLAIN_ROW(0x200000, stream_backupURL, R.backupURL.url)
        QV_PLAIN_ROW(0x8, stream_maxUser, static_cast<optULONG>(R.maxUser))
        QV_PLAIN_ROW(0x100000, stream_maxBitrate, R.maxBitrate)
        QV_FALLBACK_ROW(0x40, stream_publicServer, publicServer)
        QV_FALLBACK_ROW(0x80, stream_allowRelay, allowRelay)
        QV_FALLBACK_ROW(0x100, stream_allowPublicRelay, allowPublicRelay)
        QV_FALLBACK_ROW(0x200, stream_ripOnly, ripOnly)
        QV_FALLBACK_ROW(0x400, stream_autoDumpTime, autoDumpTime)
        QV_FALLBACK_ROW(0x800, stream_autoDumpUsers, autoDumpUsers)
        QV_FALLBACK_ROW(0x1000, stream_listenerTime, listenerTime)
        QV_FALLBACK_ROW(0x2000, stream_songHistory, songHistory)
        QV_FALLBACK_ROW(0x4000, stream_mrdxCipherKey, mrdxCipherKey)

        // Without a line the stream falls back to the global password (its slot mark stays as it was). An
        // empty line is refused and the stream keeps what it has, as for its admin password: a line emptied
        // by mistake must not change who can log in, nor close the source.
        {
            const utf8 newValue = QV_NEW(stream_password);
            if (newValue != QV_RUNNING(stream_password)) {
                if (!N.isSet_stream_password(id)) {
                    assignMulti(m_stream_password, id, utf8(), default_stream_password());
                    code |= 0x10;
                } else if (newValue.empty()) {
                    logError("[CONFIG] 'password' cannot be set to empty. Not applying this change to "
                             "stream config# " +
                             idText(id));
                } else {
                    store(m_stream_password, m_stream_password_sets, id, newValue, default_stream_password());
                    code |= 0x10;
                }
            }
        }
        {
            const utf8 newValue = QV_NEW(stream_adminPassword);
            if (newValue != QV_RUNNING(stream_adminPassword)) {
                if (!N.isSet_stream_adminPassword(id)) {
                    assignMulti(m_stream_adminPassword, id, utf8(), default_stream_adminPassword());
                    code |= 0x20;
                } else if (newValue.empty()) {
                    logError("[CONFIG] 'adminpassword' cannot be set to empty. Not applying this change to "
                             "stream config# " +
                             idText(id));
                } else {
                    store(m_stream_adminPassword, m_stream_adminPassword_sets, id, newValue,
                          default_stream_adminPassword());
                    code |= 0x20;
                }
            }
        }

        QV_PLAIN_ROW(0x800000, stream_movedUrl, QV_NEW(stream_movedUrl))
        QV_FALLBACK_ROW(0x8000, stream_introFile, introFile)
        QV_FALLBACK_ROW(0x10000, stream_backupFile, backupFile)

        // A list file named anew is loaded into the stream's list (what it holds stays); a dropped line
        // empties the stream's own list.
        {
            const utf8 newValue = QV_NEW(stream_banFile);
            if (newValue != QV_RUNNING(stream_banFile)) {
                if (N.isSet_stream_banFile(id)) {
                    if (!newValue.empty())
                        after.emplace_back([newValue, id] { configReloadCalls::loadBanList(newValue, id); });
                } else {
                    unread_stream_banFile(id);
                    after.emplace_back([id] { configReloadCalls::removeBan(utf8(), 0, id, true); });
                }
                store(m_stream_banFile, m_stream_banFile_sets, id, newValue, default_stream_banFile());
                code |= 0x20000;
            }
        }
        {
            const utf8 newValue = QV_NEW(stream_ripFile);
            if (newValue != QV_RUNNING(stream_ripFile)) {
                if (N.isSet_stream_ripFile(id)) {
                    if (!newValue.empty())
                        after.emplace_back([newValue, id] { configReloadCalls::loadRipList(newValue, id); });
                } else {
                    unread_stream_ripFile(id);
                    after.emplace_back([id] { configReloadCalls::removeRip(utf8(), id, true); });
                }
                store(m_stream_ripFile, m_stream_ripFile_sets, id, newValue, default_stream_ripFile());
                code |= 0x40000;
            }
        }
        // The old log closes before the new one opens. An empty name is no log of the stream's own (it would
        // otherwise name the server's log).
        {
            const utf8 newValue = QV_NEW(stream_w3cLog);
            if (newValue != QV_RUNNING(stream_w3cLog)) {
                if (!N.isSet_stream_w3cLog(id)) {
                    unread_stream_w3cLog(id);
                    after.emplace_back([id] { configReloadCalls::closeW3CLog(id); });
                } else {
                    if (!QV_RUNNING(stream_w3cLog).empty())
                        after.emplace_back([id] { configReloadCalls::closeW3CLog(id); });
                    if (nolock_w3cEnable() && !newValue.empty())
                        after.emplace_back([newValue, id] { configReloadCalls::openW3CLog(newValue, id); });
                }
                store(m_stream_w3cLog, m_stream_w3cLog_sets, id, newValue, default_stream_w3cLog());
                code |= 0x80000;
            }
        }
        QV_FALLBACK_ROW(0x400000, stream_hideStats, hideStats)
    }

    runAll(after);
    if (code != 0)
        logInfo("[CONFIG] Updates applied to stream config# " + idText(id) + " [code: 0x" +
                utf8(stringUtil::tohex(code)) + "]");
    else
        logInfo("[CONFIG] No updates required for stream config# " + idText(id));
    return code;
}

#undef QV_PLAIN_ROW
#undef QV_FALLBACK_ROW

void config::removeStreamConfig(const streamConfig &R) {
    const unsigned long id = R.streamID;
    if (id == 0)
        return;

    afterUnlock_t after;
    {
        changeLock guard(*this);
        if (nolock_w3cEnable())
            after.emplace_back([id] { configReloadCalls::closeW3CLog(id); });
        if (nolock_saveBanListOnExit() && isSet_stream_banFile(id) && !QV_RUNNING(stream_banFile).empty())
            after.emplace_back(
                [file = QV_RUNNING(stream_banFile), id] { configReloadCalls::saveBanList(file, id); });
        if (nolock_saveRipListOnExit() && isSet_stream_ripFile(id) && !QV_RUNNING(stream_ripFile).empty())
            after.emplace_back(
                [file = QV_RUNNING(stream_ripFile), id] { configReloadCalls::saveRipList(file, id); });

        reset(m_stream_ID, m_stream_ID_sets, id, optULONG(1), default_stream_ID());
        reset(m_stream_adminPassword, m_stream_adminPassword_sets, id, stream_adminPassword_Default(),
              default_stream_adminPassword());
        reset(m_stream_allowPublicRelay, m_stream_allowPublicRelay_sets, id, true,
              default_stream_allowPublicRelay());
        reset(m_stream_allowRelay, m_stream_allowRelay_sets, id, true, default_stream_allowRelay());
        reset(m_stream_authHash, m_stream_authHash_sets, id, utf8(), default_stream_authHash());
        reset(m_stream_autoDumpTime, m_stream_autoDumpTime_sets, id, 30, default_stream_autoDumpTime());
        reset(m_stream_autoDumpUsers, m_stream_autoDumpUsers_sets, id, false, default_stream_autoDumpUsers());
        unread_stream_backupFile(id);
        unread_stream_banFile(id);
        reset(m_stream_introFile, m_stream_introFile_sets, id, stream_introFile_Default(),
              default_stream_introFile());
        reset(m_stream_listenerTime, m_stream_listenerTime_sets, id, optULONG(0),
              default_stream_listenerTime());
        reset(m_stream_maxBitrate, m_stream_maxBitrate_sets, id, 0, default_stream_maxBitrate());
        reset(m_stream_maxUser, m_stream_maxUser_sets, id, optULONG(0), default_stream_maxUser());
        reset(m_stream_password, m_stream_password_sets, id, stream_password_Default(),
              default_stream_password());
        reset(m_stream_path, m_stream_path_sets, id, utf8(), default_stream_path());
        reset(m_stream_publicServer, m_stream_publicServer_sets, id, stream_publicServer_Default(),
              default_stream_publicServer());
        reset(m_stream_relayURL, m_stream_relayURL_sets, id, stream_relayURL_Default(),
              default_stream_relayURL());
        reset(m_stream_backupURL, m_stream_backupURL_sets, id, utf8(), default_stream_backupURL());
        unread_stream_ripFile(id);
        reset(m_stream_ripOnly, m_stream_ripOnly_sets, id, false, default_stream_ripOnly());
        reset(m_stream_songHistory, m_stream_songHistory_sets, id, 10, default_stream_songHistory());
        reset(m_stream_mrdxCipherKey, m_stream_mrdxCipherKey_sets, id, stream_mrdxCipherKey_Default(),
              default_stream_mrdxCipherKey());
        unread_stream_w3cLog(id);
        // `streammovedurl`, `streamhidestats`, `streamredirecturl` and `streamportlegacy` keep their values.
        // The `streamid` slot stays in place: closing the gap would move every later stream's ID onto
        // another stream's options (and the file rewrite writes slots by position).
    }

    runAll(after);
    logInfo("[CONFIG] Removed stream config# " + idText(id));
}

void config::addStreamConfig(const config &N, const streamConfig &R) {
    const unsigned long id = R.streamID;
    if (id == 0)
        return;

    afterUnlock_t after;
    {
        changeLock guard(*this);
        store(m_stream_ID, m_stream_ID_sets, id, static_cast<optULONG>(id), default_stream_ID());
        // What the new file sets for the stream comes along, so the stream runs with its whole configuration
        // at once and the next reload of the same file finds nothing to change. What it leaves unset is unset
        // here too (a removal before leaves values in the slot), so the stream takes the server-wide values
        // there as at start-up. Its own legacy port is left out: ports are opened at start-up only.
#define QV_STREAM(key, member, type, def, indexMode, getter)                                                 \
    if (copiedElsewhere(#key)) {                                                                             \
    } else if (N.isSet_##member(id))                                                                         \
        store(m_##member, m_##member##_sets, id, QV_NEW(member), default_##member());                        \
    else                                                                                                     \
        forget(m_##member, m_##member##_sets, id, default_##member());
#include "config/configOptions.def"

        // The stream's files are opened and read as at start-up (saving here would write the empty lists
        // of a stream that only now exists over the files the operator named).
        if (nolock_w3cEnable() && N.isSet_stream_w3cLog(id) && !QV_NEW(stream_w3cLog).empty())
            after.emplace_back(
                [file = QV_NEW(stream_w3cLog), id] { configReloadCalls::openW3CLog(file, id); });
        if (N.isSet_stream_banFile(id) && !QV_NEW(stream_banFile).empty())
            after.emplace_back(
                [file = QV_NEW(stream_banFile), id] { configReloadCalls::loadBanList(file, id); });
        if (N.isSet_stream_ripFile(id) && !QV_NEW(stream_ripFile).empty())
            after.emplace_back(
                [file = QV_NEW(stream_ripFile), id] { configReloadCalls::loadRipList(file, id); });
    }

    runAll(after);
    logInfo("[CONFIG] Added stream config# " + idText(id));
}

#undef QV_RUNNING
#undef QV_NEW

void config::setStream1Explicit(bool value) {
    changeLock guard(*this);
    stream1Explicit = value;
}
