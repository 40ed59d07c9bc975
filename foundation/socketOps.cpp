// IPv4 TCP socket wrappers: descriptors in, system results or exceptions out.
// No shared state; every error text is built from the failing call's errno on
// the calling thread before any other system call can overwrite it.
#include "foundation/socketOps.h"

#include "foundation/stringUtil.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace socketOps {

namespace {

// inet_addr semantics on purpose: a text that is not a dotted address becomes
// the all-ones address, and the bind or connect using it fails with the system's error.
sockaddr_in makeAddress(const std::string &address, int port) {
    sockaddr_in sa;
    std::memset(&sa, 0, sizeof(sa));
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    // inet_addr already returns network byte order, so only the INADDR_ANY constant goes through
    // htonl. An empty text means every local interface when the address is used for a bind.
    sa.sin_addr.s_addr = address.empty() ? htonl(INADDR_ANY) : inet_addr(address.c_str());
    return sa;
}

std::string dottedText(const in_addr &a) {
    char buf[INET_ADDRSTRLEN] = {0};
    if (!inet_ntop(AF_INET, &a, buf, sizeof(buf)))
        return std::string();
    return buf;
}

// Turns what the kernel filled in into text and a host-order port. A family other than IPv4 gives
// an empty address and port 0, so values from an earlier call do not survive.
void storeAddress(const sockaddr_storage &ss, std::string &address, int &port) {
    if (ss.ss_family == AF_INET) {
        const sockaddr_in *sa = reinterpret_cast<const sockaddr_in *>(&ss);
        address = dottedText(sa->sin_addr);
        port = ntohs(sa->sin_port);
    } else {
        address.clear();
        port = 0;
    }
}

// strerror_r comes in two shapes (XSI returns int, GNU returns char*).
[[maybe_unused]] const char *pickText(int rc, const char *buf) { return rc == 0 ? buf : nullptr; }
// The return type of strerror_r selects the overload at compile time. The GNU form may return a
// fixed string and leave the buffer untouched, so the returned pointer counts here and not the
// buffer.
[[maybe_unused]] const char *pickText(const char *text, const char *) { return text; }

// The resolver reports its own codes; errno means something only for EAI_SYSTEM.
std::string lookupMsg(int code, int savedErrno) {
    // The errno passed in must have been copied right after the lookup, because cleanup calls may
    // change it.
    if (code == EAI_SYSTEM)
        return errMsg(savedErrno);
    const char *t = gai_strerror(code);
    return (t && *t) ? std::string(t) : errMsg(code);
}

} // namespace

// Close-on-exec is set as the socket is created; a separate fcntl would leave a moment in which
// another thread's fork and exec could inherit the descriptor.
tSOCKET createTCPSocket() { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }

// Reads the flags first and changes O_NONBLOCK alone, so the other status flags survive. Returns
// 0, or -1 with errno from whichever fcntl failed.
int setNonblock(tSOCKET s, bool nonblocking) {
    int flags = ::fcntl(s, F_GETFL, 0);
    if (flags == -1)
        return -1;
    flags = nonblocking ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    return ::fcntl(s, F_SETFL, flags) == -1 ? -1 : 0;
}

int bind(tSOCKET s, int port, const std::string &address) {
    sockaddr_in sa = makeAddress(address, port);
    // Linux lets a TCP socket bind the broadcast address, where nothing can
    // ever connect; a mistyped address must fail here, as it does elsewhere.
    if (sa.sin_addr.s_addr == htonl(INADDR_NONE)) {
        errno = EADDRNOTAVAIL;
        return -1;
    }
    return ::bind(s, reinterpret_cast<const sockaddr *>(&sa), sizeof(sa));
}

int bind(tSOCKET s, const endpoint &e) { return bind(s, e.port, e.address); }

// Returns the new descriptor, or -1 with errno set; address and port change only on success.
// accept4 applies close-on-exec and the listener's blocking mode in the same call.
tSOCKET accept(tSOCKET listener, std::string &address, int &port) {
    // Linux does not pass the listener's O_NONBLOCK on to the accepted socket.
    int acceptFlags = SOCK_CLOEXEC;
    const int listenerFlags = ::fcntl(listener, F_GETFL, 0);
    if (listenerFlags != -1 && (listenerFlags & O_NONBLOCK))
        acceptFlags |= SOCK_NONBLOCK;

    sockaddr_storage ss;
    tSOCKET s;
    do {
        // The kernel overwrites len with the size it used, so it is set again for each attempt.
        socklen_t len = sizeof(ss);
        std::memset(&ss, 0, sizeof(ss));
        s = ::accept4(listener, reinterpret_cast<sockaddr *>(&ss), &len, acceptFlags);
    } while (s == -1 && errno == EINTR);
    if (s != -1)
        storeAddress(ss, address, port);
    return s;
}

tSOCKET accept(tSOCKET listener, endpoint &e) { return accept(listener, e.address, e.port); }

// On a nonblocking socket a connect still under way returns -1 with EINPROGRESS;
// nonblockConnectState then tells how it ended.
int connect(tSOCKET s, const std::string &address, int port) {
    sockaddr_in sa = makeAddress(address, port);
    return ::connect(s, reinterpret_cast<const sockaddr *>(&sa), sizeof(sa));
}

int connect(tSOCKET s, const endpoint &e) { return connect(s, e.address, e.port); }

int closeTCPSocket(tSOCKET s) {
    ::shutdown(s, SHUT_RDWR);
    // The shutdown before this ends the connection even if a duplicate descriptor is still open,
    // where close alone would drop just this reference. Its result is ignored, as an unconnected
    // socket refuses it; the caller gets the result of close.
    return ::close(s);
}

void closeAndInvalidate(tSOCKET &s) {
    if (s != -1) {
        closeTCPSocket(s);
        // The mark makes a second call do nothing, and keeps the caller from closing a number the
        // system has meanwhile given to another descriptor.
        s = -1;
    }
}

// The outputs are cleared first, so a failure leaves an empty address and port 0.
int getpeername(tSOCKET s, std::string &address, int &port) {
    address.clear();
    port = 0;
    sockaddr_storage ss;
    std::memset(&ss, 0, sizeof(ss));
    socklen_t len = sizeof(ss);
    if (::getpeername(s, reinterpret_cast<sockaddr *>(&ss), &len) == -1)
        return -1;
    storeAddress(ss, address, port);
    return 0;
}

int getpeername(tSOCKET s, endpoint &e) { return getpeername(s, e.address, e.port); }

// Unlike getpeername, a failure here leaves address and port as the caller had them.
int getsockname(tSOCKET s, std::string &address, int &port) {
    sockaddr_storage ss;
    std::memset(&ss, 0, sizeof(ss));
    socklen_t len = sizeof(ss);
    if (::getsockname(s, reinterpret_cast<sockaddr *>(&ss), &len) == -1)
        return -1;
    storeAddress(ss, address, port);
    return 0;
}

int getsockname(tSOCKET s, endpoint &e) { return getsockname(s, e.address, e.port); }

int lookupAddress(std::string &out, const std::string &host, int port) {
    out.clear();
    addrinfo hints;
    std::memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_CANONNAME;
    const std::string service = stringUtil::tos(port);

    addrinfo *res = nullptr;
    // Port 0 passes no service at all. The port never reaches out, which is built from the address
    // part alone.
    const int code = ::getaddrinfo(host.c_str(), port ? service.c_str() : nullptr, &hints, &res);
    if (code == 0 && res) {
        if (res->ai_family == AF_INET && res->ai_addr)
            out = dottedText(reinterpret_cast<const sockaddr_in *>(res->ai_addr)->sin_addr);
        // 0.0.0.0/8 is "this network", never an address to reach a host at.
        if (out.compare(0, 2, "0.") == 0)
            out.clear();
    }
    // The standard does not promise that freeaddrinfo accepts null, so it is called only with a
    // list.
    if (res)
        ::freeaddrinfo(res);
    return code;
}

// Drops the result code: a failed lookup and an unusable address both give an empty string.
// hostNameToAddressTHROW keeps the reason.
std::string hostNameToAddress(const std::string &host, int port) {
    std::string out;
    lookupAddress(out, host, port);
    return out;
}

namespace {

// Works in two steps: getaddrinfo turns the text into a socket address, then getnameinfo asks for
// its name. errno is copied after each step, before freeaddrinfo can change it. If the first step
// fails, hostName keeps its old value.
int reverseLookup(const std::string &address, int port, std::string &hostName, int &savedErrno) {
    const std::string service = stringUtil::tos(port);
    addrinfo *res = nullptr;
    int code = ::getaddrinfo(address.c_str(), service.c_str(), nullptr, &res);
    savedErrno = errno;
    if (code == 0 && res) {
        char host[NI_MAXHOST + 1];
        std::memset(host, 0, sizeof(host));
        // Without NI_NAMEREQD an address that has no name is no error: the code is 0 and the host
        // text is the numeric address itself.
        code = ::getnameinfo(res->ai_addr, res->ai_addrlen, host, NI_MAXHOST, nullptr, 0, 0);
        savedErrno = errno;
        hostName = (code == 0) ? std::string(host) : std::string();
    }
    if (res)
        ::freeaddrinfo(res);
    return code;
}

} // namespace

int addressToHostName(const std::string &address, int port, std::string &hostName) {
    int ignored = 0;
    return reverseLookup(address, port, hostName, ignored);
}

int addressToHostName(const endpoint &e, std::string &hostName) {
    return addressToHostName(e.address, e.port, hostName);
}

// Returns 2 when connected, 1 while the connect is under way and 0 when it failed. The error text
// is written only for 0. No exception leaves it.
int nonblockConnectState(tSOCKET s, std::string &error) {
    try {
        pollfd p;
        p.fd = s;
        p.events = POLLIN | POLLOUT;
        p.revents = 0;
        int n;
        do {
            // The zero timeout makes this a look at the present state, so the call does not wait.
            n = ::poll(&p, 1, 0);
        } while (n == -1 && errno == EINTR);
        if (n == 0)
            return 1;
        if (n < 0) {
            error = errMsg(errCode());
            return 0;
        }
        // The pending error is the one the connect ended with; read it before
        // judging the events, so a refusal reads as a refusal.
        int pending = 0;
        socklen_t len = sizeof(pending);
        // Reading SO_ERROR also clears it, so a later call would not find the same error. A
        // refused connect can show POLLOUT beside POLLERR; judged by events first, it would pass
        // as connected.
        if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &pending, &len) == -1) {
            error = errMsg(errCode());
            return 0;
        }
        if (pending != 0) {
            error = errMsg(pending);
            return 0;
        }
        if (p.revents & (POLLOUT | POLLIN))
            return 2;
        if (p.revents & (POLLERR | POLLHUP)) {
            error = "Connection failure.";
            return 0;
        }
        error = "Impossible connection failure.";
        return 0;
    } catch (...) {
        // Assigning the text can itself run out of memory, hence the inner try; the result is 0
        // even if the text could not be set.
        try {
            error = "Impossible connection failure.";
        } catch (...) {
        }
        return 0;
    }
}

int errCode() { return errno; }

// Uses strerror_r because several threads may ask at once and strerror may share one buffer
// between them. A code without a text, say 42, reads "error code 42".
std::string errMsg(int code) {
    char buf[256] = {0};
    const char *text = pickText(::strerror_r(code, buf, sizeof(buf)), buf);
    if (text && *text)
        return text;
    return "error code " + stringUtil::tos(code);
}

std::string endpointToString(const endpoint &e) { return e.address + ":" + stringUtil::tos(e.port); }

tSOCKET createTCPSocketTHROW() {
    const tSOCKET s = createTCPSocket();
    if (s == -1)
        throw std::runtime_error("socketOps::createTCPSocketTHROW() - Could not create socket because " +
                                 errMsg(errCode()));
    return s;
}

int setNonblockTHROW(tSOCKET s, bool nonblocking) {
    if (setNonblock(s, nonblocking) == -1)
        throw std::runtime_error("socketOps::setNonblockTHROW() - Could not get socket flags because " +
                                 errMsg(errCode()));
    return 0;
}

int bindTHROW(tSOCKET s, int port, const std::string &address) {
    if (bind(s, port, address) == -1) {
        // Copied before the message is put together, since the string work may allocate and change
        // errno.
        const int code = errCode();
        // An empty address is left out along with its colon, giving "Could not bind to 8000
        // because ...". The endpoint overload below keeps the colon.
        throw std::runtime_error("Could not bind to " + (address.empty() ? std::string() : address + ":") +
                                 stringUtil::tos(port) + " because " + errMsg(code));
    }
    return 0;
}

int bindTHROW(tSOCKET s, const endpoint &e) {
    if (bind(s, e) == -1) {
        const int code = errCode();
        throw std::runtime_error("Could not bind to " + e.address + ":" + stringUtil::tos(e.port) +
                                 " because " + errMsg(code));
    }
    return 0;
}

void listenTHROW(tSOCKET s, int backlog) {
    if (::listen(s, backlog) == -1)
        throw std::runtime_error("Could not call listen() on socket because " + errMsg(errCode()));
}

namespace {

// Errors after which the listener itself is still sound: nothing waiting, a
// connection that died in the queue, a passing shortage of descriptors or
// memory, or a network error that Linux hands through accept.
bool acceptMayRetry(int code) {
    switch (code) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    // Where both names have one value, a second case label would not compile.
    case EWOULDBLOCK:
#endif
    case EINTR:
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
        return true;
    // Errors such as EBADF or EINVAL concern the listener itself, so trying again would fail the
    // same way.
    default:
        return false;
    }
}

} // namespace

// With nonblocking false every failure throws. With it true, the errors acceptMayRetry lists
// return -1 and the rest throw. The flag only selects this handling; it does not change the mode
// of either socket.
tSOCKET acceptTHROW(tSOCKET listener, std::string &address, int &port, bool nonblocking) {
    const tSOCKET s = accept(listener, address, port);
    if (s != -1)
        return s;
    const int code = errCode();
    if (!nonblocking)
        throw std::runtime_error(errMsg(code));
    if (acceptMayRetry(code)) {
        errno = code; // the caller tells a shortage from an empty queue by it
        return -1;
    }
    throw std::runtime_error("Could not call accept() on socket because " + errMsg(code));
}

tSOCKET acceptTHROW(tSOCKET listener, endpoint &e, bool nonblocking) {
    return acceptTHROW(listener, e.address, e.port, nonblocking);
}

// Every -1 throws, EINPROGRESS included, so this form suits a blocking socket; for a nonblocking
// one use connect and then nonblockConnectState.
int connectTHROW(tSOCKET s, const std::string &address, int port) {
    if (connect(s, address, port) == -1) {
        const int code = errCode();
        throw std::runtime_error("Could not connect to " + address + ":" + stringUtil::tos(port) +
                                 " because " + errMsg(code));
    }
    return 0;
}

int connectTHROW(tSOCKET s, const endpoint &e) { return connectTHROW(s, e.address, e.port); }

int getpeernameTHROW(tSOCKET s, std::string &address, int &port) {
    if (getpeername(s, address, port) == -1)
        throw std::runtime_error(errMsg(errCode()));
    return 0;
}

int getpeernameTHROW(tSOCKET s, endpoint &e) { return getpeernameTHROW(s, e.address, e.port); }

int getsocknameTHROW(tSOCKET s, std::string &address, int &port) {
    if (getsockname(s, address, port) == -1)
        throw std::runtime_error(errMsg(errCode()));
    return 0;
}

int getsocknameTHROW(tSOCKET s, endpoint &e) { return getsocknameTHROW(s, e.address, e.port); }

// Throws only on a nonzero lookup code. A host that resolves to an address starting with "0."
// returns an empty string without an exception.
std::string hostNameToAddressTHROW(const std::string &host, int port) {
    std::string out;
    const int code = lookupAddress(out, host, port);
    const int savedErrno = errno;
    if (code != 0)
        throw std::runtime_error(lookupMsg(code, savedErrno));
    return out;
}

int addressToHostNameTHROW(const std::string &address, int port, std::string &hostName) {
    int savedErrno = 0;
    const int code = reverseLookup(address, port, hostName, savedErrno);
    if (code != 0)
        throw std::runtime_error(lookupMsg(code, savedErrno));
    return 0;
}

int addressToHostNameTHROW(const endpoint &e, std::string &hostName) {
    return addressToHostNameTHROW(e.address, e.port, hostName);
}

// Sends from buffer.sent onward and returns true once everything is out; an empty buffer gives
// true without a system call. False means the socket takes no more now: call again with the same
// buffer when it is writable. Of 1000 bytes with 600 accepted, sent stays at 600 and the next call
// starts there.
bool sendBufferTHROW(tSOCKET s, sendBuffer &buffer) {
    while (buffer.sent < buffer.data.size()) {
        // MSG_NOSIGNAL: a peer that went away must give EPIPE, not kill the process.
        const ssize_t n =
            ::send(s, buffer.data.data() + buffer.sent, buffer.data.size() - buffer.sent, MSG_NOSIGNAL);
        if (n < 0) {
            const int code = errCode();
            // A signal came before any byte was taken, so sent is still right and the same range
            // is tried again.
            if (code == EINTR)
                continue;
            if (code == EAGAIN || code == EWOULDBLOCK)
                return false;
            throw std::runtime_error("Socket error " + stringUtil::tos(code));
        }
        // A zero result moves nothing forward, so looping on it could spin without end.
        if (n == 0)
            throw std::runtime_error("Connection closed by peer");
        buffer.sent += static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace socketOps
