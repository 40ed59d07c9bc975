// The W3C extended-format access logs: the global one (stream 0) and one per stream that names its own file.
// One line per finished listener; numbered generations on rotation, the oldest archived as gzip. One lock
// guards the table and every write, rotation and close; it is taken after the config mutex, before the
// logger's queue lock. Listener protocols call writeW3CLogEntry; the start-up, the reload, the HUP handler
// and the log file's timed rotation call the others.
#pragma once

#include "foundation/uniString.h"

#include <cstdint>

// Rotates whatever is at file away, then makes sure the stream's log is open with a fresh header.
void openW3CLog(const uniString::utf8 &file, const unsigned long &streamID);

// Appends one line to the stream's log, else to the global log, else nowhere. The product's own tools,
// recognised by agent only from a trusted peer, leave no line.
void writeW3CLogEntry(unsigned long streamID, uniString::utf8 address, uniString::utf8 hostName,
                      uniString::utf8 title, uniString::utf8 userAgent, uint64_t bytesSent,
                      long durationSeconds, int averageBitsPerSecond);

void closeW3CLog(unsigned long streamID);

// "w3c" or "" rotates the global log (while w3cenable is on) and every stream log that is open; any other
// selector ("log", "files") rotates nothing. Also the file log element's timed-rotation hook.
void rotateW3CLogs(const uniString::utf8 &which);

// Shifts the generations (archiving the oldest), then reopens a fresh live file for the stream.
void rotateW3CLog(const uniString::utf8 &file, unsigned long streamID);

// Generation n of a log file, named as the main log's generations are (qv_w3c.log -> qv_w3c_1.log).
uniString::utf8 w3cGenerationName(const uniString::utf8 &file, int n);
// Local time now as "%Y_%m_%d_%H_%M_%S".
uniString::utf8 w3cArchiveTimestamp();
// The system's text for errno, or its number when the system has none.
uniString::utf8 w3cErrnoText();
// The three header lines, whole or not at all; false when they did not fit.
bool writeW3CHeader(int fd);
