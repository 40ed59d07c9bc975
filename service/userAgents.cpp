// User-agent tests and the trusted-peer cache. The cache has its own mutex, taken last and never held across
// the name look-up or a configuration read; only the main thread fills it.
#include "service/userAgents.h"

#include "config/config.h"
#include "foundation/ktqMutex.h"
#include "foundation/monotonicClock.h"
#include "foundation/socketOps.h"

#include <arpa/inet.h>

#include <ctime>

namespace {

// How long a resolved directory address is trusted before the main loop looks it up again, and how long a
// failed look-up is remembered.
constexpr time_t resolvedLifetime = 3600;
constexpr time_t failedLifetime = 60;

std::string systemResolver(const std::string &host) { return socketOps::hostNameToAddress(host, 0); }

struct peerCache {
    KTQ_namespace::mutex lock; // guards the fields below
    std::string host;
    std::string address; // empty when the look-up failed or there is no directory host
    time_t resolvedAt = 0;
    bool valid = false;
    trustedPeerResolver_t resolver = &systemResolver;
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

// The look-up runs outside the lock: readers only ever wait for the store.
void resolveAndStore(const std::string &host) {
    trustedPeerResolver_t resolve = nullptr;
    {
        KTQ_namespace::mutexLocker guard(cache().lock);
        resolve = cache().resolver;
    }
    const std::string address = host.empty() ? std::string() : resolve(host);
    peerCache &c = cache();
    KTQ_namespace::mutexLocker guard(c.lock);
    c.host = host;
    c.address = address;
    c.resolvedAt = monotonicClock::seconds();
    c.valid = true;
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

bool isBrowserUserAgent(const uniString::utf8 &userAgent) {
    return userAgent.find("mozilla") != uniString::utf8::npos ||
           userAgent.find("opera") != uniString::utf8::npos;
}

bool isTrustedServicePeer(const std::string &peerAddress) {
    if (isLoopback(peerAddress))
        return true;
    if (peerAddress.empty())
        return false;
    peerCache &c = cache();
    KTQ_namespace::mutexLocker guard(c.lock);
    return c.valid && !c.address.empty() && c.address == peerAddress;
}

bool isExemptOfficialClient(const uniString::utf8 &userAgent, const std::string &peerAddress) {
    return isOfficialUserAgent(userAgent) && isTrustedServicePeer(peerAddress);
}

void refreshTrustedServicePeer() { resolveAndStore(globalConfig().ypAddr().toStdString()); }

void refreshTrustedServicePeerIfDue() {
    const std::string host = globalConfig().ypAddr().toStdString();
    {
        peerCache &c = cache();
        KTQ_namespace::mutexLocker guard(c.lock);
        const time_t now = monotonicClock::seconds();
        const time_t lifetime = c.address.empty() ? failedLifetime : resolvedLifetime;
        if (c.valid && c.host == host && now >= c.resolvedAt && now - c.resolvedAt < lifetime)
            return;
    }
    resolveAndStore(host);
}

trustedPeerResolver_t setTrustedPeerResolver(trustedPeerResolver_t resolver) {
    peerCache &c = cache();
    KTQ_namespace::mutexLocker guard(c.lock);
    const trustedPeerResolver_t previous = c.resolver;
    c.resolver = resolver ? resolver : &systemResolver;
    c.valid = false; // the next refresh asks the new resolver
    return previous;
}
