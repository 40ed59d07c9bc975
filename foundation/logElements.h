// The console and file log elements, the log line they share, and the names of the log file's generations and
// archives. Elements write on the logger thread only and hold no locks; they never read the configuration:
// the service frame passes options to the constructors and installs the timed-rotation hook.
#pragma once

#include "foundation/KTQ_logger.h"
#include "foundation/logRecordWriter.h"
#include "foundation/uniString.h"

#include <cstdint>
#include <functional>
#include <vector>

namespace KTQ_logger {

// timestamp TAB typeText, then TAB and the value of every field with a non-empty key in key order, then LF.
// Values go out byte for byte: a tab or line feed inside one splits the column or the line.
uniString::utf8 logLine(const message &m);

// Wall-clock milliseconds (seconds * 1000 + microseconds / 1000).
int64_t currentTimeMs();

// Local time now as "%Y_%m_%d_%H_%M_%S", the stamp in archive names.
uniString::utf8 archiveTimestamp();

// Generation k of a log file: "_" + k goes before the last "." of the file-name part, so qv_serv.log gives
// qv_serv_1.log, logfile gives logfile_1. and a dot in a folder name (a.d/log) is left alone: a.d/log_1.
uniString::utf8 rotatedFileName(const uniString::utf8 &fileName, int k);

// Opens a log, generation archive or similar file for appending: created 0640 when missing (the umask may
// narrow it), never through a symbolic link, and only a regular file. -1 on failure with errno set.
int openLogFileForAppend(const uniString::utf8 &fileName);

// Whether a console element exists now: a report that must reach the console whatever `screenlog` says
// writes itself there (writeToConsole) only when none does.
bool consoleElementInstalled();
// One line as a console element writes it, straight to standard output (standard error for ERROR).
void writeToConsole(const message &m);

// Standard output, and standard error for ERROR lines; coloured by type.
class consoleLogger_element : public logger_element {
public:
    explicit consoleLogger_element(const uniString::utf8 &name);
    ~consoleLogger_element() override; // forgets the descriptors, never closes them

    void install() override {}
    void log(const message &m) override; // one write; throws when it cannot write
    void uninstall() override {}

protected:
    int stdoutFd;
    int stderrFd;
    uniString::utf8 name;
};

// Called with "w3c" after each timed rotation of a file element; set by the service frame.
using timedRotationHook_t = void (*)(const uniString::utf8 &which);

// Appends each line to the log file; rotates into numbered generations at start-up (when the file existed),
// on request and with the first message after the interval; may archive the oldest generation as gzip.
class fileLogger_element : public logger_element {
public:
    using clockFn = std::function<int64_t()>;

    // Opens fileName, else fallbackFileName (usedFallback then true, as it is when fileName is the fallback),
    // then rotates once. Throws std::runtime_error when neither can be opened. clock replaces currentTimeMs.
    fileLogger_element(const uniString::utf8 &name, const uniString::utf8 &fileName,
                       const uniString::utf8 &fallbackFileName, bool &usedFallback, int rotateCount,
                       bool archive, int rotateIntervalMs, clockFn clock = currentTimeMs);
    ~fileLogger_element() override;
    fileLogger_element(const fileLogger_element &) = delete;
    fileLogger_element &operator=(const fileLogger_element &) = delete;

    void install() override {}
    // Each line whole or not at all. A file that cannot be written is reported on the console once, and
    // again when it is written again with the number of lines lost; never once per line.
    void log(const message &m) override;
    void uninstall() override {}
    void rotate() override; // reports nothing: after a failed reopen the next line tries the file again
    // The start-up rotation and the lines held since construction, once the start has taken its ports or
    // has failed; after a failure a file that another process writes (it holds a lock on it) is left alone.
    void openHeld(bool unlessInUse) override;

    // Process-wide; null (the default) calls nothing. Safe to set while a logger runs.
    static void setTimedRotationHook(timedRotationHook_t hook);
    // Process-wide: while set, a new element opens its file but neither rotates nor writes it, keeping its
    // lines in memory until openHeld(): a start that may still fail leaves a running server's log alone.
    static void holdNewFiles(bool hold);
    // The files of the elements alive now that another server held when they were opened (it writes them).
    static std::vector<uniString::utf8> filesInUseElsewhere();

protected:
    int fd;
    int64_t lastRotationMs;
    int rotateIntervalMs;
    int rotateCount;
    bool archive;
    uniString::utf8 fileName;
    uniString::utf8 name;
    bool touched;

private:
    void rotateNow();
    void archiveGeneration(const uniString::utf8 &generation);
    void writeLine(const uniString::utf8 &line);
    // Running servers hold an exclusive lock on their live log file, so a second start can tell it is in use.
    void markInUse();
    bool inUseElsewhere() const;

    clockFn clock;
    bool held = false;      // holdNewFiles was set at construction and openHeld not called yet
    bool leftAlone = false; // openHeld found the file in use elsewhere: lines are dropped
    bool lockRefused = false; // another server held the file's lock when it was opened
    std::vector<uniString::utf8> heldLines;
    logRecordWriter::account writes;
};

} // namespace KTQ_logger
