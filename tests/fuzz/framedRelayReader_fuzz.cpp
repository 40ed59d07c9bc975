// The framed relay reader as an upstream feeds it: a response head (as the connector parsed it) and then
// framed bytes in any shape, for a relay or a backup reader. The input is the role ("backup" for a backup
// reader standing in for a 128 kbit/s audio/mpeg source, anything else a relay reader), a 0x1E, the head's
// header lines, a 0x1E, then what the upstream sends. Every run must end with the stream gone again.
#include "fuzzKit/fuzzKit.h"

#include "relays/protocol_relay_mrdx.h"
#include "relays/relayResponseHead.h"
#include "streams/streamData.h"

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

using uniString::utf8;

namespace {

constexpr std::size_t maxInput = 64 * 1024;

bool setUp() {
    // Small rings keep a run cheap; failures run the next step at once.
    fuzzKit::loadConfig("streamid_1=1\nstreamrelayurl_1=http://upstream.example.org:8000/\n"
                        "relayreconnecttime=0\nbufferhardlimit=65536\nrelaymrdxdebug=1\nrelaydebug=1\n");
    return true;
}

config::streamConfig streamRecord() {
    const auto all = globalConfig().getStreamConfigs(true);
    return all.at(1);
}

// The header lines as the connector keeps them; a line it would refuse is left out.
relayResponseHead::headers_t headLines(const std::string &text) {
    relayResponseHead::headers_t headers;
    utf8 status = "HTTP/1.1 200 OK", lastName;
    const utf8 prefix = "[RELAY upstream.example.org:8000 sid=1] ";
    std::size_t from = 0;
    while (from < text.size()) {
        std::size_t lf = text.find('\n', from);
        if (lf == std::string::npos)
            lf = text.size();
        const std::string line = text.substr(from, lf - from) + "\n";
        from = lf + 1;
        try {
            relayResponseHead::takeLine(utf8(line), status, headers, lastName, 16384, prefix);
        } catch (const std::runtime_error &) {
        }
    }
    return headers;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    static const bool ready = setUp();
    (void)ready;
    if (size > maxInput)
        return 0;
    const std::vector<std::string> parts = fuzzKit::fields(data, size, 3);
    const bool backup = parts[0] == "backup";
    {
        fuzzKit::peerPair pair;
        runnable *reader = protocol_relay_mrdx::make(pair.takeNear(), streamRecord(), "upstream.example.org",
                                                     "127.0.0.1", 8000, "", headLines(parts[1]),
                                                     backup ? 128000 : 0, backup ? "audio/mpeg" : "", backup);
        fuzzKit::runConnection(reader, pair, std::string_view(parts[2]));
    }
    fuzzKit::require(streamData::totalStreams() == 0, "a stream outlived its framed relay reader");
    return 0;
}
