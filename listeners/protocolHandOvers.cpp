// The factories behind the sniffer's hand-over hooks: each builds its handler on the socket it is given and
// returns it unscheduled.
#include "listeners/protocolHandOvers.h"

#include "listeners/protocol_HTTPStyle.h"
#include "service/handOverHooks.h"
#include "sources/protocol_mrdx2Source.h"
#include "sources/protocol_quorvaneSource.h"

namespace {

// The handler comes back as a raw pointer and nothing here keeps a copy, so the caller must
// schedule or delete it.
runnable *makeMrdx2Source(socketOps::tSOCKET socket, const uniString::utf8 &hostName,
                          const uniString::utf8 &address, int peerPort, const unsigned char *bytes,
                          std::size_t count, time_t firstByte) {
    // The first-byte time keeps its meaning and only changes type, from time_t to the long passed
    // on here.
    return new protocol_mrdx2Source(socket, hostName, address, peerPort, bytes, count,
                                    static_cast<long>(firstByte));
}

// The password is handed on as received; no check of it happens at this step.
runnable *makeQuorvaneSource(socketOps::tSOCKET socket, const uniString::utf8 &hostName,
                             const uniString::utf8 &address, int peerPort, int localPort,
                             const uniString::utf8 &password) {
    return new protocol_quorvaneSource(socket, hostName, address, peerPort, localPort, password);
}

runnable *makeHTTPStyle(socketOps::tSOCKET socket, const uniString::utf8 &hostName,
                        const uniString::utf8 &address, int peerPort, const std::string &requestLine,
                        microServer::allowConnect_t flags, bool isPost, time_t headStarted) {
    // A positive headStarted keeps the head's time limit running from the request's first byte:
    // with a limit of 30 seconds, a first byte at 100 and a hand-over at 103, time is up at 130,
    // not 133. Zero starts the clock at construction.
    return new protocol_HTTPStyle(socket, hostName, address, peerPort, requestLine, flags, isPost,
                                  headStarted);
}

} // namespace

// Only function addresses are stored, which stay valid for the whole run; no handler exists until
// a hook is called.
void installProtocolHandOvers() {
    handOverHooks::setMrdx2SourceFactory(&makeMrdx2Source);
    handOverHooks::setQuorvaneSourceFactory(&makeQuorvaneSource);
    handOverHooks::setHTTPStyleFactory(&makeHTTPStyle);
}
