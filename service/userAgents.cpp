// User-agent tests and the trusted-peer cache. The cache has its own mutex, taken last and never held across
// the name look-up or a configuration read.
#include "service/userAgents.h"

#include "config/config.h"
#include "foundation/ktqMutex.h"
#include "foundation/socketOps.h"

#include <arpa/inet.h>

#include <ctime>

namespace {

// How long a resolved directory address is trusted before it is looked up again, and how long a failed
// look-up is remembered (so an unreachable resolver does not stall a worker on every request).
constexpr time_t resolvedLifetime = 3600;
constexpr time_t failedLifetime = 60;

struct peerCache {
    KTQ_namespace::mutex lock; // guards the fields below
    std::string host;
    std::string address; // empty when the look-up failed
    time_t resolvedAt = 0;
    bool valid = false;
};

peerCache &cache() {
    static peerCache c;
    return c;
}

bool isLoopback(const std::string &address) {
    in_addr a{};
    if (::inet_pton(AF_INET, address.c_str(), &a) != 1)
        return false;
    return (ntohl(a.s_addr) >> 24) == 127;
}

std::string resolveAndStore(const std::string &host) {
    std::string address = host.empty() ? std::string() : socketOps::hostNameToAddress(host, 0);
    peerCache &c = cache();
    KTQ_namespace::mutexLocker guard(c.lock);
    c.host = host;
    c.address = address;
    c.resolvedAt = ::time(nullptr);
    c.valid = true;
    return address;
}

std::string directoryAddress() {
    const std::string host = globalConfig().ypAddr().toStdString();
    {
        peerCache &c = cache();
        KTQ_namespace::mutexLocker guard(c.lock);
        const time_t now = ::time(nullptr);
        const time_t lifetime = c.address.empty() ? failedLifetime : resolvedLifetime;
        if (c.valid && c.host == host && now >= c.resolvedAt && now - c.resolvedAt < lifetime)
            return c.address;
    }
    return resolveAndStore(host);
}

} // namespace

bool isRelayUserAgent(const uniString::utf8 &userAgent) {
    return userAgent.find("quorvane") != uniString::utf8::npos && !(userAgent == "quorvane directory tester");
}

bool isOfficialUserAgent(const uniString::utf8 &userAgent) {
    static const uniString::utf8 senderPrefix("quorvane-to-veld message sender");
    return userAgent == "quorvane metadata puller" || userAgent == "quorvane directory tester" ||
           userAgent.compare(0, senderPrefix.size(), senderPrefix) == 0;
}

bool isTrustedServicePeer(const std::string &peerAddress) {
    if (isLoopback(peerAddress))
        return true;
    if (peerAddress.empty())
        return false;
    const std::string directory = directoryAddress();
    return !directory.empty() && directory == peerAddress;
}

bool isExemptOfficialClient(const uniString::utf8 &userAgent, const std::string &peerAddress) {
    return isOfficialUserAgent(userAgent) && isTrustedServicePeer(peerAddress);
}

void refreshTrustedServicePeer() { resolveAndStore(globalConfig().ypAddr().toStdString()); }
