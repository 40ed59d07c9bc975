// Values the start-up works out from the options and the machine: the worker count and its log lines, the
// listening addresses and ports, and the open-files limit. Pure helpers: nothing here logs or opens sockets.
#pragma once

#include "foundation/uniString.h"

#include <cstdint>

// The processors online, at least 1.
int getCPUCount();

// Workers to start: a positive `cpucount` as it stands, else the processor count (at least 1). `invalid`
// tells the caller that a negative value was set and replaced.
int workerCount(int cpuCountOption, int cpus, bool &invalid);

// "[MAIN] Calculated CPU count is 4 -> using all available CPUs" and its other forms.
uniString::utf8 cpuCountLine(int cpus, int count);
// "[MAIN] Starting 1 network thread", "... 2 network threads".
uniString::utf8 networkThreadsLine(int count);

// `srcip`/`dstip` as the sockets take them: lower-cased, trimmed, "any" becomes empty (every address).
uniString::utf8 listeningAddressText(const uniString::utf8 &option);
// True when two listening addresses name the same interface (equal texts or the same IPv4 value).
bool sameListeningAddress(const std::string &a, const std::string &b);

// `publicport` unless unset (-1), else `portbase`.
int effectivePublicPort(int publicPortOption, int portBase);
// `portlegacy` unless unset (-1), else `portbase` + 1; 0 or below means no legacy source socket.
int effectiveLegacyPort(int portLegacyOption, int portBase);

// True when an option's text as written is a whole number (a sign allowed, white space around it), or empty
// (unset).
bool isWholeNumberText(const uniString::utf8 &text);
// A listening port as written (text, empty when unset) and as read (value): empty when it is a whole number
// in 1...65535, else the text "Invalid port <value> for `<option>' (a port is 1 to 65535)", naming the value
// as the operator wrote it.
uniString::utf8 invalidPortText(const char *option, const uniString::utf8 &text, long long value);
// The first of the listening ports start-up refuses, as invalidPortText words it; empty when all may be
// opened. Each option as written (text) and as read: `portbase`, then `portlegacy` (unset: portbase + 1,
// 0 or below: none), then a `flashpolicyserverport` that is set (0 or below: none).
uniString::utf8 listeningPortRefusal(int portBase, const uniString::utf8 &portBaseText, int portLegacy,
                                     const uniString::utf8 &portLegacyText, int flashPort,
                                     const uniString::utf8 &flashPortText);

// Raises the soft open-files limit to the hard one (as far as the kernel allows) and reports the soft limit
// then in force; false when the limit cannot be read.
bool raiseOpenFilesLimit(uint64_t &softLimit);
