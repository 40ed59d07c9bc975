// URL escaping and decoding, query splitting and building, the URL builder, the split of a configured
// relay or backup URL into server, port and path, and base64 on any text. What an escape writes must decode
// back to the text, and a split query rebuilt must split into the same entries.
#include "fuzzKit/fuzzKit.h"

#include "config/config.h"
#include "foundation/base64.h"
#include "foundation/urlUtils.h"

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

using uniString::utf8;

namespace {

constexpr std::size_t maxInput = 16 * 1024;

std::string plain(const utf8 &t) { return std::string(t.begin(), t.end()); }

// An entry with neither name nor value writes as nothing, so it cannot come back from a rebuilt query.
std::vector<urlUtils::urlQueryEntry> withoutEmpty(const std::vector<urlUtils::urlQueryEntry> &entries) {
    std::vector<urlUtils::urlQueryEntry> out;
    for (const auto &e : entries)
        if (!e.name.empty() || !e.value.empty())
            out.push_back(e);
    return out;
}

void escapes(const std::string &s) {
    for (const std::string &escaped : {urlUtils::escapeURI_RFC3986(s), urlUtils::escapeURI_RFC2396(s)}) {
        fuzzKit::require(plain(urlUtils::unescapeString(escaped)) == s, "an escaped text decodes to another");
        try {
            fuzzKit::require(urlUtils::unescapeStringTHROW(escaped) == s,
                             "an escaped text decodes strictly to another");
        } catch (const std::runtime_error &) {
            fuzzKit::require(false, "an escaped text is refused by the strict decoder");
        }
    }
    try {
        urlUtils::unescapeStringTHROW(s);
    } catch (const std::runtime_error &) {
    }
}

void queries(const std::string &s) {
    const std::vector<urlUtils::urlQueryEntry> entries = withoutEmpty(urlUtils::parseQuery(s));
    const std::string rebuilt = urlUtils::queryString(entries);
    fuzzKit::require(withoutEmpty(urlUtils::parseQuery(rebuilt)) == entries,
                     "a rebuilt query splits into other entries");
}

void builder(const std::vector<std::string> &f) {
    urlUtils::urlBuilder url(utf8(f[0]), f[1], utf8(f[2]));
    url.authority.userInfo = utf8(f[3]);
    url.query = urlUtils::parseQuery(f[4]);
    url.toString();
    url.pathAndQuery();
}

void splitURL(const std::string &s) {
    utf8 server, path;
    int port = -1;
    fuzzKit::require(config::parseURL(utf8(s), server, port, path) == utf8(s),
                     "a split URL came back changed");
}

void base64Text(const std::string &s) {
    const utf8 encoded = base64::encode(s.data(), s.size());
    fuzzKit::require(encoded.size() == (s.size() + 2) / 3 * 4, "base64 text of the wrong length");
    for (const unsigned char c : encoded)
        fuzzKit::require(c == '=' || std::string_view(base64::alphabet).find(static_cast<char>(c)) !=
                                         std::string_view::npos,
                         "base64 text outside its alphabet");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    if (size > maxInput)
        return 0;
    const std::string s(reinterpret_cast<const char *>(data), size);
    escapes(s);
    queries(s);
    builder(fuzzKit::fields(data, size, 5));
    splitURL(s);
    base64Text(s);
    return 0;
}
