// Process-wide values of the running service: its identification string, when the run began, the address
// and port listeners should use, and the events the main loop waits on. The start-up fills them in; only
// the public address changes afterwards (a configuration reload), so it alone is read through a lock.
#pragma once

#include "foundation/uniString.h"

#include <atomic>
#include <ctime>
#include <vector>

class Win32SyncObject;

// "Meridax/2.1 Quorvane Server " (trailing blank); serverIdent is it followed by the version text once
// initServerIdent has run, empty before. Relays send "User-Agent:" + serverIdent + " Relay", the directory
// client "User-Agent:" + serverIdent. Set before any thread reads it; never changed after.
extern const uniString::utf8 serverIdentPrefix;
extern uniString::utf8 serverIdent;
void initServerIdent();

// When the run began, in monotonic seconds (for the uptime, never shown as a date); 0 until the start-up
// records it.
extern std::atomic<time_t> serverStartTime;

// The address listeners should use (dstip, or the address of the host's name): empty before start-up.
// Returned as a copy, since a reload may rewrite it while a page is built.
uniString::utf8 publicAddress();
void setPublicAddress(const uniString::utf8 &address);
// dstip as set ("any" and empty mean none), else the address of the host's own name. That lookup runs on the
// resolver's threads: until it answers the public address is empty, as after a failed lookup, and an
// answer that comes after a newer setting changes nothing.
void settlePublicAddress(const uniString::utf8 &destIP, int port);

// The port listeners should use: publicport, else portbase; 0 before start-up.
extern std::atomic<int> publicPort;

// Filled by the start-up with the events it waits on and emptied at the end of the run; main thread only.
extern std::vector<Win32SyncObject *> eventWaitList;
