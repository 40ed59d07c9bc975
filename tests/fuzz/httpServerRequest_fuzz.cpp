// The HTTP library's server request reader: one connection on one end of a local pair, the input after
// byte 0 played as the client's request and then the end of its side. Byte 0 says how the request is cut
// (its low 7 bits: the piece size, 0 meaning 1). The request is read twice, whole and in those pieces: both
// must give the same fields or the same failure, and the read position never passes what was received.
#include "fuzzKit/fuzzKit.h"

#include "httplib/httpServer_SocketListener.h"

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace {

typedef httpServer_SocketListener::connection_t connection_t;

struct result {
    bool answered = false;
    std::string error;
    std::string method, uri, path, version, body;
    std::vector<std::pair<std::string, std::string>> query;
    std::map<std::string, std::string> headers;
    bool operator==(const result &) const = default;
};

result *current = nullptr;

bool capture(refPtr<httpServer_RequestEntry> e) {
    result &r = *current;
    r.answered = true;
    r.method = e->method;
    r.uri = e->uri;
    r.path = e->path;
    r.version = e->httpVersion;
    r.body = e->body;
    for (const auto &q : e->query)
        r.query.emplace_back(q.name.toStdString(), q.value.toStdString());
    r.headers = e->headers;
    e->response = "HTTP/1.1 204 No Content\r\n\r\n";
    return true;
}

int unread(int fd) {
    int n = 0;
    return ::ioctl(fd, FIONREAD, &n) == 0 ? n : 0;
}

void drain(int fd) {
    char buf[4096];
    while (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
    }
}

// One slice as a listener gives it, checking the read position after every call.
trigger slice(connection_t &c) {
    trigger t;
    for (int i = 0; i < 100000; ++i) {
        t = c.dispatch(httpServer_Connection::RUN_MESSAGE);
        fuzzKit::require(c.parsePosition <= c.receiveBuffer.size(), "the read position passed the buffer");
        if (t.done || !t.runAgain)
            return t;
    }
    fuzzKit::require(false, "the connection kept asking to run");
    return t;
}

result readRequest(const std::string &request, std::size_t piece) {
    int pair[2];
    fuzzKit::require(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) == 0,
                     "no pair");
    result r;
    current = &r;
    {
        httpServer_SocketListener listener(socketOps::endpoint("127.0.0.1", 0), {}, {});
        listener.limits.idleLimitMs = 0; // no clock: the outcome may depend on the bytes only
        listener.actions.setDefaultCallbackAction(&capture, 0);
        connection_t c(&httpServer_Connection::startState, pair[0], listener); // closes pair[0]
        bool done = false;
        for (std::size_t at = 0; at < request.size() && !done && !r.answered; at += piece) {
            const std::string bytes = request.substr(at, piece);
            std::size_t sent = 0;
            while (sent < bytes.size() && !done && !r.answered) {
                const ssize_t n = ::send(pair[1], bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
                if (n > 0)
                    sent += static_cast<std::size_t>(n);
                // Until the connection has taken in what it was given.
                for (int i = 0; i < 100000 && !done && !r.answered; ++i) {
                    const trigger t = slice(c);
                    done = t.done;
                    if (c.connectionSocket != pair[0] || unread(pair[0]) == 0)
                        break;
                }
            }
        }
        ::shutdown(pair[1], SHUT_WR);
        for (int i = 0; i < 1000 && !done && !r.answered; ++i) {
            done = slice(c).done;
            drain(pair[1]);
        }
        fuzzKit::require(done || r.answered, "a request followed by the end of the stream got no outcome");
        if (!r.answered)
            r.error = c.lastError;
    }
    current = nullptr;
    ::close(pair[1]);
    return r;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    if (size < 1 || size > 200 * 1024)
        return 0;
    const std::size_t piece = (data[0] & 0x7F) ? (data[0] & 0x7F) : 1;
    const std::string request(reinterpret_cast<const char *>(data + 1), size - 1);

    const result whole = readRequest(request, request.size() ? request.size() : 1);
    const result split = readRequest(request, piece);
    fuzzKit::require(whole == split, "the same request cut differently gave another outcome");
    fuzzKit::require(whole.answered || !whole.error.empty(), "a connection ended without a reason");
    fuzzKit::require(whole.body.size() <= 64 * 1024, "a body beyond the limit");
    return 0;
}
