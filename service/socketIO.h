// Moving bytes through a connection's non-blocking socket inside one time slice: the buffer sender, the
// header-line reader, two raw readers and the socket error text. They keep no state of their own and never
// wait: the caller owns the socket, the data, the last-activity time and the log prefix.
//
// Results: 0 means the work is done (go on to the next state and run again at once); any other value means
// wait on the socket (write set after sending, read set after reading) with the value as the slice's
// timeoutSeconds. Failures throw std::runtime_error whose text starts with the log prefix; an empty text ends
// the connection silently. Most texts are given only with microserverdebug on.
//
// The inactivity limit is the effective source time-out of stream 1, read at every call; when that is off
// (0 or less), a connection idle for idleLimitWhenOff seconds still ends, so no peer holds a socket forever.
//
// Handlers normally use these through connectionStates (service/connectionStates.h), which turns them into
// the shared "send this buffer, then go on" and "read one line, then go on" states.
#pragma once

#include "foundation/socketOps.h"
#include "foundation/uniString.h"

#include <string>
#include <vector>

namespace socketIO {
inline constexpr int idleLimitWhenOff = 30;
// The inactivity limit in force now (seconds, always positive).
int inactivityLimit();
// The header line limit in force now: maxheaderlinesize, or 4096 without a value.
unsigned long headerLineLimit();
} // namespace socketIO

// Sends as much of [data, data + count) as the socket takes; data and count always describe the unsent rest
// and lastActivity moves on with every byte sent. A reset, aborted or broken connection ends silently.
template <typename T>
long sendDataBuffer(socketOps::tSOCKET s, const T *&data, unsigned long &count, long &lastActivity,
                    const uniString::utf8 &logPrefix);
extern template long sendDataBuffer<unsigned char>(socketOps::tSOCKET, const unsigned char *&,
                                                   unsigned long &, long &, const uniString::utf8 &);
long sendDataBuffer(socketOps::tSOCKET s, const unsigned char *&data, unsigned long &count,
                    long &lastActivity, const uniString::utf8 &logPrefix);

// The same sender with the inactivity limit (seconds, positive) chosen by the caller: a listener's own
// stream's.
long sendDataBuffer(socketOps::tSOCKET s, const unsigned char *&data, unsigned long &count,
                    long &lastActivity, const uniString::utf8 &logPrefix, int inactivityLimit);

// A request head (request line and header lines) and an ICY header section must be complete within the
// inactivity limit counted from their first byte, however slowly the bytes trickle in. checkHeadTime throws
// the usual time-out once that is over; headTimeLeft is the wait until then (at least 1).
void checkHeadTime(long headStarted, const uniString::utf8 &logPrefix);
long headTimeLeft(long headStarted);
// The same with the inactivity limit (seconds; 0 or less: idleLimitWhenOff) chosen by the caller.
void checkHeadTime(long headStarted, const uniString::utf8 &logPrefix, int inactivityLimit);
long headTimeLeft(long headStarted, int inactivityLimit);

// Appends bytes of one header line, a block per look at the socket (MSG_PEEK) and then a receive of only the
// bytes up to its line feed, so nothing after the line leaves the socket. 0 once the buffer ends with a line
// feed (kept, as is its carriage return); a partial line waits.
// A line longer than the header line limit always throws
// prefix + "Protocol header line is too large - exceeds " + limit + " bytes".
long _getHTTPStyleHeaderLine(socketOps::tSOCKET s, uniString::utf8 &line, long &lastActivity,
                             const uniString::utf8 &logPrefix);
long _getHTTPStyleHeaderLine(socketOps::tSOCKET s, std::vector<unsigned char> &line, long &lastActivity,
                             const uniString::utf8 &logPrefix);
long getHTTPStyleHeaderLine(socketOps::tSOCKET s, uniString::utf8 &line, long &lastActivity,
                            const uniString::utf8 &logPrefix);
// The same line reader with the inactivity limit (seconds; 0 or less: idleLimitWhenOff) chosen by the caller:
// a relay's own stream's.
long getHTTPStyleHeaderLine(socketOps::tSOCKET s, uniString::utf8 &line, long &lastActivity,
                            const uniString::utf8 &logPrefix, int inactivityLimit);
long getHTTPStyleHeaderLineBytes(socketOps::tSOCKET s, std::vector<unsigned char> &line, long &lastActivity,
                                 const uniString::utf8 &logPrefix);

// Fills data up to totalSize bytes, at most 2000 per read; 0 when it holds exactly totalSize. A vector that
// holds more always throws prefix + " protocol data packet is too large.".
long getSocketDataPacket(socketOps::tSOCKET s, std::vector<unsigned char> &data, std::size_t totalSize,
                         long &lastActivity, const uniString::utf8 &logPrefix);
// Receives into buffer[offset, count), moving offset forward; 0 once offset reaches count.
long getSocketData(socketOps::tSOCKET s, unsigned char *buffer, std::size_t &offset, std::size_t count,
                   long &lastActivity, const uniString::utf8 &logPrefix);

// "err=" + the system's text for the error + "(" + the number + ")".
std::string socketErrString(int error);
