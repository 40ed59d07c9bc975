// The file element: the log file, its numbered generations and the timed, requested and start-up rotations.
// It never changes the process's umask and never opens a log through a symbolic link or onto anything but a
// regular file. Archiving the oldest generation lives in logElements_archive.cpp.
#include "foundation/logElements.h"

#include "foundation/ktqMutex.h"
#include "foundation/liveFileLock.h"
#include "foundation/logSafeText.h"
#include "foundation/stringUtil.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <map>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

namespace KTQ_logger {

namespace {
std::atomic<timedRotationHook_t> timedRotationHook{nullptr};
std::atomic<bool> holdingNewFiles{false};

// The files whose lock an element was refused when it opened them: another server writes them.
KTQ_namespace::mutex &refusedLock() {
    static KTQ_namespace::mutex m;
    return m;
}
std::map<const fileLogger_element *, uniString::utf8> &refusedFiles() {
    static std::map<const fileLogger_element *, uniString::utf8> files;
    return files;
}
} // namespace

int64_t currentTimeMs() {
    struct timeval tv {};
    gettimeofday(&tv, nullptr);
    return static_cast<int64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}

uniString::utf8 archiveTimestamp() {
    char buf[64] = {};
    time_t now = time(nullptr);
    struct tm local {};
    if (localtime_r(&now, &local) == nullptr)
        return uniString::utf8();
    strftime(buf, sizeof buf, "%Y_%m_%d_%H_%M_%S", &local);
    return uniString::utf8(buf);
}

uniString::utf8 rotatedFileName(const uniString::utf8 &fileName, int k) {
    // Only the file-name part may hold the suffix: "a.d/log" must not become "a_1.d/log".
    const size_t slash = fileName.rfind("/");
    const size_t nameStart = (slash == uniString::utf8::npos) ? 0 : slash + 1;
    size_t dot = fileName.rfind(".");
    if (dot != uniString::utf8::npos && dot < nameStart)
        dot = uniString::utf8::npos;
    const uniString::utf8 stem = (dot == uniString::utf8::npos) ? fileName : fileName.substr(0, dot);
    const uniString::utf8 suffix =
        (dot == uniString::utf8::npos) ? uniString::utf8() : fileName.substr(dot + 1);
    return stem + "_" + stringUtil::tos(k) + "." + suffix;
}

int openLogFileForAppend(const uniString::utf8 &fileName) {
    // O_NONBLOCK so that a FIFO put in the log's place cannot hang the open; it is refused below anyway.
    int f =
        ::open(fileName.chars(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0640);
    if (f == -1)
        return -1;
    struct stat st {};
    if (fstat(f, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(f);
        errno = EINVAL;
        return -1;
    }
    fcntl(f, F_SETFL, O_APPEND);
    return f;
}

fileLogger_element::fileLogger_element(const uniString::utf8 &name_, const uniString::utf8 &fileName_,
                                       const uniString::utf8 &fallbackFileName, bool &usedFallback,
                                       int rotateCount_, bool archive_, int rotateIntervalMs_, clockFn clock_)
    : fd(-1), lastRotationMs(0), rotateIntervalMs(rotateIntervalMs_), rotateCount(rotateCount_),
      archive(archive_), fileName(fileName_), name(name_), touched(false),
      clock(clock_ ? std::move(clock_) : clockFn(currentTimeMs)) {
    struct stat st {};
    touched = (::stat(fileName.chars(), &st) == 0);
    usedFallback = false;

    fd = openLogFileForAppend(fileName);
    if (fd == -1) {
        fd = openLogFileForAppend(fallbackFileName);
        if (fd == -1) {
            // clang-format off
            throw std::runtime_error(("Logger could not open the log file \"" + fileName_ +
                "\" for writing. Check the directory exists and another instance is not already running.")
                    .toStdString());
            // clang-format on
        }
        fileName = fallbackFileName;
    }
    usedFallback = (fileName == fallbackFileName);

    // Taken before anything is rotated or written: of two servers starting on one file, one gets it.
    lockRefused = !liveFileLock::take(fd);
    if (lockRefused) {
        KTQ_namespace::mutexLocker guard(refusedLock());
        refusedFiles()[this] = fileName;
    }

    held = holdingNewFiles.load();
    if (held)
        return;
    // The previous run's lines become generation 1 and this run starts with an empty file.
    rotateNow();
    markInUse();
}

void fileLogger_element::holdNewFiles(bool hold) { holdingNewFiles.store(hold); }

void fileLogger_element::markInUse() {
    if (fd == -1 || !liveFileLock::take(fd) || !lockRefused)
        return;
    lockRefused = false;
    KTQ_namespace::mutexLocker guard(refusedLock());
    refusedFiles().erase(this);
}

bool fileLogger_element::inUseElsewhere() const { return lockRefused; }

std::vector<uniString::utf8> fileLogger_element::filesInUseElsewhere() {
    KTQ_namespace::mutexLocker guard(refusedLock());
    std::vector<uniString::utf8> out;
    for (const auto &[element, file] : refusedFiles())
        out.push_back(file);
    return out;
}

void fileLogger_element::openHeld(bool unlessInUse) {
    if (!held)
        return;
    held = false;
    if (unlessInUse && inUseElsewhere()) {
        heldLines.clear();
        leftAlone = true;
        return;
    }
    rotateNow();
    markInUse();
    std::vector<uniString::utf8> lines;
    lines.swap(heldLines);
    for (const uniString::utf8 &line : lines)
        writeLine(line);
}

fileLogger_element::~fileLogger_element() {
    if (lockRefused) {
        KTQ_namespace::mutexLocker guard(refusedLock());
        refusedFiles().erase(this);
    }
    if (fd != -1)
        ::close(fd);
    fd = -1;
}

void fileLogger_element::setTimedRotationHook(timedRotationHook_t hook) { timedRotationHook.store(hook); }

void fileLogger_element::log(const message &m) {
    if (held) {
        heldLines.push_back(logLine(m));
        return;
    }
    if (leftAlone)
        return;
    const int64_t now = clock();
    if (now < lastRotationMs || now - lastRotationMs > rotateIntervalMs) {
        rotate();
        if (timedRotationHook_t hook = timedRotationHook.load()) {
            try {
                hook("w3c");
            } catch (...) {
                // The hook reports its own failures; this line must still be written.
            }
        }
    }
    touched = true;

    writeLine(logLine(m));
}

// The two reports go straight to the console: the other elements may include none (screenlog=0), and this
// file cannot take the first. The second goes into the file too, in front of the line that follows it.
void fileLogger_element::writeLine(const uniString::utf8 &line) {
    // A rotation that could not make the file again (no room for one more file) left none: it is made as
    // soon as it can be, and until then the reason it cannot is the one reported.
    int openError = 0;
    if (fd == -1) {
        fd = openLogFileForAppend(fileName);
        if (fd == -1)
            openError = errno;
        else
            markInUse();
    }
    if (writes.stopped()) {
        const message back = message::makeInfo("[MAIN] Log file " + fileName + " is written again - " +
                                               stringUtil::tos(writes.lost()) + " lines were lost");
        const uniString::utf8 backLine = logLine(back);
        if (!logRecordWriter::appendWhole(fd, backLine.chars(), backLine.size())) {
            writes.failed();
            return;
        }
        writes.resumed();
        writeToConsole(back);
    }
    if (!logRecordWriter::appendWhole(fd, line.chars(), line.size())) {
        const int error = openError != 0 ? openError : errno;
        if (writes.failed())
            writeToConsole(message::makeError("[MAIN] Log file " + fileName + " cannot be written (" +
                                              logRecordWriter::errorText(error) +
                                              ") - its lines are lost until it can"));
    }
}

void fileLogger_element::rotate() {
    if (held || leftAlone)
        return; // nothing of this run is in the file yet, or ever
    rotateNow();
}

void fileLogger_element::rotateNow() {
    lastRotationMs = clock();
    if (fd == -1 || !touched)
        return;

    // The old file stays open, and locked, until the new one is: a server starting meanwhile finds one of
    // them held.
    const int previous = fd;
    fd = -1;

    // Oldest first: drop (after archiving) generation n, move each other one up, the live file becomes 1.
    // A missing generation is normal; any other move that fails ends the shift there, so no generation is
    // overwritten by the one below it and the live file, not moved, keeps its lines and takes the next.
    int moveError = 0;
    for (int k = rotateCount; k >= 1; --k) {
        const uniString::utf8 generation = rotatedFileName(fileName, k);
        if (k == rotateCount && archive)
            archiveGeneration(generation);
        ::unlink(generation.chars());
        const uniString::utf8 source = (k == 1) ? fileName : rotatedFileName(fileName, k - 1);
        if (::rename(source.chars(), generation.chars()) != 0 && errno != ENOENT) {
            moveError = errno;
            break;
        }
    }

    fd = openLogFileForAppend(fileName);
    // Closed first: when nothing moved, the new descriptor is the same file, whose lock the old one holds.
    ::close(previous);
    markInUse();
    if (moveError != 0) {
        const message failed = message::makeError(
            "[MAIN] Could not rotate log file " + logSafeText(fileName) + " (" +
            logRecordWriter::errorText(moveError) + ") - it keeps its lines and new ones are added to it");
        writeToConsole(failed);
        writeLine(logLine(failed));
    }
}

} // namespace KTQ_logger
