// The AMF codec on any buffer: byte 0 picks AMF0 or AMF3, the rest is decoded. Only std::runtime_error may
// leave it, the dump never fails, and a decodable message without undefined values serializes to bytes that
// decode and serialize to the same bytes again.
#include "fuzzKit/fuzzKit.h"

#include "codecs/amfEncoding.h"

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

constexpr std::size_t maxInput = 256 * 1024;

bool endsWith(const std::string &text, const std::string &tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    if (size == 0 || size > maxInput)
        return 0;
    const int encoding = (data[0] & 1) ? AMF_ENCODING_AMF3 : AMF_ENCODING_AMF0;
    AMFEncoding message(encoding);
    try {
        message.decode(reinterpret_cast<const char *>(data + 1), static_cast<int>(size - 1), "[FUZZ] ");
    } catch (const std::runtime_error &) {
        return 0;
    }
    (void)message.toString();

    std::vector<unsigned char> first;
    try {
        message.serialize(first, "[FUZZ] ");
    } catch (const std::runtime_error &e) {
        // Undefined is read but never written; nothing else that decoded may fail to serialize.
        fuzzKit::require(endsWith(e.what(), "serialize unsupported type 6"),
                         "a decoded value failed to serialize");
        return 0;
    }
    AMFEncoding again(encoding);
    again.decode(reinterpret_cast<const char *>(first.data()), static_cast<int>(first.size()), "[FUZZ] ");
    std::vector<unsigned char> second;
    again.serialize(second, "[FUZZ] ");
    AMFEncoding third(encoding);
    third.decode(reinterpret_cast<const char *>(second.data()), static_cast<int>(second.size()), "[FUZZ] ");
    std::vector<unsigned char> thirdBytes;
    third.serialize(thirdBytes, "[FUZZ] ");
    fuzzKit::require(second == thirdBytes, "a round trip changed the bytes");
    return 0;
}
