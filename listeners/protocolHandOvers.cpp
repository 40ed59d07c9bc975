// The factories behind the sniffer's hand-over hooks: each builds its handler on the socket it is given and
// returns it unscheduled. Protocols not served yet keep an empty hook.
#include "listeners/protocolHandOvers.h"

#include "listeners/protocol_HTTPStyle.h"
#include "service/handOverHooks.h"

namespace {

runnable *makeHTTPStyle(socketOps::tSOCKET socket, const uniString::utf8 &hostName,
                        const uniString::utf8 &address, int peerPort, const std::string &requestLine,
                        microServer::allowConnect_t flags, bool isPost) {
    return new protocol_HTTPStyle(socket, hostName, address, peerPort, requestLine, flags, isPost);
}

} // namespace

void installProtocolHandOvers() {
    handOverHooks::setHTTPStyleFactory(&makeHTTPStyle);
}
