// The reserved address lists, their files and the reload of all of them. Lock order: m_saveLock before
// m_lock. m_lock guards the entries only and is never held across a file operation, and no name is looked
// up here, so the per-listener find never waits on the resolver or the disk; m_saveLock keeps saves in order.
#include "streams/ripList.h"

#include "config/config.h"
#include "foundation/exceptions.h"
#include "foundation/ktqMutex.h"
#include "foundation/logSafeText.h"
#include "foundation/stringUtil.h"
#include "foundation/systemLogger.h"
#include "streams/listAddress.h"
#include "streams/listFile.h"

#include <algorithm>
#include <cstdint>
#include <list>
#include <stdexcept>
#include <string>
#include <vector>

using uniString::utf8;

ripList ripListInstance;

// One list holds the entries of every stream, told apart by sid, with 0 for the global list.
// Loading, saving and finding each touch one sid at a time, so find for stream 5 does not consult
// the entries of sid 0; a caller that wants both has to ask twice.
class ripList::impl {
public:
    // Carries the text being built and the sid to pick out. It refers to the caller's string,
    // which must outlive it.
    struct ripEntrySave {
        std::string &out;
        unsigned long sid;
    };

    struct ripEntry {
        // The text as it was given: what save writes and what a late answer is matched by.
        utf8 address;
        utf8 resolvedAddress;
        unsigned long sid;
        uint32_t numericAddress; // only proves the entry valid when made; lookups compare texts
        bool awaited = false;    // named by host in a file, its lookup not answered yet

        // Compares exact text, so an entry made from a host name answers both to that name and to
        // the address stored beside it, but not to another spelling of either.
        bool matches(const utf8 &text) const { return address == text || resolvedAddress == text; }
        // Writes the given text and not the resolved one, so a host name stays a name in the file
        // and is looked up afresh at the next load.
        void save(ripEntrySave &s) const {
            if (sid == s.sid)
                s.out += address.toStdString() + "\n";
        }
    };

    KTQ_namespace::mutex m_lock;
    std::list<ripEntry> m_entries;
    // Files whose last load could not read them; save refuses these until a load reads them to the
    // end.
    listFile::unreadFiles m_unread;
    KTQ_namespace::mutex m_saveLock;
    // Last, so no late answer reaches the members above once they are going.
    listAddress::lateAnswers m_late;

    bool find(const utf8 &address, unsigned long sid) {
        KTQ_namespace::mutexLocker guard(m_lock);
        for (const ripEntry &e : m_entries)
            if (e.sid == sid && e.matches(address))
                return true;
        return false;
    }

    // Resolves before taking the lock. Unlike load it does not look for duplicates, so adding an
    // address twice makes two entries. An address that does not resolve gives false when quiet is
    // set and throws otherwise.
    bool add(const utf8 &address, unsigned long sid, bool quiet, const listAddress::hostAnswers &answers) {
        const listAddress::resolved r = listAddress::resolve(address, answers);
        if (!r.valid()) {
            if (quiet)
                return false;
            throw std::runtime_error("[RIP] Invalid IP specified - `" + address.toStdString() + "'");
        }
        KTQ_namespace::mutexLocker guard(m_lock);
        m_entries.push_back({address, utf8(r.resolvedAddress), sid, r.numeric});
        return true;
    }

    bool remove(const utf8 &address, unsigned long sid, bool anyEntry,
                const listAddress::hostAnswers &answers) {
        // The lock is handed over, not taken here, and the predicate lets an entry be named by
        // either of its two texts.
        return listAddress::removeEntries(
            m_lock, m_entries, address, sid, anyEntry, answers,
            [](const ripEntry &e, const utf8 &text) { return e.matches(text); });
    }

    // One accepted line, held between reading the file and replacing the list. The line number is
    // kept for a refusal that may come long after the file is closed.
    struct pendingEntry {
        utf8 address;
        listAddress::resolved where;
        unsigned long lineNumber;
        bool byName; // looked up once the list holds it
    };

    // Replaces the entries of sid with those of the file, in three steps: read everything, swap
    // under the lock, then start the host lookups. Every failure leaves before the swap, so the
    // list in memory stays as it was.
    bool load(const utf8 &fileName, unsigned long sid) {
        const std::string name = listAddress::listName(sid);
        if (fileName.empty())
            throw tagged_error("[RIP] No " + name + " rip file");

        // Read every line before the list lock is taken; a host name is looked up once the list holds it.
        const std::string file = fileName.toStdString();
        listFile::lineReader reader(file);
        if (!reader.isOpen()) {
            std::string why;
            // Some open failures end quietly with false; for the others noteOpenFailure supplies
            // the reason put in the error.
            if (!m_unread.noteOpenFailure(reader, file, why))
                return false;
            throw tagged_error("[RIP] Could not read " + name + " rip file `" + logSafeText(file) + "' (" +
                               why + "); it will not be written over");
        }
        std::vector<pendingEntry> pending;
        unsigned long lineNumber = 0;
        std::string line;
        while (reader.next(line)) {
            // Counted before a line can be refused, so ignored lines still advance the number that
            // warnings show.
            ++lineNumber;
            const utf8 address(line);
            const bool byName = listAddress::needsLookup(address);
            // A host name gets an empty result as placeholder; anything else is resolved with
            // lookups ruled out, so reading does not wait on the resolver.
            const listAddress::resolved where =
                byName ? listAddress::resolved() : listAddress::resolve(address, listAddress::noLookups);
            if (!byName && !where.valid()) {
                logWarning("[RIP] Line " + stringUtil::tos(lineNumber) + " of " + name +
                           " rip list has been ignored (bad IP)");
                continue;
            }
            pending.push_back({address, where, lineNumber, byName});
        }
        // A half-read file must not replace the list: the rest of it would be lost from memory.
        if (reader.failed()) {
            m_unread.mark(file);
            throw tagged_error("[RIP] I/O error reading " + name + " rip file `" + file +
                               "'; it will not be written over");
        }
        // The whole file has been read, so save may write it again after an earlier failure.
        m_unread.clear(file);

        unsigned long previous = 0, added = 0;
        {
            // Erasing and refilling happen under one hold of the lock, so a concurrent find sees
            // the old list or the new one, never an empty or partial one.
            KTQ_namespace::mutexLocker guard(m_lock);
            for (auto it = m_entries.begin(); it != m_entries.end();) {
                if (it->sid == sid) {
                    it = m_entries.erase(it);
                    ++previous;
                } else {
                    ++it;
                }
            }
            for (const pendingEntry &p : pending) {
                bool duplicate = false;
                for (const ripEntry &e : m_entries)
                    if (e.sid == sid && e.matches(p.address)) {
                        duplicate = true;
                        break;
                    }
                if (duplicate)
                    continue;
                m_entries.push_back(
                    {p.address, utf8(p.where.resolvedAddress), sid, p.where.numeric, p.byName});
                ++added;
            }
        }
        // Runs after the list lock is released, because the callback needs that same lock to
        // settle its entry.
        for (const pendingEntry &p : pending) {
            if (!p.byName)
                continue;
            const std::string refusal = "[RIP] Line " + stringUtil::tos(p.lineNumber) + " of " + name +
                                        " rip list has been ignored (bad IP)";
            const utf8 address = p.address;
            // Captures copies, since pending is gone when a late answer arrives. The entry is
            // sought again by sid and text because a reload or a remove may have erased it
            // meanwhile.
            m_late.lookUp(address, [this, address, sid, refusal](const listAddress::resolved &got) {
                listAddress::settleAwaited(
                    m_lock, m_entries,
                    [address, sid](const ripEntry &e) { return e.sid == sid && e.address == address; }, got,
                    refusal);
            });
        }

        const std::string ips = stringUtil::tos(added) + (added == 1 ? " IP" : " IP's");
        // The wording depends on whether entries were replaced: a first load of three logs
        // "Reserved 3 IP's", a later one of a single line "Reloaded 1 Reserved IP". Host names
        // still awaiting an answer are counted.
        if (previous == 0)
            logInfo("[RIP] Reserved " + ips + " from " + name + " rip file");
        else
            logInfo("[RIP] Reloaded " + stringUtil::tos(added) + " Reserved IP" + (added == 1 ? "" : "'s") +
                    " from " + name + " rip file");
        return true;
    }

    bool save(const utf8 &fileName, unsigned long sid) {
        const std::string name = listAddress::listName(sid);
        const std::string file = fileName.toStdString();
        // Held from the copy through the write, so an older copy cannot land on top of a newer
        // one.
        KTQ_namespace::mutexLocker saveGuard(m_saveLock);
        if (m_unread.contains(file))
            throw tagged_error("[RIP] Not saving " + name + " rip file `" + file +
                               "': it could not be read when it was loaded");

        std::string content;
        {
            // The text is gathered in memory within this scope, so find waits for the copy only
            // and not for the disk.
            KTQ_namespace::mutexLocker guard(m_lock);
            ripEntrySave s{content, sid};
            for (const ripEntry &e : m_entries)
                e.save(s);
        }
        const listFile::writeResult r = listFile::rewrite(file, content);
        if (r == listFile::writeResult::openFailed)
            throw tagged_error("[RIP] Could not open " + name + " rip file `" + logSafeText(file) +
                               "' for writing");
        if (r == listFile::writeResult::ioFailed)
            throw tagged_error("[RIP] I/O error writing " + name + " rip file");
        return true;
    }
};

ripList::ripList() : m_impl(new impl) {}

ripList::~ripList() { delete m_impl; }

bool ripList::find(const utf8 &address, unsigned long sid) { return m_impl->find(address, sid); }

bool ripList::add(const utf8 &address, unsigned long sid, bool quiet,
                  const listAddress::hostAnswers &answers) {
    return m_impl->add(address, sid, quiet, answers);
}

bool ripList::remove(const utf8 &address, unsigned long sid, bool anyEntry,
                     const listAddress::hostAnswers &answers) {
    return m_impl->remove(address, sid, anyEntry, answers);
}

// Appends copies to out without clearing it first.
void ripList::getList(std::vector<rip_t> &out, unsigned long sid) {
    KTQ_namespace::mutexLocker guard(m_impl->m_lock);
    for (const impl::ripEntry &e : m_impl->m_entries)
        if (e.sid == sid)
            out.push_back({e.address, e.resolvedAddress, e.sid});
}

// Turns every failure into a log line and false, so callers need no handler of their own.
bool ripList::load(const utf8 &fileName, unsigned long sid) {
    try {
        return m_impl->load(fileName, sid);
    } catch (const std::exception &e) {
        logError(e.what());
        return false;
    }
}

bool ripList::save(const utf8 &fileName, unsigned long sid) {
    try {
        return m_impl->save(fileName, sid);
    } catch (const std::exception &e) {
        logError(e.what());
        return false;
    }
}

void reloadReservedLists(const std::vector<unsigned long> &streamIDs) {
    config &cfg = globalConfig();
    utf8 globalFile = cfg.ripFile();
    if (globalFile.empty())
        globalFile = "qv_serv.rip";
    // A global file that cannot be opened is no attempt: most servers never make one.
    unsigned long ok = ripListInstance.load(globalFile, 0) ? 1 : 0;
    // The global file counts as an attempt only when it loaded. With it absent and one of two
    // stream files failing, attempts is 2 and ok is 1, which reports a partial reload.
    unsigned long attempts = ok;

    std::vector<unsigned long> ids(streamIDs);
    std::sort(ids.begin(), ids.end());
    // unique drops only neighbouring repeats, hence the sort; each stream's file is then loaded
    // once.
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    for (const unsigned long sid : ids) {
        // Sid 0 is the global list, already loaded above.
        if (sid == 0)
            continue;
        // A stream with no rip file setting of its own is not an attempt and keeps the entries it
        // has.
        if (!cfg.read_stream_ripFile(sid))
            continue;
        ++attempts;
        if (ripListInstance.load(cfg.stream_ripFile(sid), sid))
            ++ok;
    }

    if (attempts == 0)
        logInfo("[RIP] No reserved lists reloaded.");
    else if (ok == attempts)
        logInfo("[RIP] Reloaded all reserved list(s).");
    else
        logInfo("[RIP] Partially reloaded reserved list(s) - check error messages above.");
}

void reloadReservedLists() {
    std::vector<unsigned long> ids;
    // Only the ids are needed; the other overload sorts them and drops repeats.
    for (const auto &[sid, record] : globalConfig().getStreamConfigs(true))
        ids.push_back(sid);
    reloadReservedLists(ids);
}
