// The metadata conversions on any text: a v1 title (and URL) to the XML document and back, XML metadata
// documents to titles and next songs, the filename patterns, and both title intakes of a live stream. The
// first byte picks the path; the stream is created and released within the run.
#include "fuzzKit/fuzzKit.h"

#include "config/config.h"
#include "foundation/urlUtils.h"
#include "streams/filenameMetadata.h"
#include "streams/metadata.h"
#include "streams/streamData.h"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

using uniString::utf8;

namespace {

constexpr std::size_t maxInput = 16 * 1024;
constexpr std::size_t maxPattern = 64;

utf8 text(const std::string &s) { return utf8(s.begin(), s.end()); }

// What the writer makes must read back: a title turned into a document that does not parse is a fault.
void titleToXMLAndBack(const utf8 &title, const utf8 &url, const utf8 &pattern) {
    const utf8 xml = metadata::convertV1TitleToXML(title, url, pattern);
    try {
        metadata::getV1MetadataFromXML(xml);
        metadata::getTitleFromXML(xml);
    } catch (const std::exception &) {
        fuzzKit::require(false, "a converted v1 title is not a readable XML document");
    }
    metadata::getTitleFromPattern(title);
}

void readDocument(const utf8 &xml) {
    try {
        metadata::getV1MetadataFromXML(xml);
        metadata::getTitleFromXML(xml);
        metadata::getNextSongsFromXML(xml, {utf8("fallback")}, true);
        metadata::getNextSongsFromXML(xml, {}, false);
        metadata::getElementFromXML("extension/soon", xml, utf8());
    } catch (const std::runtime_error &) {
    }
}

void matchPattern(const utf8 &pattern, const utf8 &value) {
    filenameMetadata fm;
    try {
        fm.setPattern(pattern);
        fm.parse(value);
        for (const auto &[key, token] : fm.getTokens())
            (void)token.escapeXML();
    } catch (const std::exception &) {
    }
}

bool setUp() {
    fuzzKit::loadConfig("bufferhardlimit=65536\nsonghistory=3\n");
    return true;
}

// A live stream takes a v1 title and a framed XML title; both reach its queues and history.
void streamIntake(const utf8 &title, const utf8 &url, const std::string &xml) {
    urlUtils::urlBuilder publicURL;
    publicURL.path = utf8("/");
    streamData *stream = streamData::createStreamV1(utf8("[fuzz] "), 1, utf8(), utf8(), {}, utf8("127.0.0.1"),
                                                    40000, publicURL, utf8(), utf8(), 0, 0, false, false);
    fuzzKit::require(stream != nullptr, "no stream for the intake");
    stream->addV1Metadata(title, url);
    stream->getCurrentTitle();
    stream->addV2Metadata(0x3902, std::vector<unsigned char>(xml.begin(), xml.end()));
    stream->getCurrentTitle();
    streamData::streamSourceLost(utf8("[fuzz] "), stream);
    fuzzKit::require(streamData::totalStreams() == 0, "the intake stream outlived its release");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    static const bool ready = setUp();
    (void)ready;
    if (size < 1 || size > maxInput)
        return 0;
    const uint8_t mode = data[0] % 4;
    const std::vector<std::string> f = fuzzKit::fields(data + 1, size - 1, 3);
    switch (mode) {
    case 0:
        titleToXMLAndBack(text(f[0]), text(f[1]), utf8("%N"));
        if (f[2].size() <= maxPattern)
            titleToXMLAndBack(text(f[0]), text(f[1]), text(f[2]));
        break;
    case 1:
        readDocument(utf8(data + 1, data + size));
        break;
    case 2:
        if (f[0].size() <= maxPattern)
            matchPattern(text(f[0]), text(f[1]));
        break;
    default:
        streamIntake(text(f[0]), text(f[1]), f[2]);
        break;
    }
    return 0;
}
