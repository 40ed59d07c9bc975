// Thin wrappers over the IPv4 TCP socket calls every network part uses.
// Sockets stay plain descriptors: nothing here buffers, keeps state or closes
// a socket on failure; THROW forms report failure as std::runtime_error.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace socketOps {

// A socket descriptor; -1 is "no socket" and the failure result of the plain calls.
typedef int tSOCKET;

struct endpoint {
    std::string address; // dotted IPv4 text or a host name
    int port = 0;        // host byte order

    endpoint() = default;
    endpoint(const std::string &a, int p) : address(a), port(p) {}
    bool operator==(const endpoint &) const = default;
};

// Bytes queued for one socket and how many of them have gone out already.
struct sendBuffer {
    std::vector<uint8_t> data;
    std::size_t sent = 0;
};

// Plain operations: the system result, errno left for errCode().
tSOCKET createTCPSocket();
int setNonblock(tSOCKET s, bool nonblocking);
int bind(tSOCKET s, int port, const std::string &address);
int bind(tSOCKET s, const endpoint &e);
// The accepted socket is close-on-exec and non-blocking exactly when the listener is.
tSOCKET accept(tSOCKET listener, std::string &address, int &port);
tSOCKET accept(tSOCKET listener, endpoint &e);
int connect(tSOCKET s, const std::string &address, int port);
int connect(tSOCKET s, const endpoint &e);
int closeTCPSocket(tSOCKET s);
void closeAndInvalidate(tSOCKET &s);
int getpeername(tSOCKET s, std::string &address, int &port);
int getpeername(tSOCKET s, endpoint &e);
int getsockname(tSOCKET s, std::string &address, int &port);
int getsockname(tSOCKET s, endpoint &e);
std::string hostNameToAddress(const std::string &host, int port);
int lookupAddress(std::string &out, const std::string &host, int port);
int addressToHostName(const std::string &address, int port, std::string &hostName);
int addressToHostName(const endpoint &e, std::string &hostName);
// 1 still connecting, 2 connected, 0 failed with the reason in error. Never waits.
int nonblockConnectState(tSOCKET s, std::string &error);
int errCode();
std::string errMsg(int code);
std::string endpointToString(const endpoint &e);

// Throwing operations: the socket is left as it was.
tSOCKET createTCPSocketTHROW();
int setNonblockTHROW(tSOCKET s, bool nonblocking);
int bindTHROW(tSOCKET s, int port, const std::string &address);
int bindTHROW(tSOCKET s, const endpoint &e);
void listenTHROW(tSOCKET s, int backlog = SOMAXCONN);
// In non-blocking mode -1 (errno kept) means nothing was accepted this time,
// including shortages and network errors that must not end the listener.
tSOCKET acceptTHROW(tSOCKET listener, std::string &address, int &port, bool nonblocking);
tSOCKET acceptTHROW(tSOCKET listener, endpoint &e, bool nonblocking);
int connectTHROW(tSOCKET s, const std::string &address, int port);
int connectTHROW(tSOCKET s, const endpoint &e);
int getpeernameTHROW(tSOCKET s, std::string &address, int &port);
int getpeernameTHROW(tSOCKET s, endpoint &e);
int getsocknameTHROW(tSOCKET s, std::string &address, int &port);
int getsocknameTHROW(tSOCKET s, endpoint &e);
std::string hostNameToAddressTHROW(const std::string &host, int port);
int addressToHostNameTHROW(const std::string &address, int port, std::string &hostName);
int addressToHostNameTHROW(const endpoint &e, std::string &hostName);
// true once everything is sent, false when the socket would block (count kept).
bool sendBufferTHROW(tSOCKET s, sendBuffer &buffer);

} // namespace socketOps
