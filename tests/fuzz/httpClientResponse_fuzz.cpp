// The HTTP library's client reply reader: one queued request on a connection whose socket is one end of a
// local pair, the input after byte 0 played as the server's reply and then the end of the stream. Byte 0
// says how the reply is cut (its low 7 bits: the piece size, 0 meaning 1; its high bit: a HEAD request).
// The reply is read twice, whole and in those pieces: both must give the same fields or the same failure,
// and a failure must be one of the reader's own texts. A reply taken must be one the strict reference
// reader finds whole, with the same status and body, and trailers it found too.
#include "fuzzKit/fuzzKit.h"
#include "fuzzKit/strictHttp.h"

#include "foundation/stringUtil.h"
#include "httplib/httpClient_Connection.h"
#include "httplib/refCountedTimeSlicer.h"

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

namespace {

typedef refCountedTimeSlicer<httpClient_Connection, trigger> connection_t;

struct result {
    bool answered = false;
    std::string error;
    int status = 0;
    std::string version, reason, body;
    std::map<std::string, std::string> headers, trailers;
    bool operator==(const result &) const = default;
};

void onResponse(refPtr<httpClient_Request>, refPtr<httpClient_RequestResponseEntry> r, void *user) {
    result &out = *static_cast<result *>(user);
    out.answered = true;
    out.status = r->statusCode;
    out.version = r->httpVersion;
    out.reason = r->text;
    out.body = r->body;
    out.headers = r->headers;
    out.trailers = r->trailers;
}

void onError(refPtr<httpClient_Request>, const std::string &text, void *user) {
    result &out = *static_cast<result *>(user);
    out.answered = true;
    out.error = text;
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

// Slices like a runner until the connection has taken in what it was given, or has answered.
void sliceUntilTaken(connection_t &c, int near, int far, const result &r) {
    for (int i = 0; i < 100000 && !r.answered; ++i) {
        const trigger t = c.dispatch(httpClient_Connection::RUN_MESSAGE);
        drain(far); // the request text
        if (!t.runAgain && (c.clientSocket != near || unread(near) == 0))
            return;
    }
    fuzzKit::require(r.answered, "the connection kept asking to run on the bytes it had");
}

result readReply(const std::string &reply, std::size_t piece, bool head) {
    int pair[2];
    fuzzKit::require(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) == 0, "no pair");
    result r;
    {
        httpClient_Connection::target t{"server1", socketOps::endpoint("127.0.0.1", 80)};
        connection_t c(&httpClient_Connection::startState, t);
        c.closeSocket();
        c.clientSocket = pair[0]; // the connection closes it
        c.connected = true;
        c.idleLimitMs = 0;
        refPtr<httpClient_Request> request = c.createRequest(head ? "HEAD" : "GET", "/x");
        request->timeoutMs = 0; // no clock: the outcome may depend on the bytes only
        c.queueRequest(request, &onResponse, &onError, nullptr, &r);
        // Until the request is out and the status line is awaited.
        for (int i = 0; i < 100 && c.currentState != &httpClient_Connection::readStatusLineState; ++i) {
            c.dispatch(httpClient_Connection::RUN_MESSAGE);
            drain(pair[1]);
        }
        fuzzKit::require(c.currentState == &httpClient_Connection::readStatusLineState, "the request never went out");
        for (std::size_t at = 0; at < reply.size() && !r.answered; at += piece) {
            const std::string bytes = reply.substr(at, piece);
            std::size_t sent = 0;
            while (sent < bytes.size() && !r.answered) {
                const ssize_t n = ::send(pair[1], bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
                if (n > 0)
                    sent += static_cast<std::size_t>(n);
                sliceUntilTaken(c, pair[0], pair[1], r);
            }
        }
        ::shutdown(pair[1], SHUT_WR);
        for (int i = 0; i < 1000 && !r.answered; ++i) {
            c.dispatch(httpClient_Connection::RUN_MESSAGE);
            drain(pair[1]);
        }
        fuzzKit::require(r.answered, "a reply followed by the end of the stream got no outcome");
    }
    ::close(pair[1]);
    return r;
}

bool listedFailure(const std::string &text) {
    if (text == "Badly formed server response" || text == "Premature end of stream" || text == "Response too large")
        return true;
    const std::string prefix = "Unsupported transfer encoding (";
    return text.compare(0, prefix.size(), prefix) == 0 && text.back() == ')';
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    if (size < 1 || size > 200 * 1024)
        return 0;
    const std::size_t piece = (data[0] & 0x7F) ? (data[0] & 0x7F) : 1;
    const bool head = (data[0] & 0x80) != 0;
    const std::string reply(reinterpret_cast<const char *>(data + 1), size - 1);

    const result whole = readReply(reply, reply.size() ? reply.size() : 1, head);
    const result split = readReply(reply, piece, head);
    fuzzKit::require(whole == split, "the same reply cut differently gave another outcome");
    if (!whole.error.empty())
        fuzzKit::require(listedFailure(whole.error), "a failure text that is not the reader's own");
    else
        fuzzKit::require(whole.body.size() <= httpClient_Connection::maxBodyBytes, "a body beyond the limit");
    if (whole.error.empty()) {
        std::size_t at = 0;
        strictHttp::message m;
        fuzzKit::require(strictHttp::readReply(reply, at, head, m) == strictHttp::outcome::complete,
                         "a reply taken that the strict reader does not find whole");
        fuzzKit::require(whole.status == m.status, "a status other than the strict reader's");
        fuzzKit::require(whole.body == m.body, "a body other than the strict reader's");
        for (const auto &t : whole.trailers)
            fuzzKit::require(m.trailers.count(stringUtil::toLower(t.first)) != 0,
                             "a trailer field the strict reader did not find");
    }
    return 0;
}
