// protocol_HTTPStyle: parsing of the request line and of the accepted encodings, run by the router once the
// header is in. Only m_request changes here; credentials never reach the log in the clear.
#include "listeners/protocol_HTTPStyle.h"

#include "config/config.h"
#include "foundation/exceptions.h"
#include "foundation/logSafeText.h"
#include "foundation/stringUtil.h"
#include "foundation/systemLogger.h"
#include "foundation/urlUtils.h"
#include "listeners/requestLogText.h"

using uniString::utf8;

// Turns the raw request line and the Accept-Encoding header into the fields of m_request that the
// page code reads. parseRequestLine must run first: it resets acceptEncoding to 0, while
// parseAcceptEncoding only adds bits to it. A malformed line ends in throwRefusal, by which time
// method and protocol have already been overwritten.
void protocol_HTTPStyle::parseRequestLine() {
    m_request.method.clear();
    m_request.protocol.clear();
    std::string urlText;

    // Tokens are cut at spaces only; a run of spaces is one separator, a tab stays inside its token.
    int tokens = 0;
    bool inToken = false;
    for (const char c : m_requestLine) {
        if (c == ' ') {
            inToken = false;
            continue;
        }
        if (!inToken) {
            inToken = true;
            ++tokens;
        }
        // Text past the third token is dropped but still counted, so the check below turns down a
        // line with four tokens.
        if (tokens == 1)
            m_request.method += c;
        else if (tokens == 2)
            urlText += c;
        else if (tokens == 3)
            m_request.protocol += c;
    }
    // A line without a protocol is taken as HTTP/1.0 and the count raised to match: "GET /x" goes
    // from 2 to 3 and passes, while "GET" alone reaches 2 and is refused.
    if (m_request.protocol.empty()) {
        m_request.protocol = "HTTP/1.0";
        ++tokens;
    }
    const std::size_t slash = m_request.protocol.find('/');
    if (tokens != 3 || m_request.method.empty() || urlText.empty() || slash == std::string::npos)
        throwRefusal(m_logPrefix, "Badly formed HTTP request",
                     " [" + logExcerpt(requestLogText::maskRequestLine(m_requestLine)) + "]");

    m_request.protocolName = m_request.protocol.substr(0, slash);
    m_request.protocolVersion = m_request.protocol.substr(slash + 1);
    m_request.acceptEncoding = 0;

    const std::size_t question = urlText.find('?');
    // The URL is split at the first '?' before unescaping, so an escaped '?' stays part of the
    // path. Without a '?', substr takes the whole text.
    m_request.url = urlUtils::unescapeString(urlText.substr(0, question));
    const std::string query = question == std::string::npos ? std::string() : urlText.substr(question + 1);

    m_request.queryParameters.clear();
    for (const std::string &piece : stringUtil::tokenizer_if(query, [](char c) { return c == '&'; })) {
        // Only the first '=' divides: "a=b=c" gives "a" the value "b=c", and a bare "a" gets an
        // empty value. Unescaping each half afterwards keeps escaped separators inside it.
        const std::size_t eq = piece.find('=');
        const utf8 name = urlUtils::unescapeString(piece.substr(0, eq));
        const utf8 value = eq == std::string::npos ? utf8() : urlUtils::unescapeString(piece.substr(eq + 1));
        // A repeated name keeps its last value.
        m_request.queryParameters[name] = value;
    }

    if (globalConfig().httpStyleDebug()) {
        logDebug(m_logPrefix + "HTTP Request [" + logSafeText(m_request.method) + "]");
        logDebug(m_logPrefix + "HTTP Url [" + logSafeText(m_request.url) + "]");
        if (!query.empty())
            logDebug(m_logPrefix + "HTTP Query [" + logSafeText(requestLogText::maskQuery(query)) + "]");
        logDebug(m_logPrefix + "HTTP Protocol [" + logSafeText(m_request.protocolName) + "]");
        logDebug(m_logPrefix + "HTTP Version [" + logSafeText(m_request.protocolVersion) + "]");
    }
}

void protocol_HTTPStyle::parseAcceptEncoding() {
    const auto it = m_request.headers.find(utf8("accept-encoding"));
    // Without the header, acceptEncoding stays 0 and replies go out uncompressed.
    if (it == m_request.headers.end() || it->second.empty())
        return;
    const std::string value = stringUtil::stripChar(it->second.toANSI(), stringUtil::myspace, true, true);
    // Exact, case-sensitive names: "GZIP", "x-gzip" or "gzip;q=1" accept nothing.
    for (const std::string &piece : stringUtil::tokenizer_if(value, [](char c) { return c == ','; })) {
        const std::string name = stringUtil::stripChar(piece, stringUtil::myspace, true, true);
        // Bit 1 stands for gzip and bit 2 for deflate, so "gzip, deflate" gives 3; other names are
        // ignored.
        if (name == "gzip")
            m_request.acceptEncoding |= 1;
        else if (name == "deflate")
            m_request.acceptEncoding |= 2;
    }
}
