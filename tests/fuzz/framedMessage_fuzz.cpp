// The framed message reader of a new connection: the sniffer's length checks on a framed login's opening,
// the hand-over of exactly one whole message, and the login decipher on its hexadecimal fields. With an odd
// first byte the rest is a payload, framed by the builder and read back through the sniffer whole.
#include "fuzzKit/fuzzKit.h"

#include "config/config.h"
#include "framing/framedMessage.h"
#include "framing/xteaCipher.h"
#include "service/handOverHooks.h"
#include "service/microConnection.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr std::size_t maxInput = 16 * 1024;
constexpr unsigned short loginType = 0x1009;
const unsigned char testKey[] = "0123456789abcdef";

std::vector<unsigned char> handed;
bool wasHanded = false;

runnable *takeFramedSource(socketOps::tSOCKET socket, const uniString::utf8 &, const uniString::utf8 &, int,
                           const unsigned char *bytes, std::size_t count, time_t) {
    socketOps::closeAndInvalidate(socket);
    handed.assign(bytes, bytes + count);
    wasHanded = true;
    return nullptr;
}

bool setUp() {
    fuzzKit::loadConfig("microserverdebug=1\n");
    handOverHooks::setMrdx2SourceFactory(&takeFramedSource);
    return true;
}

// The login's fields are hex text separated by ':'; each is deciphered with the shared key and with a key
// of the peer's own length.
void decipherFields(const unsigned char *payload, std::size_t length) {
    std::size_t from = 0;
    for (std::size_t i = 0; i <= length; ++i) {
        if (i < length && payload[i] != ':')
            continue;
        xteaDecipherHex(payload + from, i - from, testKey, 16);
        xteaDecipherHex(payload + from, i - from, payload, from);
        from = i + 1;
    }
}

void sniff(std::string_view bytes) {
    handed.clear();
    wasHanded = false;
    fuzzKit::peerPair pair;
    auto *sniffer = new microConnection(pair.takeNear(), "encoder.example.org", "127.0.0.1", 40000, 8000,
                                        microServer::ALLOW_V2_SOURCES);
    fuzzKit::runConnection(sniffer, pair, bytes);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    static const bool ready = setUp();
    (void)ready;
    if (size < 1 || size > maxInput)
        return 0;

    if (data[0] & 1) {
        const std::size_t length = std::min(size - 1, framedMessage::maxPayload);
        std::vector<unsigned char> message;
        formMessage(data + 1, length, loginType, message);
        sniff(std::string_view(reinterpret_cast<const char *>(message.data()), message.size()));
        // The sniffer holds no more than one header line's worth.
        if (message.size() <= globalConfig().maxHeaderLineSize())
            fuzzKit::require(wasHanded && handed == message, "a framed login was not handed over whole");
        return 0;
    }

    sniff(std::string_view(reinterpret_cast<const char *>(data + 1), size - 1));
    if (!wasHanded)
        return 0;
    fuzzKit::require(handed.size() >= framedMessage::overhead && handed[0] == framedMessage::syncByte,
                     "a hand-over that is no framed message");
    const std::size_t payload = (std::size_t(handed[4]) << 8) | handed[5];
    fuzzKit::require(handed.size() == payload + framedMessage::overhead,
                     "a hand-over whose length field disagrees with its bytes");
    decipherFields(handed.data() + framedMessage::headerSize, payload);
    return 0;
}
