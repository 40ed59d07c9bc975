// The HTTP-style request head as a peer sends it: the bytes pass the connection sniffer, which hands the
// request line to protocol_HTTPStyle; header lines, a POST body and the routing of the request follow on the
// same socket.
#include "fuzzKit/fuzzKit.h"

#include "config/config.h"
#include "listeners/protocol_HTTPStyle.h"
#include "service/handOverHooks.h"
#include "service/microConnection.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace {

constexpr std::size_t maxInput = 72 * 1024; // a whole head plus the largest body

runnable *makeHTTPStyle(socketOps::tSOCKET socket, const uniString::utf8 &hostName,
                        const uniString::utf8 &address, int peerPort, const std::string &requestLine,
                        microServer::allowConnect_t flags, bool isPost) {
    fuzzKit::handOver(
        new protocol_HTTPStyle(socket, hostName, address, peerPort, requestLine, flags, isPost));
    return nullptr;
}

bool setUp() {
    // Debug lines on, so the masking of what they show runs too; two streams with paths to look up.
    fuzzKit::loadConfig("password=fuzzsource\nadminpassword=fuzzadmin\nhttpstyledebug=1\nmicroserverdebug=1\n"
                        "streamid_1=1\nstreampath_1=/live\nstreamid_2=2\nstreampath_2=/radio/two\n");
    handOverHooks::setHTTPStyleFactory(&makeHTTPStyle);
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    static const bool ready = setUp();
    (void)ready;
    if (size > maxInput)
        return 0;
    fuzzKit::peerPair pair;
    auto *sniffer = new microConnection(pair.takeNear(), "client.example.org", "127.0.0.1", 40000, 8000,
                                        microServer::ALLOW_PAGES);
    fuzzKit::runConnection(sniffer, pair, std::string_view(reinterpret_cast<const char *>(data), size));
    return 0;
}
