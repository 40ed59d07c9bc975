// The HTTP-style request head as a peer sends it: the bytes pass the connection sniffer, which hands the
// request line to protocol_HTTPStyle; header lines, a POST body and the routing of the request follow on the
// same socket.
#include "fuzzKit/fuzzKit.h"

#include "config/config.h"
#include "listeners/protocolHandOvers.h"
#include "service/handOverHooks.h"
#include "service/microConnection.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace {

constexpr std::size_t maxInput = 72 * 1024; // a whole head plus the largest body

bool setUp() {
    // Debug lines on, so the masking of what they show runs too; two streams with paths to look up.
    fuzzKit::loadConfig("password=fuzzsource\nadminpassword=fuzzadmin\nhttpstyledebug=1\nmicroserverdebug=1\n"
                        "streamid_1=1\nstreampath_1=/live\nstreamid_2=2\nstreampath_2=/radio/two\n");
    // The executable's own factories; the one this port uses is wrapped so that the driver runs its handler.
    installProtocolHandOvers();
    using capture = fuzzKit::capturing<handOverHooks::HTTPStyleFactory>;
    capture::real = handOverHooks::getHTTPStyleFactory();
    handOverHooks::setHTTPStyleFactory(&capture::hook);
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
