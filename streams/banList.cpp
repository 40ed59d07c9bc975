// The ban lists and their files. Lock order: m_saveLock before m_lock. m_lock guards the entries and the
// record of stopped loads and is never held across a file operation, and no name is looked up here, so
// request admission never waits on the resolver or the disk; m_saveLock keeps saves in the order asked.
#include "streams/banList.h"

#include "foundation/exceptions.h"
#include "foundation/ktqMutex.h"
#include "foundation/logSafeText.h"
#include "foundation/stringUtil.h"
#include "foundation/systemLogger.h"
#include "streams/listAddress.h"
#include "streams/listFile.h"

#include <arpa/inet.h>
#include <cstdint>
#include <cstdlib>
#include <list>
#include <map>
#include <stdexcept>
#include <string>

using uniString::utf8;

// Built during static initialisation, so another file's static initialisers cannot count on it
// being ready. This one object holds the entries of all lists, told apart only by their sid.
banList banListInstance;

// The state and work behind banList. The entries of all lists share one std::list, so a scan here
// has to test sid itself. Its methods report failure by throwing: the public load and save turn
// that into a log line and false, while the public add lets the exception through to its caller.
class banList::impl {
public:
    // What save writes into, and which list it writes. `out` is a reference, so the string must
    // outlive this object.
    struct banEntrySave {
        std::string &out;
        unsigned long sid;
    };

    struct banEntry {
        utf8 address;
        // 0 to 255, checked by both add and load. It applies to the last octet only: 255 bans one
        // address, 0 the whole /24.
        unsigned int mask;
        utf8 comment;
        // The address text the lookup gave. remove accepts it as well as `address`, but it is not
        // written to the file.
        utf8 resolvedAddress;
        unsigned long sid;
        // In network byte order, which is why covers() passes it through ntohl before masking.
        uint32_t numericAddress;
        bool awaited = false; // named by host in a file, its lookup not answered yet: covers nothing

        // Same first three octets, and the last octets agree in the bits set in the mask.
        bool covers(uint32_t numeric) const {
            const uint32_t k = 0xFFFFFF00u | (mask & 0xFFu);
            return !awaited && (ntohl(numeric) & k) == (ntohl(numericAddress) & k);
        }
        // Writes one "address;mask;comment" line in the form load reads. The address goes out as
        // it was given, so a host name stays a name and is looked up again at the next load. An
        // entry still awaiting its lookup is written too, so a save made meanwhile does not lose
        // it.
        void save(banEntrySave &s) const {
            if (sid != s.sid)
                return;
            s.out += address.toStdString() + ";" + stringUtil::tos(mask) + ";" + comment.toStdString() + "\n";
        }
    };

    // Not to be held when calling isCovered, add or remove: the first two take it themselves and
    // remove hands it to removeEntries.
    KTQ_namespace::mutex m_lock;
    // In the order added, which is also the order save writes and getList returns.
    std::list<banEntry> m_entries;
    // Files whose last load stopped before their end, with the line it stopped at: saving over one of
    // them would drop the lines that were never read, so the first such save keeps the old file aside.
    std::map<std::string, unsigned long> m_stoppedLoads;
    // Files that were there but could not be opened. load adds to it and clears a file once it
    // opens; save refuses a file found in it.
    listFile::unreadFiles m_unread;
    KTQ_namespace::mutex m_saveLock;
    // Last, so no late answer reaches the members above once they are going.
    listAddress::lateAnswers m_late;

    // Looks in list sid alone. The global list (sid 0) is not consulted for a stream, so a caller
    // that wants both has to ask twice.
    bool isCovered(uint32_t numeric, unsigned long sid) {
        KTQ_namespace::mutexLocker guard(m_lock);
        for (const banEntry &e : m_entries)
            if (e.sid == sid && e.covers(numeric))
                return true;
        return false;
    }

    // Caller holds m_lock.
    bool nolock_find(uint32_t numeric, unsigned int mask, unsigned long sid) const {
        for (const banEntry &e : m_entries)
            if (e.sid == sid && e.mask == mask && e.covers(numeric))
                return true;
        return false;
    }

    // Caller holds m_lock. An entry given by the same text (a host name already in the list).
    bool nolock_findText(const utf8 &address, unsigned int mask, unsigned long sid) const {
        // Compares text because an awaited entry has no address to compare yet.
        for (const banEntry &e : m_entries)
            if (e.sid == sid && e.mask == mask && e.address == address)
                return true;
        return false;
    }

    bool add(const utf8 &address, unsigned int mask, const utf8 &comment, unsigned long sid,
             const listAddress::hostAnswers &answers) {
        // Resolved before the lock is taken, and may throw; nothing has been changed by then.
        const listAddress::resolved r = listAddress::resolve(address, answers);
        if (!r.valid())
            throw std::runtime_error("[BAN] Invalid IP specified - `" + address.toStdString() + "'");
        // The mask is unsigned, so a negative number converted by a caller arrives as a huge one
        // and is refused here too.
        if (mask > 255)
            throw std::runtime_error("[BAN] Invalid MASK specified - `" + stringUtil::tos(mask) + "'");
        KTQ_namespace::mutexLocker guard(m_lock);
        // `awaited` is left at its default of false: the address is already known, so the entry
        // covers from now on.
        m_entries.push_back({address, mask, comment, utf8(r.resolvedAddress), sid, r.numeric});
        return true;
    }

    bool remove(const utf8 &address, unsigned int mask, unsigned long sid, bool anyEntry,
                const listAddress::hostAnswers &answers) {
        // removeEntries gets the lock itself, so it must not be held here. The predicate tests
        // only mask and text, since sid and anyEntry are passed separately.
        return listAddress::removeEntries(
            m_lock, m_entries, address, sid, anyEntry, answers, [mask](const banEntry &e, const utf8 &text) {
                return e.mask == mask && (e.address == text || e.resolvedAddress == text);
            });
    }

    // One accepted line of a ban file, kept aside so that the whole file is read before m_lock is
    // taken.
    struct pendingEntry {
        utf8 address;
        unsigned int mask;
        utf8 comment;
        listAddress::resolved where;
        unsigned long lineNumber;
        bool byName; // looked up once the list holds it
    };

    // Works in three stages: read the lines into `pending`, append them under m_lock, then start
    // the lookups of host names. A stopped read is reported only after that, so the entries before
    // the stop are kept and their names still looked up.
    bool load(const utf8 &fileName, unsigned long sid) {
        const std::string name = listAddress::listName(sid);
        if (fileName.empty())
            throw tagged_error("[BAN] No " + name + " ban file");

        // Read every line before the list lock is taken; a host name is looked up once the list holds it.
        const std::string file = fileName.toStdString();
        listFile::lineReader reader(file);
        if (!reader.isOpen()) {
            std::string why;
            // False means there is nothing to report, and the load ends quietly. Otherwise `why`
            // carries the reason and the file stays barred from saving.
            if (!m_unread.noteOpenFailure(reader, file, why))
                return false;
            throw tagged_error("[BAN] Could not read " + name + " ban file `" + logSafeText(file) + "' (" +
                               why + "); it will not be written over");
        }
        // The file opened, so an earlier refusal to save over it ends. If this load stops early,
        // m_stoppedLoads protects the unread lines instead.
        m_unread.clear(file);
        std::vector<pendingEntry> pending;
        unsigned long lineNumber = 0, stoppedAt = 0;
        std::string line;
        while (reader.next(line)) {
            ++lineNumber;
            const std::string::size_type first = line.find(';');
            const std::string::size_type second =
                first == std::string::npos ? std::string::npos : line.find(';', first + 1);
            // Fewer than two semicolons ends the whole load, whereas a bad address or mask costs
            // only its own line.
            if (second == std::string::npos) {
                stoppedAt = lineNumber;
                break;
            }
            const utf8 address(line.substr(0, first));
            const std::string maskText = line.substr(first + 1, second - first - 1);
            const bool byName = listAddress::needsLookup(address);
            const listAddress::resolved where =
                byName ? listAddress::resolved() : listAddress::resolve(address, listAddress::noLookups);
            if (!byName && !where.valid()) {
                logWarning("[BAN] Line " + stringUtil::tos(lineNumber) + " of " + name +
                           " ban list has been ignored (bad IP)");
                continue;
            }
            // Read as atoi would; a negative or out-of-range value is simply too large.
            const long mask = std::strtol(maskText.c_str(), nullptr, 10);
            if (mask < 0 || mask > 255) {
                logWarning("[BAN] Line " + stringUtil::tos(lineNumber) + " of " + name +
                           " ban list has been ignored (bad MASK)");
                continue;
            }
            pending.push_back({address, static_cast<unsigned int>(mask), utf8(line.substr(second + 1)), where,
                               lineNumber, byName});
        }
        const bool readFailed = stoppedAt == 0 && reader.failed();
        // Points at the line that could not be read: after 12 good lines, 13. Adding one also
        // keeps the value non-zero when the first read fails, as 0 means the load reached the end.
        if (readFailed)
            stoppedAt = lineNumber + 1;

        unsigned long added = 0;
        {
            KTQ_namespace::mutexLocker guard(m_lock);
            // Tested against the list as it grows, so a repeat within the file is skipped as well
            // as one from an earlier load.
            for (const pendingEntry &p : pending) {
                if (p.byName ? nolock_findText(p.address, p.mask, sid)
                             : nolock_find(p.where.numeric, p.mask, sid))
                    continue;
                // A name goes in with p.byName as its `awaited` flag: it holds its place in the
                // list but bans nobody until its lookup is settled.
                m_entries.push_back({p.address, p.mask, p.comment, utf8(p.where.resolvedAddress), sid,
                                     p.where.numeric, p.byName});
                ++added;
            }
            // Recorded in the same hold as the entries, so a save cannot see the partial list
            // without the mark that it is partial.
            if (stoppedAt)
                m_stoppedLoads[fileName.toStdString()] = stoppedAt;
            else
                m_stoppedLoads.erase(fileName.toStdString());
        }

        // Runs after m_lock is released, because the answer's callback hands that lock to
        // settleAwaited.
        for (const pendingEntry &p : pending) {
            if (!p.byName)
                continue;
            const std::string refusal = "[BAN] Line " + stringUtil::tos(p.lineNumber) + " of " + name +
                                        " ban list has been ignored (bad IP)";
            // Copied for the lambda, which may run after load has returned and `pending` is gone.
            // The entry is found again by text, mask and sid, as it may have been removed in the
            // meantime.
            const utf8 address = p.address;
            const unsigned int mask = p.mask;
            m_late.lookUp(address, [this, address, mask, sid, refusal](const listAddress::resolved &got) {
                listAddress::settleAwaited(
                    m_lock, m_entries,
                    [address, mask, sid](const banEntry &e) {
                        return e.sid == sid && e.mask == mask && e.address == address;
                    },
                    got, refusal);
            });
        }

        // Tested before stoppedAt, which a read failure sets too; otherwise it would be reported
        // as a parse error.
        if (readFailed)
            throw tagged_error("[BAN] I/O error reading " + name + " ban file");
        if (stoppedAt)
            throw tagged_error("[BAN] Parse error in " + name + " ban file on line " +
                               stringUtil::tos(stoppedAt));
        logInfo("[BAN] Banned " + stringUtil::tos(added) + " IP" + (added == 1 ? "" : "'s") + " from " +
                name + " ban file");
        return true;
    }

    // Does not return, so it must be called only with a result other than ok.
    static void throwWriteFailure(listFile::writeResult r, const std::string &name, const std::string &file) {
        if (r == listFile::writeResult::openFailed)
            throw tagged_error("[BAN] Could not open " + name + " ban file `" + logSafeText(file) +
                               "' for writing");
        throw tagged_error("[BAN] I/O error writing " + name + " ban file");
    }

    bool save(const utf8 &fileName, unsigned long sid) {
        const std::string name = listAddress::listName(sid);
        const std::string file = fileName.toStdString();
        // Held until the file is written, so a later save cannot be overtaken by an earlier one
        // carrying an older list.
        KTQ_namespace::mutexLocker saveGuard(m_saveLock);
        if (m_unread.contains(file))
            throw tagged_error("[BAN] Not saving " + name + " ban file `" + file +
                               "': it could not be read when it was loaded");

        std::string content;
        unsigned long stoppedAt = 0;
        {
            // One hold yields both the text and the stopped mark, so they belong to the same state
            // of the list. The file work below runs without m_lock.
            KTQ_namespace::mutexLocker guard(m_lock);
            banEntrySave s{content, sid};
            for (const banEntry &e : m_entries)
                e.save(s);
            const auto it = m_stoppedLoads.find(file);
            if (it != m_stoppedLoads.end())
                stoppedAt = it->second;
        }

        // Has to come before the rewrite, which would destroy the unread lines. If the old file
        // cannot be read or copied, the save is given up and that file stays as it is.
        if (stoppedAt) {
            std::string old;
            const listFile::readResult got = listFile::readWhole(file, old);
            if (got == listFile::readResult::failed)
                throw tagged_error("[BAN] I/O error writing " + name + " ban file");
            if (got == listFile::readResult::ok && !old.empty()) {
                const std::string kept = file + ".bad";
                const listFile::writeResult r = listFile::rewrite(kept, old);
                if (r != listFile::writeResult::ok)
                    throwWriteFailure(r, name, kept);
                logWarning("[BAN] Previous " + name + " ban file kept as `" + kept +
                           "' (its load stopped at line " + stringUtil::tos(stoppedAt) + ")");
            }
        }

        const listFile::writeResult r = listFile::rewrite(file, content);
        if (r != listFile::writeResult::ok)
            throwWriteFailure(r, name, file);
        // Only after a successful rewrite: the file now matches the list. After a failed one the
        // mark stays, so the next save keeps the old file aside again.
        if (stoppedAt) {
            KTQ_namespace::mutexLocker guard(m_lock);
            m_stoppedLoads.erase(file);
        }
        return true;
    }
};

banList::banList() : m_impl(new impl) {}

banList::~banList() { delete m_impl; }

bool banList::isBanned(const utf8 &address, unsigned long sid, const listAddress::hostAnswers &answers) {
    return m_impl->isCovered(listAddress::resolve(address, answers).numeric, sid);
}

bool banList::find(const utf8 &address, unsigned int mask, unsigned long sid,
                   const listAddress::hostAnswers &answers) {
    // Resolved before the guard, so m_lock is not held while the answers are consulted.
    const uint32_t numeric = listAddress::resolve(address, answers).numeric;
    KTQ_namespace::mutexLocker guard(m_impl->m_lock);
    return m_impl->nolock_find(numeric, mask, sid);
}

bool banList::add(const utf8 &address, unsigned int mask, const utf8 &comment, unsigned long sid,
                  const listAddress::hostAnswers &answers) {
    return m_impl->add(address, mask, comment, sid, answers);
}

bool banList::remove(const utf8 &address, unsigned int mask, unsigned long sid, bool anyEntry,
                     const listAddress::hostAnswers &answers) {
    return m_impl->remove(address, mask, sid, anyEntry, answers);
}

void banList::getList(std::vector<ban_t> &out, unsigned long sid) {
    KTQ_namespace::mutexLocker guard(m_impl->m_lock);
    // Entries still awaiting their lookup are included, and ban_t has nothing to tell them apart.
    for (const impl::banEntry &e : m_impl->m_entries)
        if (e.sid == sid)
            out.push_back({e.address, e.mask, e.comment, e.resolvedAddress, e.sid});
}

bool banList::load(const utf8 &fileName, unsigned long sid) {
    try {
        return m_impl->load(fileName, sid);
    } catch (const std::exception &e) {
        logError(e.what());
        return false;
    }
}

bool banList::save(const utf8 &fileName, unsigned long sid) {
    try {
        return m_impl->save(fileName, sid);
    } catch (const std::exception &e) {
        logError(e.what());
        return false;
    }
}
