// The admission filter of the server listeners: dotted IPv4 patterns of four parts, "*" matching any
// part, any other part matching only the same text. Ports are never looked at. listsLock is a leaf lock.
#include "httplib/httpServer_SocketListener.h"

#include "foundation/stringUtil.h"

#include <stdexcept>

namespace {

// Splits addresses at the dots and compares them as text, part by part. The accept path asks
// isWhiteListed and isBlackListed, which scan their list under the lock, while checkAddressLists
// tests only the part count of every entry beforehand.
std::vector<std::string> partsOf(const std::string &address) {
    return stringUtil::tokenizer_if(address, [](char c) { return c == '.'; });
}

} // namespace

bool addressMatches(socketOps::endpoint tested, socketOps::endpoint pattern) {
    const std::vector<std::string> testedParts = partsOf(tested.address);
    if (testedParts.size() != 4)
        throw std::runtime_error("Bad address format being tested against white or black list.");
    const std::vector<std::string> patternParts = partsOf(pattern.address);
    if (patternParts.size() != 4)
        throw std::runtime_error("Bad address format in white or black list.");
    for (std::size_t i = 0; i < 4; ++i)
        if (patternParts[i] != "*" && patternParts[i] != testedParts[i])
            return false;
    return true;
}

void checkAddressPatterns(const httpServer_SocketListener::addressList &list) {
    for (const auto &entry : list)
        if (partsOf(entry.address).size() != 4)
            throw std::runtime_error("Bad address format in white or black list.");
}

namespace {

bool anyMatches(KTQ_namespace::mutex &lock, const httpServer_SocketListener::addressList &list,
                const socketOps::endpoint &peer) {
    KTQ_namespace::mutexLocker l(lock);
    // The first match ends the scan, so later entries are not examined. An empty list matches
    // nobody: an empty white list exempts no peer from the black list, and an empty black list
    // refuses none.
    for (const auto &entry : list)
        if (addressMatches(peer, entry))
            return true;
    return false;
}

} // namespace

bool httpServer_SocketListener::isWhiteListed(const socketOps::endpoint &peer) {
    return anyMatches(listsLock, whiteList, peer);
}

bool httpServer_SocketListener::isBlackListed(const socketOps::endpoint &peer) {
    return anyMatches(listsLock, blackList, peer);
}

void httpServer_SocketListener::checkAddressLists() {
    // checkAddressPatterns takes no lock itself; holding it here across both calls keeps either
    // list from changing between them.
    KTQ_namespace::mutexLocker l(listsLock);
    checkAddressPatterns(whiteList);
    checkAddressPatterns(blackList);
}
