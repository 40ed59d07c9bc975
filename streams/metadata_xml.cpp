// Conversions between XML metadata documents and v1 (StreamTitle) titles.
// Every call parses or builds its own document and keeps nothing; none logs,
// the callers decide what to report.
#include "streams/metadata.h"

#include <cstdlib>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>

#include "foundation/ktqxml.h"
#include "foundation/peerText.h"
#include "streams/filenameMetadata.h"

namespace {

// Parses the document, hands the root to read and frees the tree on every
// path; whatever goes wrong leaves as a std::runtime_error with its text.
template <typename F> auto withDocument(const uniString::utf8 &xml, F read) {
    std::unique_ptr<ktqxml::node> root;
    try {
        root.reset(ktqxml::node::parse(std::string(xml.begin(), xml.end())));
        return read(root.get());
    } catch (const std::exception &e) {
        throw std::runtime_error(e.what());
    }
}

uniString::utf8 elementText(ktqxml::node *root, const std::string &key) {
    const ktqxml::node *n = ktqxml::findNode(root, "/metadata/" + key);
    return n ? uniString::utf8(n->text) : uniString::utf8();
}

uniString::utf8 joinArtistAndTitle(ktqxml::node *root) {
    const uniString::utf8 artist = elementText(root, metadata::ARTIST());
    const uniString::utf8 title = elementText(root, metadata::NAME());
    uniString::utf8 joined = artist;
    if (!title.empty()) {
        if (!joined.empty())
            joined += " - ";
        joined += title;
    }
    return joined;
}

// Anything that is not plain "http://" gets it put in front, other schemes too.
uniString::utf8 withHttpScheme(const uniString::utf8 &url) {
    static const uniString::utf8 scheme("http://");
    if (url.compare(0, scheme.size(), scheme) == 0)
        return url;
    return scheme + url;
}

// Titles that are not UTF-8 are taken as Latin-1; control bytes other than
// TAB, LF and CR are dropped.
uniString::utf8 latin1Repair(const uniString::utf8 &title) {
    return peerText::withoutControlBytes(peerText::toUtf8(title));
}

// Text for the document whatever bytes the peer sent: UTF-8 keeps only what XML can carry (no control
// characters but TAB, LF and CR, no surrogate halves, nothing past U+10FFFF), anything else is read as
// Latin-1. A title, URL or file-name stem would otherwise make a document that no reader takes.
uniString::utf8 xmlSafe(const uniString::utf8 &text) {
    uniString::utf32 decoded;
    try {
        decoded.assignFromUtf8(text, false);
    } catch (const uniString::badUnicodeData &) {
        return latin1Repair(text);
    }
    uniString::utf32 kept;
    kept.reserve(decoded.size());
    for (const unsigned int c : decoded)
        if ((c < 0xD800 || c > 0xDFFF) && c <= 0x10FFFF)
            kept.push_back(c);
    // The encoder drops the other control characters and the two non-characters.
    return kept.toUtf8(false);
}

// The part after the last of the separator characters; "" when it ends with one.
uniString::utf8 afterLast(const uniString::utf8 &name, const char *separators) {
    const auto pos = name.find_last_of(reinterpret_cast<const unsigned char *>(separators));
    if (pos == uniString::utf8::npos)
        return name;
    return name.substr(pos + 1);
}

// A title that fits no pattern is taken as a file name: its stem.
uniString::utf8 fileNameStem(const uniString::utf8 &title) {
    const auto dot = title.rfind('.');
    uniString::utf8 stem = dot == uniString::utf8::npos ? title : title.substr(0, dot);
    stem = afterLast(stem, "/");
    stem = afterLast(stem, "\\");
    stem = afterLast(stem, ":");
    return stem;
}

std::map<uniString::utf8, uniString::utf8> patternTokens(const uniString::utf8 &title,
                                                         const uniString::utf8 &pattern) {
    filenameMetadata fm;
    fm.setPattern(pattern);
    fm.parse(title);
    return fm.getTokens();
}

// The pattern's values for the title, else for its Latin-1 repair; throws
// when neither fits.
std::map<uniString::utf8, uniString::utf8> tokensWithRepair(const uniString::utf8 &title,
                                                            const uniString::utf8 &pattern) {
    try {
        return patternTokens(title, pattern);
    } catch (...) {
    }
    return patternTokens(latin1Repair(title), pattern);
}

} // namespace

uniString::utf8 metadata::getV1MetadataFromXML(const uniString::utf8 &xml) {
    return withDocument(xml, [](ktqxml::node *root) {
        uniString::utf8 v1 = "StreamTitle='" + joinArtistAndTitle(root) + "';";
        const uniString::utf8 url = elementText(root, URL());
        if (!url.empty())
            v1 += "StreamUrl='" + withHttpScheme(url) + "';";
        return v1;
    });
}

uniString::utf8 metadata::getTitleFromXML(const uniString::utf8 &xml) {
    return withDocument(xml, [](ktqxml::node *root) { return joinArtistAndTitle(root); });
}

std::vector<uniString::utf8> metadata::getNextSongsFromXML(const uniString::utf8 &xml,
                                                           const std::vector<uniString::utf8> &fallback,
                                                           bool nextOnly) {
    return withDocument(xml, [&](ktqxml::node *root) {
        const auto titles = ktqxml::findNodes(root, "/metadata/extension/title");
        if (titles.empty())
            return fallback;
        std::vector<uniString::utf8> songs;
        for (ktqxml::node *t : titles) {
            // seq 1 is the song playing now; a missing or odd seq counts as 0.
            const int seq = std::atoi(ktqxml::attributeText(t, "seq", "").c_str());
            if (seq > 1) {
                if (nextOnly && seq != 2)
                    break;
                songs.push_back(uniString::utf8(t->text));
            }
            if (nextOnly)
                break;
        }
        return songs;
    });
}

uniString::utf8 metadata::getElementFromXML(const std::string &key, const uniString::utf8 &xml,
                                            const uniString::utf8 &defaultValue) {
    return withDocument(xml, [&](ktqxml::node *root) {
        const ktqxml::node *n = ktqxml::findNode(root, "/metadata/" + key);
        return n ? uniString::utf8(n->text) : defaultValue;
    });
}

uniString::utf8 metadata::convertV1TitleToXML(const uniString::utf8 &title, const uniString::utf8 &url,
                                              const uniString::utf8 &pattern) {
    uniString::utf8 xml(xmlDeclaration);
    xml += xmlOpen;
    uniString::utf8 values;
    try {
        for (const auto &[key, value] : tokensWithRepair(title, pattern))
            values += "<" + key + ">" + xmlSafe(value).escapeXML() + "</" + key + ">";
    } catch (...) {
        values = "<" + NAME() + ">" + xmlSafe(fileNameStem(title)).escapeXML() + "</" + NAME() + ">";
    }
    xml += values;
    if (!url.empty())
        xml += "<" + URL() + ">" + withHttpScheme(xmlSafe(url)).escapeXML() + "</" + URL() + ">";
    xml += xmlClose;
    return xml;
}

uniString::utf8 metadata::getTitleFromPattern(const uniString::utf8 &title) {
    try {
        uniString::utf8 result;
        for (const auto &token : tokensWithRepair(title, "%N"))
            result = token.second;
        return result;
    } catch (...) {
        return title;
    }
}
