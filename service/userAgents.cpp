// User-agent tests and the trusted-peer cache. The cache has its own mutex, taken last and never held across
// the name look-up or a configuration read; only the main thread starts a look-up, and the resolver's pool
// stores its answer.
#include "service/userAgents.h"

#include "config/config.h"
#include "foundation/ktqMutex.h"
#include "foundation/monotonicClock.h"
#include "foundation/nameResolver.h"

#include <arpa/inet.h>

#include <ctime>

namespace {

// How long a resolved directory address is trusted before the main loop looks it up again, and how long a
// failed look-up is remembered.
constexpr time_t resolvedLifetime = 3600;
constexpr time_t failedLifetime = 60;

struct peerCache {
    KTQ_namespace::mutex lock; // guards the fields below
    std::string host;
    std::string address; // empty when the look-up failed or there is no directory host
    time_t resolvedAt = 0;
    bool valid = false;
    unsigned long lookups = 0; // look-ups started; an answer stores only while it is the latest
    bool inFlight = false;     // the latest look-up has not answered yet
    std::string asked;         // the host it asked for
    trustedPeerResolver_t resolver = nullptr; // a test's own; null: the resolver's pool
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

void store(peerCache &c, const std::string &host, const std::string &address) {
    c.host = host;
    c.address = address;
    c.resolvedAt = monotonicClock::seconds();
    c.valid = true;
    c.inFlight = false;
}

// The look-up runs outside the lock, on the resolver's pool: readers keep what was stored until it answers
// (nothing, when the host changed).
void resolveAndStore(const std::string &host) {
    peerCache &c = cache();
    trustedPeerResolver_t resolve = nullptr;
    unsigned long lookup = 0;
    {
        KTQ_namespace::mutexLocker guard(c.lock);
        resolve = c.resolver;
        // An answer that comes later leaves the old host's address untrusted meanwhile; one given at once
        // replaces it in one step.
        if (c.host != host && !resolve)
            c.valid = false;
        lookup = ++c.lookups;
        c.inFlight = !host.empty() && !resolve;
        c.asked = host;
        if (host.empty()) {
            store(c, host, std::string());
            return;
        }
    }
    if (resolve) {
        const std::string address = resolve(host);
        KTQ_namespace::mutexLocker guard(c.lock);
        store(c, host, address);
        return;
    }
    nameResolver::forward(host, 0, [host, lookup](const nameResolver::answer &a) {
        peerCache &c = cache();
        KTQ_namespace::mutexLocker guard(c.lock);
        if (c.lookups == lookup)
            store(c, host, a.text);
    });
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
        if (c.inFlight && c.asked == host)
            return; // the answer is on its way
    }
    resolveAndStore(host);
}

trustedPeerResolver_t setTrustedPeerResolver(trustedPeerResolver_t resolver) {
    peerCache &c = cache();
    KTQ_namespace::mutexLocker guard(c.lock);
    const trustedPeerResolver_t previous = c.resolver;
    c.resolver = resolver;
    c.valid = false; // the next refresh asks the new resolver
    return previous;
}
