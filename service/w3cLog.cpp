// The W3C log table, entries, rotation with gzip archiving, opening and closing. Everything that touches a
// log file runs under the one W3C lock; options are read before it is taken. Files are created 0640, never
// through a symbolic link, and only regular files are written.
#include "service/w3cLog.h"

#include "config/config.h"
#include "foundation/fileUtil.h"
#include "foundation/gzipUtil.h"
#include "foundation/ktqMutex.h"
#include "foundation/liveFileLock.h"
#include "foundation/logElements.h"
#include "foundation/logRecordWriter.h"
#include "foundation/logSafeText.h"
#include "foundation/stringUtil.h"
#include "foundation/systemLogger.h"
#include "foundation/urlUtils.h"
#include "service/userAgents.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <vector>

using uniString::utf8;

namespace {

struct w3cFile {
    int fd = -1;
    utf8 name;           // the file it was last opened as
    bool wanted = false; // opened (or asked to be) and not closed since: rotations reopen it
    bool headerDue = false; // opened, and its header lines not in yet: they go before its first entry
    logRecordWriter::account writes;
};

KTQ_namespace::mutex &w3cLock() {
    static KTQ_namespace::mutex m;
    return m;
}

// Stream ID (0: the global log) to its file; entries stay once made.
std::map<unsigned long, w3cFile> &w3cTable() {
    static std::map<unsigned long, w3cFile> table;
    return table;
}

constexpr std::size_t archivePiece = 16384;

// Everything or false; EINTR retried.
bool writeAll(int fd, const char *data, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

int openForReading(const utf8 &name) {
    const int fd = ::open(name.chars(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return -1;
    if (!fileUtil::isRegularFile(fd)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

ssize_t readSome(int fd, unsigned char *buf, std::size_t size) {
    for (;;) {
        const ssize_t n = ::read(fd, buf, size);
        if (n < 0 && errno == EINTR)
            continue;
        return n;
    }
}

// Appends the generation to the archive as one gzip member, piece by piece. The generation is opened
// before the archive, so a missing one never touches (or removes) an archive an earlier rotation wrote.
void archiveGeneration(const utf8 &generation, const utf8 &archiveName) {
    const int in = openForReading(generation);
    if (in < 0)
        return;
    std::vector<unsigned char> buf(archivePiece);
    ssize_t n = readSome(in, buf.data(), buf.size());
    if (n <= 0) {
        ::close(in);
        return;
    }
    const int out = KTQ_logger::openLogFileForAppend(archiveName);
    if (out < 0) {
        ::close(in);
        return;
    }
    z_stream stream{};
    utf8 piece(buf.data(), static_cast<std::size_t>(n));
    // A stream that could not start has compressed nothing: its bytes must not land in the archive raw.
    bool ok = gzipStreamStart(piece, &stream, true) && writeAll(out, piece.chars(), piece.size());
    while (ok && (n = readSome(in, buf.data(), buf.size())) > 0) {
        piece = utf8(buf.data(), static_cast<std::size_t>(n));
        const unsigned long before = stream.total_out;
        ok = gzipStreamWrite(piece, &stream) != before && writeAll(out, piece.chars(), piece.size());
    }
    if (ok) {
        utf8 tail;
        gzipStreamFinish(tail, &stream);
        writeAll(out, tail.chars(), tail.size());
    }
    gzipStreamEnd(&stream);
    ::close(in);
    ::close(out);
}

std::string headerText() {
    // clang-format off
    return "#Software: Quorvane\n#Version: " + getVersionInfo().toStdString() +
        "\n#Fields: c-ip c-dns date time cs-uri-stem c-status cs(User-Agent) sc-bytes x-duration avgbandwidth\n";
    // clang-format on
}

// On the console whatever screenlog says, and once only: the console element shows it when there is one.
void reportWriteTrouble(const KTQ_logger::message &m) {
    logMessage(m);
    if (!KTQ_logger::consoleElementInstalled())
        KTQ_logger::writeToConsole(m);
}

void nolock_failed(w3cFile &entry, uint64_t entries) {
    const int error = errno;
    if (entry.writes.failed(entries))
        reportWriteTrouble(KTQ_logger::message::makeError(
            "[W3C] Log file " + entry.name + " cannot be written (" + logRecordWriter::errorText(error) +
            ") - its entries are lost until it can"));
}

// The header lines first, whenever a file still lacks them; false when they do not fit yet.
bool nolock_headerIn(w3cFile &entry) {
    if (!entry.headerDue)
        return true;
    const std::string header = headerText();
    if (!logRecordWriter::appendWhole(entry.fd, header.data(), header.size()))
        return false;
    entry.headerDue = false;
    return true;
}

// A file just opened (or reopened by a rotation) gets its header now if it fits, else before its first
// entry. One that still holds entries (a rotation could not move it away) has its header already.
void nolock_opened(w3cFile &entry) {
    // Held while this server writes the file: another server starting on it must leave it alone.
    liveFileLock::take(entry.fd);
    struct stat st {};
    entry.headerDue = ::fstat(entry.fd, &st) != 0 || st.st_size == 0;
    if (!nolock_headerIn(entry))
        nolock_failed(entry, 0);
}

// One entry, whole or not at all, after the header.
void nolock_append(w3cFile &entry, const std::string &line) {
    if (!nolock_headerIn(entry) || !logRecordWriter::appendWhole(entry.fd, line.data(), line.size())) {
        nolock_failed(entry, 1);
        return;
    }
    if (entry.writes.stopped()) {
        reportWriteTrouble(
            KTQ_logger::message::makeInfo("[W3C] Log file " + entry.name + " is written again - " +
                                          stringUtil::tos(entry.writes.lost()) + " entries were lost"));
        entry.writes.resumed();
    }
}

// A log whose rotation could not make its file again (no room for one more file) is made at the next entry
// that needs it; false while it cannot be, with errno set.
bool nolock_haveFile(w3cFile &entry) {
    if (entry.fd >= 0)
        return true;
    if (!entry.wanted)
        return false;
    entry.fd = KTQ_logger::openLogFileForAppend(entry.name);
    if (entry.fd < 0)
        return false;
    nolock_opened(entry);
    return true;
}

void closeEntry(w3cFile &entry) {
    if (entry.fd >= 0)
        ::close(entry.fd);
    entry.fd = -1;
}

// Whether another server holds the file; one of this server's own logs holding it does not count.
bool nolock_heldElsewhere(const utf8 &file) {
    for (const auto &[sid, entry] : w3cTable())
        if (entry.fd >= 0 && entry.name == file)
            return false;
    return liveFileLock::heldElsewhere(file);
}

void nolock_rotate(const utf8 &file, unsigned long streamID, int count) {
    w3cFile &entry = w3cTable()[streamID];
    if (nolock_heldElsewhere(file)) {
        closeEntry(entry);
        entry.wanted = false;
        logError("[W3C] Log file " + logSafeText(file) +
                 " is in use by another running server - it is not rotated or written");
        return;
    }
    // The old file stays open, and locked, until the new one is: a server starting meanwhile finds one of
    // them held.
    const int previous = entry.fd;
    entry.fd = -1;
    entry.name = file;
    entry.wanted = true;

    // A generation that is missing is normal. Any other move that fails ends the shift there: moving the
    // ones below would overwrite the generation left in place, so the live file stays, entries and all, and
    // takes the next ones.
    int moveError = 0;
    for (int n = count; n >= 1; --n) {
        const utf8 generation = w3cGenerationName(file, n);
        if (n == count) {
            const utf8 tag = "_" + stringUtil::tos(count);
            const std::size_t at = generation.rfind(tag.chars());
            if (at != utf8::npos)
                archiveGeneration(generation, generation.substr(0, at) + "_" + w3cArchiveTimestamp() + ".gz");
        }
        ::unlink(generation.chars());
        const utf8 source = (n == 1) ? file : w3cGenerationName(file, n - 1);
        if (::rename(source.chars(), generation.chars()) != 0 && errno != ENOENT) {
            moveError = errno;
            break;
        }
    }
    if (moveError != 0)
        logError("[W3C] Could not rotate file " + logSafeText(file) + " (" +
                 logRecordWriter::errorText(moveError) +
                 ") - it keeps its entries and new ones are added to it");

    // With generations kept the file is never truncated: after a move the name is free, and without one
    // its entries stay. With none kept (logrotates=0) a rotation starts the file again, as asked.
    entry.fd = count > 0 ? KTQ_logger::openLogFileForAppend(file) : fileUtil::createLiveFile(file);
    // Closed first: when nothing moved, the new descriptor is the same file, whose lock the old one holds.
    if (previous >= 0)
        ::close(previous);
    if (entry.fd >= 0)
        nolock_opened(entry);
    else
        logError("[W3C] Could not open file " + logSafeText(file));
}

// "YYYY-MM-DD HH:MM:SS" in local time: the date and time fields with their blank.
std::string entryDateTime() {
    const time_t now = ::time(nullptr);
    struct tm t {};
    ::localtime_r(&now, &t);
    char out[64];
    std::snprintf(out, sizeof(out), "%04d-%02d-%02d %02d:%02d:%02d", t.tm_year + 1900, t.tm_mon + 1,
                  t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
    return out;
}

} // namespace

utf8 w3cGenerationName(const utf8 &file, int n) { return KTQ_logger::rotatedFileName(file, n); }

utf8 w3cArchiveTimestamp() { return KTQ_logger::archiveTimestamp(); }

utf8 w3cErrnoText() { return logRecordWriter::errorText(errno); }

bool writeW3CHeader(int fd) {
    const std::string header = headerText();
    return logRecordWriter::appendWhole(fd, header.data(), header.size());
}

void writeW3CLogEntry(unsigned long streamID, utf8 address, utf8 hostName, utf8 title, utf8 userAgent,
                      uint64_t bytesSent, long durationSeconds, int averageBitsPerSecond) {
    // Outside the lock: the trusted-peer test may have to resolve the directory host.
    if (isExemptOfficialClient(stringUtil::toLower(userAgent), address.toStdString()))
        return;

    const std::string line =
        address.toStdString() + " " + hostName.toStdString() + " " + entryDateTime() + " /stream?title=" +
        (title.empty() ? std::string("Unknown") : urlUtils::escapeURI_RFC3986(title.toStdString())) +
        " 200 " + urlUtils::escapeURI_RFC3986(userAgent.toStdString()) + " " + stringUtil::tos(bytesSent) +
        " " + stringUtil::tos(durationSeconds) + " " + stringUtil::tos(averageBitsPerSecond) + "\n";

    KTQ_namespace::mutexLocker guard(w3cLock());
    auto &table = w3cTable();
    w3cFile *entry = &table[streamID];
    if (!nolock_haveFile(*entry) && streamID != 0)
        entry = &table[0]; // a stream without a log of its own writes to the global one
    if (!nolock_haveFile(*entry)) {
        if (entry->wanted)
            nolock_failed(*entry, 1);
        return;
    }
    nolock_append(*entry, line);
}

void closeW3CLog(unsigned long streamID) {
    KTQ_namespace::mutexLocker guard(w3cLock());
    w3cFile &entry = w3cTable()[streamID];
    closeEntry(entry);
    entry.wanted = false;
}

void rotateW3CLog(const utf8 &file, unsigned long streamID) {
    const int count = globalConfig().logRotates();
    KTQ_namespace::mutexLocker guard(w3cLock());
    nolock_rotate(file, streamID, count);
}

void openW3CLog(const utf8 &file, const unsigned long &streamID) {
    rotateW3CLog(file, streamID);
    KTQ_namespace::mutexLocker guard(w3cLock());
    w3cFile &entry = w3cTable()[streamID];
    // Open already, or left to the server that writes it.
    if (entry.fd >= 0 || !entry.wanted)
        return;
    entry.fd = KTQ_logger::openLogFileForAppend(file);
    if (entry.fd >= 0) {
        nolock_opened(entry);
    } else {
        const utf8 reason = w3cErrnoText();
        logError("[W3C] Could not open file " + logSafeText(file) + " (" + reason + ")");
    }
}

void rotateW3CLogs(const utf8 &which) {
    if (!which.empty() && which != utf8("w3c"))
        return;
    const config &cfg = globalConfig();
    const bool global = cfg.w3cEnable();
    const utf8 globalFile = cfg.w3cLog();
    const int count = cfg.logRotates();

    // One hold for the whole run, so a close from a reload cannot slip in and be undone by a reopen here.
    KTQ_namespace::mutexLocker guard(w3cLock());
    if (global)
        nolock_rotate(globalFile, 0, count);
    for (auto &[streamID, entry] : w3cTable())
        if (streamID != 0 && entry.wanted)
            nolock_rotate(entry.name, streamID, count);
}
