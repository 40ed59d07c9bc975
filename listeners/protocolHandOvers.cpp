// The factories behind the sniffer's hand-over hooks: each builds its handler on the socket it is given and
// returns it unscheduled. The framed source is not served yet, so its hook stays empty.
#include "listeners/protocolHandOvers.h"

#include "listeners/protocol_HTTPStyle.h"
#include "service/handOverHooks.h"
#include "sources/protocol_quorvaneSource.h"

namespace {

runnable *makeQuorvaneSource(socketOps::tSOCKET socket, const uniString::utf8 &hostName,
                             const uniString::utf8 &address, int peerPort, int localPort,
                             const uniString::utf8 &password) {
    return new protocol_quorvaneSource(socket, hostName, address, peerPort, localPort, password);
}

runnable *makeHTTPStyle(socketOps::tSOCKET socket, const uniString::utf8 &hostName,
                        const uniString::utf8 &address, int peerPort, const std::string &requestLine,
                        microServer::allowConnect_t flags, bool isPost) {
    return new protocol_HTTPStyle(socket, hostName, address, peerPort, requestLine, flags, isPost);
}

} // namespace

void installProtocolHandOvers() {
    handOverHooks::setQuorvaneSourceFactory(&makeQuorvaneSource);
    handOverHooks::setHTTPStyleFactory(&makeHTTPStyle);
}
