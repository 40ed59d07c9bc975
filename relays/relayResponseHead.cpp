// The relay connectors' response-head analysis: line intake, status code, reader choice and the index-page
// test. Nothing here logs; every text that carries peer bytes masks them.
#include "relays/relayResponseHead.h"

#include "foundation/exceptions.h"
#include "foundation/logSafeText.h"
#include "foundation/peerText.h"
#include "foundation/stringUtil.h"

#include <stdexcept>

using uniString::utf8;

namespace relayResponseHead {

namespace {

utf8 trimmed(const utf8 &text) { return stringUtil::stripChar(text, stringUtil::myspace, true, true); }

// The number after the first `marker` of the text, read as atoi does.
int numberAfter(const utf8 &text, const char *marker) {
    const auto at = text.find(marker);
    return text.substr(at + utf8(marker).size()).toInt();
}

} // namespace

void checkHeaderCount(const headers_t &headers, unsigned long limit, const utf8 &logPrefix) {
    if (headers.size() >= limit)
        throwEx<std::runtime_error>(logPrefix + "Max HTTP header lines exceeded");
}

bool takeLine(const utf8 &line, utf8 &statusLine, headers_t &headers, utf8 &lastName, unsigned long maxLine,
              const utf8 &logPrefix) {
    const utf8 text = trimmed(line);
    if (text.empty())
        return false;
    if (statusLine.empty()) {
        statusLine = text;
        return true;
    }
    if (line[0] == ' ' || line[0] == '\t') {
        // A folded line goes on with the field above, the fold read as one space: taken as a field of its
        // own it could stand in for one the upstream never sent.
        if (lastName.empty())
            throwEx<std::runtime_error>(logPrefix + "Connection rejected. Bad HTTP header string [" +
                                        logExcerpt(text) + "]");
        utf8 &value = headers[lastName];
        const utf8 more = peerText::toUtf8(text);
        // The joined value is one header line: endless folds must not grow it without bound.
        if (value.size() + 1 + more.size() > maxLine)
            throwEx<std::runtime_error>(logPrefix + "Protocol header line is too large - exceeds " +
                                        stringUtil::tos(maxLine) + " bytes");
        value = value.empty() ? more : value + " " + more;
        return true;
    }
    const auto colon = text.find(":");
    const utf8 name = colon == utf8::npos ? utf8() : trimmed(text.substr(0, colon));
    if (name.empty())
        throwEx<std::runtime_error>(logPrefix + "Connection rejected. Bad HTTP header string [" +
                                    logExcerpt(text) + "]");
    // Station texts of older servers come in Latin-1.
    lastName = stringUtil::toLower(name);
    headers[lastName] = peerText::toUtf8(trimmed(text.substr(colon + 1)));
    return true;
}

int statusCode(const utf8 &statusLine, const utf8 &logPrefix) {
    if (statusLine.empty())
        throwEx<std::runtime_error>(logPrefix + "Empty greeting response");
    const auto firstBlank = statusLine.find(" ");
    const utf8 rest = firstBlank == utf8::npos ? utf8() : trimmed(statusLine.substr(firstBlank));
    const auto secondBlank = rest.find(" ");
    if (firstBlank == utf8::npos || secondBlank == utf8::npos)
        throwEx<std::runtime_error>(logPrefix + "Badly formed response line [" + logExcerpt(statusLine) +
                                    "]");
    return rest.substr(0, secondBlank).toInt();
}

utf8 failureText(int code, const utf8 &statusLine) {
    if (code < 400)
        return "Unsupported HTTP response code [" + logExcerpt(statusLine) + "]";
    return "Source responded with error [" + logExcerpt(statusLine) + "]";
}

bool isFramed(const headers_t &headers) {
    const auto type = headers.find("content-type");
    const auto server = headers.find("server");
    return type != headers.end() && type->second == "misc/meridax" && server != headers.end() &&
           server->second.find("Meridax/2.1") != utf8::npos;
}

utf8 location(const headers_t &headers) {
    const auto it = headers.find("location");
    utf8 out;
    if (it == headers.end())
        return out;
    for (unsigned char c : it->second)
        if (c >= 0x20 && c != 0x7F)
            out.push_back(c);
    return out;
}

bool isIndexPageRedirect(const utf8 &location, const utf8 &relayPath) {
    if (location.find("/index.html?sid=") == utf8::npos || relayPath.find("/stream/") == utf8::npos)
        return false;
    // A path that already ends in "/" would be answered the same way again: it is an ordinary redirect.
    if (relayPath.empty() || relayPath.back() == '/')
        return false;
    return numberAfter(location, "/index.html?sid=") == numberAfter(relayPath, "/stream/");
}

} // namespace relayResponseHead
