// The framed source as an encoder speaks it: the sniffer takes the cipher request and hands it to
// protocol_mrdx2Source, whose packet reader then takes the enciphered login, the configuration messages and
// the standby that creates the stream. Every run must end with the stream gone again.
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
    // Small rings keep a run cheap; stream 2 has its own password and path.
    fuzzKit::loadConfig("password=fuzzsource\nbufferhardlimit=65536\nmrdx2sourcedebug=1\nmicroserverdebug=1\n"
                        "streamdatadebug=1\nstreamid_2=2\nstreampath_2=/two\nstreampassword_2=second\n");
    // The executable's own factories; the one this port uses is wrapped so that the driver runs its handler.
    installProtocolHandOvers();
    using capture = fuzzKit::capturing<handOverHooks::mrdx2SourceFactory>;
    capture::real = handOverHooks::getMrdx2SourceFactory();
    handOverHooks::setMrdx2SourceFactory(&capture::hook);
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
        auto *sniffer = new microConnection(pair.takeNear(), "encoder.example.org", "127.0.0.1", 40000, 8000,
                                            microServer::ALLOW_V2_SOURCES);
        fuzzKit::runConnection(sniffer, pair, std::string_view(reinterpret_cast<const char *>(data), size));
    }
    fuzzKit::require(streamData::totalStreams() == 0, "a stream outlived its framed source");
    return 0;
}
