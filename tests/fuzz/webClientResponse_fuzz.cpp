// The web client's reply reader as a server sends it: the input answers one queued request on a loopback
// connection (and again on every connection a redirect opens to the same port) until the request is answered
// or fails into its retry wait. Connects anywhere else are refused here, so a redirect never leaves the
// process's own listener.
#include "fuzzKit/fuzzKit.h"

#include "config/config.h"
#include "directory/webClient.h"
#include "service/serverInfo.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace {

constexpr std::size_t maxInput = 256 * 1024;
constexpr std::size_t bodyLimit = 4096; // small, so the body bounds are reached

int listener = -1;
int listenerPort = 0;

class fuzzClient : public webClient {
public:
    fuzzClient() : webClient("[FUZZ] ", bodyLimit) {}
    uniString::utf8 name() const override { return "fuzzClient"; }
    bool answered = false;

protected:
    void gotResponse(const request &r, const response &resp) override {
        webClient::gotResponse(r, resp); // the debug text of the reply, masked
        fuzzKit::require(resp.code == 200, "a reply other than 200 reached gotResponse");
        fuzzKit::require(resp.body.size() <= bodyLimit, "a reply body beyond the limit reached gotResponse");
        answered = true;
    }
};

bool setUp() {
    // One attempt per input; debug lines on, so the masking of what they show runs too.
    fuzzKit::loadConfig("webclientdebug=1\nypmaxretries=1\n");
    initServerIdent();
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    fuzzKit::require(listener >= 0 && ::bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0 &&
                         ::listen(listener, 16) == 0 &&
                         ::getsockname(listener, reinterpret_cast<sockaddr *>(&a), &len) == 0,
                     "no loopback listener");
    listenerPort = ntohs(a.sin_port);
    return true;
}

struct peer {
    int fd;
    std::size_t sent = 0;
    bool shut = false;
};

} // namespace

// Only the target's own listener can be reached.
extern "C" int connect(int fd, const struct sockaddr *address, socklen_t length) {
    using real_t = int (*)(int, const struct sockaddr *, socklen_t);
    static const real_t real = reinterpret_cast<real_t>(::dlsym(RTLD_NEXT, "connect"));
    const auto *in = reinterpret_cast<const sockaddr_in *>(address);
    if (length < sizeof(sockaddr_in) || in->sin_family != AF_INET ||
        in->sin_addr.s_addr != htonl(INADDR_LOOPBACK) || ntohs(in->sin_port) != listenerPort) {
        errno = ECONNREFUSED;
        return -1;
    }
    return real(fd, address, length);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    static const bool ready = setUp();
    (void)ready;
    if (size > maxInput)
        return 0;
    auto client = std::make_unique<fuzzClient>();
    webClient::request r;
    r.host = "127.0.0.1";
    r.port = listenerPort;
    r.path = "/";
    r.keepAlive = true;
    client->queueRequest(r);

    std::vector<peer> peers;
    for (int pass = 0; pass < 100000; ++pass) {
        const runnable::timeSliceResult res = client->timeSlice();
        if (res.done || (client->answered && client->queueSize() == 0))
            break;
        const bool onlyWakeUp =
            res.readSockets.empty() ||
            (res.readSockets.size() == 1 && *res.readSockets.begin() == client->wakeUpSocket());
        if (onlyWakeUp && res.writeSockets.empty() && res.timeoutSeconds > 0)
            break; // failed: the retry wait
        for (int fd; (fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;)
            peers.push_back({fd});
        std::vector<pollfd> fds{{listener, POLLIN, 0}};
        for (peer &p : peers) {
            char discard[4096];
            while (::recv(p.fd, discard, sizeof discard, 0) > 0) {
            }
            while (p.sent < size) {
                const ssize_t n = ::send(p.fd, data + p.sent, size - p.sent, MSG_NOSIGNAL);
                if (n <= 0)
                    break;
                p.sent += static_cast<std::size_t>(n);
            }
            if (p.sent == size && !p.shut) {
                ::shutdown(p.fd, SHUT_WR); // every read of the client ends in data or end-of-file
                p.shut = true;
            }
            fds.push_back({p.fd, static_cast<short>(p.sent < size ? POLLOUT : 0), 0});
        }
        if (res.runAgainNow)
            continue;
        for (int fd : res.readSockets)
            fds.push_back({fd, POLLIN, 0});
        for (int fd : res.writeSockets)
            fds.push_back({fd, POLLOUT, 0});
        ::poll(fds.data(), fds.size(), 1000);
    }
    client.reset();
    for (peer &p : peers)
        ::close(p.fd);
    return 0;
}
