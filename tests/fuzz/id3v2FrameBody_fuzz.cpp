// The ID3v2 frame-body decoder on any body: byte 0 picks one of the formats callers use, the rest is the
// body. The texts go on through fromStringList into the value types and their XML writers, as a frame's path
// does. Only std::runtime_error may leave the decoder; what it hands on is clean text and the XML always
// parses.
#include "fuzzKit/fuzzKit.h"

#include "codecs/id3v2FrameBody.h"
#include "codecs/id3v2StringList.h"
#include "codecs/id3v2XML.h"
#include "foundation/ktqxml.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <vector>

using uniString::utf8;

namespace {

constexpr std::size_t maxInput = 64 * 1024;

const char *const formats[] = {"es+", "eucsb", "eussb", "ucy", "elss", "el", "esb", "ec", "ey"};
constexpr std::size_t formatCount = sizeof(formats) / sizeof(formats[0]);

bool isBase64(const utf8 &t) {
    if (t.size() % 4 != 0)
        return false;
    for (const unsigned char c : t)
        if (c != '=' && std::string_view("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/")
                                .find(static_cast<char>(c)) == std::string_view::npos)
            return false;
    return true;
}

void checkEntries(const std::vector<utf8> &entries, const char *format) {
    fuzzKit::require(entries.empty() || !entries.back().empty(), "a trailing empty entry was left");
    for (const utf8 &t : entries)
        for (const unsigned char c : t)
            fuzzKit::require(c >= 0x20 || c == '\t' || c == '\n' || c == '\r',
                             "a control byte in a decoded text");
    // "b" is the last field-reading letter wherever it stands in these formats.
    if (std::strchr(format, 'b') != nullptr && entries.size() == std::strlen(format) - 1)
        fuzzKit::require(isBase64(entries.back()), "a binary entry that is not base64");
}

void requireParses(const utf8 &fragment) {
    try {
        std::unique_ptr<ktqxml::node> root(ktqxml::node::parse("<r>" + fragment.toStdString() + "</r>"));
    } catch (const std::exception &) {
        fuzzKit::require(false, "a writer's output is not XML");
    }
}

template <typename T> void throughValue(const std::vector<utf8> &entries, const char *tag) {
    T value{};
    try {
        ID3V2::fromStringList(entries, value);
    } catch (const std::runtime_error &) {
        // Partial values are still values: write them too.
    }
    ID3V2::valueText(value);
    requireParses(ID3V2::toXML(tag, value));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    if (size == 0 || size > maxInput)
        return 0;
    const char *format = formats[data[0] % formatCount];
    const std::vector<unsigned char> body(data + 1, data + size);
    std::vector<utf8> entries;
    try {
        entries = ID3V2::decodeFrameBody(body, format);
    } catch (const std::runtime_error &) {
        return 0; // uniString::badUnicodeData is one
    }
    checkEntries(entries, format);
    throughValue<ID3V2::picture_t>(entries, "APIC");
    throughValue<ID3V2::object_t>(entries, "GEOB");
    throughValue<ID3V2::popularimeter_t>(entries, "POPM");
    throughValue<ID3V2::comment_t>(entries, "COMM");
    throughValue<ID3V2::userText_t>(entries, "TXXX");
    throughValue<ID3V2::numberTotal_t>(entries, "TRCK");
    throughValue<std::vector<ID3V2::genreEntry>>(entries, "TCON");
    throughValue<ID3V2::timestamp_t>(entries, "TDRC");
    throughValue<std::vector<utf8>>(entries, "TIT2");
    return 0;
}
