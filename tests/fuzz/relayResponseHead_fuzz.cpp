// An upstream's response head as a relay connector analyses it: each complete line under the header cap, the
// status line's code, then the reader choice or the redirect's location and index-page test. The input is
// the relay path, a 0x1E, then what the upstream sends (without a 0x1E, the path is "/stream/1"). No text
// that the analysis throws or returns may carry a control byte into a log line or a request.
#include "fuzzKit/fuzzKit.h"

#include "config/config.h"
#include "foundation/stringUtil.h"
#include "relays/relayResponseHead.h"

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

using uniString::utf8;

namespace {

constexpr std::size_t maxInput = 64 * 1024;
constexpr unsigned long headerCap = 100; // maxheaderlinecount's default
const utf8 prefix = "[RELAY upstream.example.org:8000 sid=1] ";

bool printable(const std::string &text) {
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7F)
            return false;
    return true;
}

void analyse(const std::string &path, const std::string &head) {
    relayResponseHead::headers_t headers;
    utf8 statusLine, lastName;
    std::size_t pos = 0;
    bool ended = false;
    while (!ended) {
        const std::size_t lf = head.find('\n', pos);
        if (lf == std::string::npos)
            return; // a line without its line feed is still being read
        relayResponseHead::checkHeaderCount(headers, headerCap, prefix);
        ended = !relayResponseHead::takeLine(utf8(head.substr(pos, lf + 1 - pos)), statusLine, headers, lastName,
                                             16384, prefix);
        pos = lf + 1;
    }
    fuzzKit::require(headers.size() < headerCap, "more header names than the cap allows");
    for (const auto &[name, value] : headers)
        fuzzKit::require(!name.empty() && name == stringUtil::toLower(name),
                         "a header name is empty or not lower-cased");

    const int code = relayResponseHead::statusCode(statusLine, prefix);
    if (code == 200) {
        (void)relayResponseHead::isFramed(headers);
    } else if (code >= 300 && code <= 399) {
        const utf8 location = relayResponseHead::location(headers);
        fuzzKit::require(printable(location.toStdString()), "a location keeps a control byte");
        (void)relayResponseHead::isIndexPageRedirect(location, utf8(path));
        const config::streamConfig::urlObj target(location);
        fuzzKit::require(printable(target.server.toStdString() + target.path.toStdString()),
                         "a redirect target's host or path keeps a control byte");
    } else {
        fuzzKit::require(printable(relayResponseHead::failureText(code, statusLine).toStdString()),
                         "a failure text shows a control byte");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    if (size > maxInput)
        return 0;
    const std::vector<std::string> parts = fuzzKit::fields(data, size, 2);
    const std::string path = parts.size() > 1 ? parts[0] : "/stream/1";
    try {
        analyse(path, parts.empty() ? std::string() : parts.back());
    } catch (const std::runtime_error &e) {
        const std::string text = e.what();
        fuzzKit::require(text.rfind(prefix.toStdString(), 0) == 0, "a refusal lacks the relay's prefix");
        fuzzKit::require(printable(text), "a refusal shows a control byte");
    }
    return 0;
}
