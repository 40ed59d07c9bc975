// The ICY source login as an encoder sends it: the sniffer takes the password line and hands it to
// protocol_quorvaneSource, which replies, reads the icy- header section and, once accepted, takes the rest
// as audio into the stream. Every run must end with the stream gone again.
#include "fuzzKit/fuzzKit.h"

#include "config/config.h"
#include "listeners/protocolHandOvers.h"
#include "service/handOverHooks.h"
#include "service/microConnection.h"
#include "streams/streamData.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace {

constexpr std::size_t maxInput = 64 * 1024;

bool setUp() {
    // Small rings keep a run cheap; the title and URL formats put header values through their templates.
    fuzzKit::loadConfig("password=fuzzsource\nbufferhardlimit=65536\nquorvanesourcedebug=1\n"
                        "microserverdebug=1\nstreamdatadebug=1\ntitleformat=Fuzz: %s\nurlformat=%s/fuzz\n"
                        "streamid_1=1\nstreampath_1=/live\n");
    // The executable's own factories; the one this port uses is wrapped so that the driver runs its handler.
    installProtocolHandOvers();
    using capture = fuzzKit::capturing<handOverHooks::quorvaneSourceFactory>;
    capture::real = handOverHooks::getQuorvaneSourceFactory();
    handOverHooks::setQuorvaneSourceFactory(&capture::hook);
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    static const bool ready = setUp();
    (void)ready;
    if (size > maxInput)
        return 0;
    {
        fuzzKit::peerPair pair;
        auto *sniffer = new microConnection(pair.takeNear(), "encoder.example.org", "127.0.0.1", 40000, 8001,
                                            microServer::ALLOW_V1_SOURCES);
        fuzzKit::runConnection(sniffer, pair, std::string_view(reinterpret_cast<const char *>(data), size));
    }
    fuzzKit::require(streamData::totalStreams() == 0, "a stream outlived its ICY source");
    return 0;
}
