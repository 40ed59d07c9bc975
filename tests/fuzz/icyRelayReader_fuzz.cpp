// The ICY relay reader over what an upstream answers: the input is one byte choosing the role (odd: a backup
// that expects 128 kbit/s audio/mpeg), the response header lines ("name: value", one per line), a 0x1E, then
// the stream bytes, after which the upstream closes. The reader runs until it ends; its failure state and the
// connector it starts run at once (no reconnect wait; no worker takes the connector). The ring may hold no
// more than the bytes sent, and no stream may outlive the reader.
#include "fuzzKit/fuzzKit.h"

#include "config/config.h"
#include "foundation/stringUtil.h"
#include "relays/protocol_relay_quorvane.h"
#include "service/runState.h"
#include "streams/streamData.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

using uniString::utf8;

namespace {

constexpr std::size_t maxInput = 64 * 1024;

bool setUp() {
    fuzzKit::loadConfig(
        "bufferhardlimit=65536\nrelayquorvanedebug=1\nstreamdatadebug=1\nrelayreconnecttime=0\nstreamid_1=1\n"
        "streamrelayurl_1=http://upstream.example.org:8000/live\nstreampath_1=/relay\n");
    // As at shutdown, a backup source's stream goes with its last reference instead of waiting for
    // listeners, so that no run leaves one behind.
    setRunState(1);
    return true;
}

protocol_relay_quorvane::headers_t headerLines(const std::string &text) {
    protocol_relay_quorvane::headers_t headers;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos || colon == 0)
            continue;
        const utf8 name = stringUtil::stripChar(utf8(line.substr(0, colon)), stringUtil::myspace, true, true);
        headers[stringUtil::toLower(name)] =
            stringUtil::stripChar(utf8(line.substr(colon + 1)), stringUtil::myspace, true, true);
    }
    return headers;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    static const bool ready = setUp();
    (void)ready;
    if (size < 1 || size > maxInput)
        return 0;
    const bool isBackup = (data[0] & 1) != 0;
    const std::vector<std::string> parts = fuzzKit::fields(data + 1, size - 1, 2);
    const std::string head = parts.empty() ? std::string() : parts[0];
    const std::string stream = parts.size() > 1 ? parts[1] : std::string();

    const auto records = globalConfig().getStreamConfigs(true);
    {
        fuzzKit::peerPair pair;
        auto *reader = new protocol_relay_quorvane(
            pair.takeNear(), records.at(1), "upstream.example.org", "127.0.0.1", 8000, "/live",
            headerLines(head), isBackup ? 128000 : 0, isBackup ? "audio/mpeg" : "", isBackup);
        // Everything the upstream sends is in the socket before the reader runs, then its end.
        std::size_t sent = 0;
        while (sent < stream.size()) {
            const ssize_t n = ::send(pair.far(), stream.data() + sent, stream.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                break;
            sent += static_cast<std::size_t>(n);
        }
        ::shutdown(pair.far(), SHUT_WR);

        // Every wait is over at once: the bytes and the close are there, and the reconnect time may pass.
        bool done = false;
        for (int slices = 0; !done && slices < 100000; ++slices) {
            done = reader->timeSlice().done;
            if (streamData *s = streamData::accessStream(1)) {
                fuzzKit::require(s->getV1Total() <= stream.size(),
                                 "the ring holds more than the upstream sent");
                streamData::releaseStream("[fuzz] ", s);
            }
        }
        fuzzKit::require(done, "the reader never ended after its upstream closed");
        delete reader;
    }
    fuzzKit::require(streamData::totalStreams() == 0, "a stream outlived its relay reader");
    return 0;
}
