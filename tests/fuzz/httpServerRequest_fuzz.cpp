// The HTTP library's server request reader: one connection on one end of a local pair, the input after
// byte 0 played as the client's requests (pipelined) and then the end of its side. Byte 0 says how the
// input is cut (its low 7 bits: the piece size, 0 meaning 1). The input is read twice, whole and in those
// pieces: both must give the same requests and the same end, and the read position never passes what was
// received. Every request answered must be one the strict reference reader finds at the same place, with
// the same fields and body; its trailers are the reference's, less those only a head may carry.
#include "fuzzKit/fuzzKit.h"
#include "fuzzKit/strictHttp.h"

#include "httplib/httpServer_RequestEntry.h"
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

struct request {
    std::string method, uri, path, version, body;
    std::vector<std::pair<std::string, std::string>> query;
    std::map<std::string, std::string> headers, trailers;
    bool operator==(const request &) const = default;
};

struct result {
    std::vector<request> requests;
    std::string error;
    std::string replies; // what the connection sent, in order
    bool operator==(const result &) const = default;
};

result *current = nullptr;

bool capture(refPtr<httpServer_RequestEntry> e) {
    request r;
    r.method = e->method;
    r.uri = e->uri;
    r.path = e->path;
    r.version = e->httpVersion;
    r.body = e->body;
    for (const auto &q : e->query)
        r.query.emplace_back(q.name.toStdString(), q.value.toStdString());
    r.headers = e->headers;
    r.trailers = e->trailers;
    current->requests.push_back(r);
    e->response = "HTTP/1.1 204 No Content\r\n\r\n";
    return true;
}

int unread(int fd) {
    int n = 0;
    return ::ioctl(fd, FIONREAD, &n) == 0 ? n : 0;
}

void drain(int fd, std::string &into) {
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0)
        into.append(buf, static_cast<std::size_t>(n));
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

result readRequests(const std::string &input, std::size_t piece) {
    int pair[2];
    fuzzKit::require(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) == 0,
                     "no pair");
    result r;
    current = &r;
    {
        httpServer_SocketListener listener(socketOps::endpoint("127.0.0.1", 0), {}, {});
        listener.limits.idleLimitMs = 0; // no clock: the outcome may depend on the bytes only
        listener.limits.requestLimitMs = 0;
        listener.actions.setDefaultCallbackAction(&capture, 0);
        connection_t c(&httpServer_Connection::startState, pair[0], listener); // closes pair[0]
        bool done = false;
        for (std::size_t at = 0; at < input.size() && !done; at += piece) {
            const std::string bytes = input.substr(at, piece);
            std::size_t sent = 0;
            while (sent < bytes.size() && !done) {
                const ssize_t n = ::send(pair[1], bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
                if (n > 0)
                    sent += static_cast<std::size_t>(n);
                // Until the connection has taken in what it was given.
                for (int i = 0; i < 100000 && !done; ++i) {
                    const trigger t = slice(c);
                    done = t.done;
                    drain(pair[1], r.replies);
                    if (c.connectionSocket != pair[0] || unread(pair[0]) == 0)
                        break;
                }
            }
        }
        ::shutdown(pair[1], SHUT_WR);
        // Every request held is answered, then the end of the stream ends the connection.
        for (int i = 0; i < 1000000 && !done; ++i) {
            done = slice(c).done;
            drain(pair[1], r.replies);
        }
        fuzzKit::require(done, "the end of the stream did not end the connection");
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
    const std::string input(reinterpret_cast<const char *>(data + 1), size - 1);

    const result whole = readRequests(input, input.size() ? input.size() : 1);
    const result split = readRequests(input, piece);
    fuzzKit::require(whole == split, "the same input cut differently gave another outcome");
    // Only a reply that closes ends a connection without a failure: one to a request (HTTP/1.0, Connection:
    // close), or the refusal of a version the library does not speak, which no action sees.
    const std::string refusedVersion = httpServer_versionNotSupportedReply();
    const bool versionRefused = whole.replies.size() >= refusedVersion.size() &&
                                whole.replies.compare(whole.replies.size() - refusedVersion.size(),
                                                      refusedVersion.size(), refusedVersion) == 0;
    fuzzKit::require(!whole.error.empty() || !whole.requests.empty() || versionRefused,
                     "a connection ended without a reason");

    std::size_t at = 0;
    for (const request &r : whole.requests) {
        strictHttp::message m;
        fuzzKit::require(strictHttp::readRequest(input, at, m) == strictHttp::outcome::complete,
                         "a request answered that the strict reader does not find whole");
        fuzzKit::require(r.body == m.body, "a body other than the strict reader's");
        fuzzKit::require(r.headers == m.fields, "header fields other than the strict reader's");
        fuzzKit::require(r.version == m.version, "a version other than the strict reader's");
        for (const auto &[name, value] : r.trailers) {
            const auto strict = m.trailers.find(name);
            fuzzKit::require(strict != m.trailers.end() && strict->second == value,
                             "a trailer field other than the strict reader's");
        }
        fuzzKit::require(r.body.size() <= 64 * 1024, "a body beyond the limit");
    }
    return 0;
}
