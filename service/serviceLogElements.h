// The log elements the service frame installs, built through one replaceable pair of constructors so the
// frame's logic (which element, when, the fallback rule) can be watched by tests.
#pragma once

#include "foundation/KTQ_logger.h"
#include "foundation/uniString.h"

#include <cstdint>

// Where the log goes when the configured file cannot be opened.
inline constexpr const char *fallbackLogFile = "/tmp/qv_serv.log";
// The file log starts a new generation every 24 hours.
inline constexpr int64_t logRotationIntervalMs = 86400000;

// The line that tells the console why the log is not in `wanted' and where it goes instead.
uniString::utf8 logFileFallbackText(const uniString::utf8 &wanted);

// A console element: each message one line on standard output, ERROR lines on standard error.
KTQ_logger::logger_element *newConsoleLogElement(const uniString::utf8 &name);

// A file element appending to fileName, else to fallbackName (usedFallback then true); throws
// std::runtime_error "Logger could not open the log file \"F\" for writing. ..." when neither opens.
KTQ_logger::logger_element *newFileLogElement(const uniString::utf8 &name, const uniString::utf8 &fileName,
                                              const uniString::utf8 &fallbackName, bool &usedFallback,
                                              int rotations, bool archive, int64_t rotationIntervalMs);

// A start holds its log files back until it has taken its ports: file elements made meanwhile open their
// file but neither rotate nor write it, so a start that fails (another server runs on the same files)
// changes nothing. openHeldLogFiles rotates and writes them, held lines first, and ends the hold; after a
// failed start (unlessInUse) a log file that a running server writes is left alone.
void holdNewLogFiles();
void openHeldLogFiles(bool unlessInUse = false);
// Whether the files of this start are still held back.
bool logFilesHeld();

// The two constructors above go through these; tests put their own in place to watch what the frame asks
// for. Returns the previous pair.
struct logElementFactories {
    KTQ_logger::logger_element *(*console)(const uniString::utf8 &name);
    KTQ_logger::logger_element *(*file)(const uniString::utf8 &name, const uniString::utf8 &fileName,
                                        const uniString::utf8 &fallbackName, bool &usedFallback,
                                        int rotations, bool archive, int64_t rotationIntervalMs);
};
logElementFactories setLogElementFactories(const logElementFactories &factories);
