// httpClient_Connection's reading states: status line, header lines, identity or chunked body, trailers.
// A reply may arrive split anywhere; every rule here gives the same outcome however the bytes come. What a
// server can make us hold is bounded (line, head, field lines, body): beyond it, "Response too large".
// Framing is read strictly: a line holds no bare CR, LF or NUL, names are tokens, a folded line continues
// the field above it, chunk data ends with CR LF, and trailers stay apart from the head.
#include "httplib/httpClient_Connection.h"

#include "foundation/httpFieldList.h"
#include "foundation/stringUtil.h"
#include "httplib/httpSyntax.h"
#include "httplib/phaseClock.h"
#include "httplib/refCountedTimeSlicer.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <stdexcept>

namespace {

const char *const statusLineSignature =
    "trigger httpClient_Connection::readStatusLineState(const httpClient_Connection::message_t&)";
const char *const headerLineSignature =
    "trigger httpClient_Connection::readHeaderLineState(const httpClient_Connection::message_t&)";
const char *const bodySignature =
    "trigger httpClient_Connection::readBodyState(const httpClient_Connection::message_t&)";
const char *const chunkedSignature =
    "trigger httpClient_Connection::readBodyChunkedState(const httpClient_Connection::message_t&)";
const char *const trailersSignature =
    "trigger httpClient_Connection::entityTrailersState(const httpClient_Connection::message_t&)";

const char *const badlyFormed = "Badly formed server response";
const char *const prematureEnd = "Premature end of stream";
const char *const tooLarge = "Response too large";

typedef std::map<std::string, std::string> headerMap;

// The first entry, in key order, whose name equals name without regard to ASCII case.
headerMap::const_iterator findHeaderNoCase(const headerMap &headers, const std::string &name) {
    const std::string wanted = stringUtil::toLower(name);
    for (auto it = headers.begin(); it != headers.end(); ++it)
        if (stringUtil::toLower(it->first) == wanted)
            return it;
    return headers.end();
}

std::string trimmed(const std::string &text) {
    return stringUtil::stripChar(text, static_cast<bool (*)(char)>(&stringUtil::myspace), true, true);
}

// A second Content-Length or Transfer-Encoding (in any case of the name) that differs from one already
// taken: a peer in front of us may take the other. skipKey: the field's own entry, just extended by a fold.
void checkFramingRepeat(const headerMap &headers, const std::string &name, const std::string &value,
                        const std::string *skipKey) {
    const std::string key = stringUtil::toLower(name);
    if (key != "content-length" && key != "transfer-encoding")
        return;
    for (const auto &h : headers)
        if (stringUtil::toLower(h.first) == key && (!skipKey || h.first != *skipKey) && h.second != value)
            throw std::runtime_error(badlyFormed);
}

// A Content-Length from the server: digits only, no sign, and never beyond the body limit.
void checkLength(const std::string &text) {
    if (text.empty())
        throw std::runtime_error(badlyFormed);
    std::size_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            throw std::runtime_error(badlyFormed);
        value = value * 10 + static_cast<std::size_t>(c - '0');
        if (value > httpClient_Connection::maxBodyBytes)
            throw std::runtime_error(tooLarge);
    }
}

} // namespace

// ---- receiving and lines ---------------------------------------------------------------------------

httpClient_Connection::received httpClient_Connection::receive(httpClient_RequestState &rs) {
    received r;
    char buffer[receiveChunk];
    const ssize_t n = ::recv(clientSocket, buffer, sizeof buffer, 0);
    if (n < 0) {
        r.errorCode = socketOps::errCode();
        r.failed = !(r.errorCode == EAGAIN || r.errorCode == EWOULDBLOCK || r.errorCode == EINPROGRESS ||
                     r.errorCode == EINTR);
    } else if (n == 0) {
        r.ended = true;
    } else {
        rs.receiveBuffer.append(buffer, static_cast<std::size_t>(n));
        r.count = static_cast<std::size_t>(n);
        rs.lastActivity = nowMilliseconds();
    }
    return r;
}

// Where the CR LF ending the line at parsePosition lies, or npos while the line is still coming.
std::size_t httpClient_Connection::findLineEnd(const httpClient_RequestState &rs) const {
    const std::size_t from = static_cast<std::size_t>(rs.parsePosition);
    const std::size_t c = rs.receiveBuffer.find("\r\n", from);
    // A partial line of more than the limit plus a CR can only end up too long.
    if (c == std::string::npos ? rs.receiveBuffer.size() - from > maxLineBytes + 1 : c - from > maxLineBytes)
        throw std::runtime_error(tooLarge);
    return c;
}

// Header lines into the response's headers, or trailer lines into its trailers (those a trailer may
// carry), until the empty line (true) or the bytes run out (false, or a failure when the stream has ended).
bool httpClient_Connection::parseFieldLines(httpClient_RequestState &rs, bool ended, bool trailer) {
    std::string &buffer = rs.receiveBuffer;
    while (static_cast<std::size_t>(rs.parsePosition) < buffer.size()) {
        const std::size_t c = findLineEnd(rs);
        if (c == std::string::npos)
            break;
        if (c + 2 - static_cast<std::size_t>(rs.headStart) > maxHeadBytes)
            throw std::runtime_error(tooLarge);
        const std::size_t from = static_cast<std::size_t>(rs.parsePosition);
        if (c == from) {
            rs.parsePosition += 2;
            return true;
        }
        if (!httpSyntax::hasNoControlByte(buffer, from, c))
            throw std::runtime_error(badlyFormed);
        if (++rs.fieldLines > maxFieldLines)
            throw std::runtime_error(tooLarge);
        if (buffer[from] == ' ' || buffer[from] == '\t') {
            // A folded line: the field above goes on, the fold read as one space. Never a field of its own,
            // so it cannot stand in for a framing field; with no field above, the reply is garbled.
            if (rs.foldInto == 0)
                throw std::runtime_error(badlyFormed);
            rs.parsePosition = static_cast<int>(c + 2);
            const std::string more = trimmed(buffer.substr(from, c - from));
            if (rs.foldInto == 3 || more.empty())
                continue;
            auto &fields = rs.foldInto == 1 ? rs.response->headers : rs.response->trailers;
            std::string &value = fields[rs.foldName];
            value = value.empty() ? more : value + " " + more;
            if (rs.foldInto == 1)
                checkFramingRepeat(fields, rs.foldName, value, &rs.foldName);
            continue;
        }
        const std::size_t colon = buffer.find(':', from);
        // The name is tokens right up to the colon: "Content-Length : 5" is a length to some peers and an
        // unknown field to others.
        if (colon == std::string::npos || colon > c || !httpSyntax::isFieldName(buffer, from, colon))
            throw std::runtime_error(badlyFormed);
        const std::string name = buffer.substr(from, colon - from);
        const std::string value = trimmed(buffer.substr(colon + 1, c - colon - 1));
        rs.parsePosition = static_cast<int>(c + 2);
        rs.foldName = name;
        if (!trailer) {
            rs.foldInto = 1;
            checkFramingRepeat(rs.response->headers, name, value, nullptr);
            std::string &stored = rs.response->headers[name];
            // Connection lines add up: "close" on any of them closes.
            stored = stringUtil::toLower(name) == "connection" ? httpFieldList::joined(stored, value) : value;
        } else if (httpSyntax::trailerFieldAllowed(name)) {
            rs.foldInto = 2;
            rs.response->trailers[name] = value;
        } else
            rs.foldInto = 3;
    }
    if (buffer.size() - static_cast<std::size_t>(rs.headStart) > maxHeadBytes)
        throw std::runtime_error(tooLarge);
    if (ended)
        throw std::runtime_error(prematureEnd);
    return false;
}

// After the head: which body follows, and whether its length is one we accept.
void httpClient_Connection::chooseBody(httpClient_RequestState &rs) {
    const headerMap &headers = rs.response->headers;
    const int code = rs.response->statusCode;
    // After a 101 the bytes are the other protocol's, not a body.
    rs.noBody = rs.request->method == "HEAD" || code == 101 || code == 204 || code == 304;
    rs.mixedFraming = false;
    if (rs.noBody) {
        trans(&httpClient_Connection::readBodyState);
        return;
    }
    const auto te = findHeaderNoCase(headers, "Transfer-Encoding");
    const std::string coding = te == headers.end() ? std::string("identity") : stringUtil::toLower(te->second);
    // An HTTP/1.0 peer knows no transfer coding: one in front of us may frame the body by the close.
    rs.mixedFraming = te != headers.end() && rs.response->httpVersion == "HTTP/1.0";
    if (coding == "chunked") {
        // A peer between us and the server may have framed it by the length instead.
        if (findHeaderNoCase(headers, "Content-Length") != headers.end())
            rs.mixedFraming = true;
        trans(&httpClient_Connection::readBodyChunkedState);
        return;
    }
    if (coding != "identity") {
        // The failure travels as a C string: a NUL in the value would cut the text short.
        std::string shown = te->second;
        for (char &c : shown)
            if (c == '\0')
                c = '?';
        throw std::runtime_error("Unsupported transfer encoding (" + shown + ")");
    }
    const auto length = findHeaderNoCase(headers, "Content-Length");
    if (length != headers.end())
        checkLength(length->second);
    trans(&httpClient_Connection::readBodyState);
}

// ---- states ----------------------------------------------------------------------------------------

void httpClient_Connection::enterReadStatusLine() {
    refPtr<httpClient_RequestState> rs = frontRequest();
    if (!rs)
        return;
    if (rs->interimReply) {
        rs->interimReply = false; // the bytes after the passed-over head are the real reply's
    } else {
        rs->receiveBuffer.clear();
        rs->parsePosition = 0;
        reportStatus("Reading response status");
    }
    rs->headStart = rs->parsePosition;
    rs->fieldLines = 0;
    rs->foldInto = 0;
}

trigger httpClient_Connection::readStatusLineState(const message_t &m) {
    if (m == ENTER_MESSAGE)
        enterStep(statusLineSignature, &httpClient_Connection::enterReadStatusLine);
    if (m != RUN_MESSAGE)
        return trigger(true);
    const auto step = [&](httpClient_RequestState &rs) -> trigger {
        const received r = receive(rs);
        if (r.failed)
            throw std::runtime_error(socketOps::errMsg(r.errorCode));
        const std::string &buffer = rs.receiveBuffer;
        const std::size_t from = static_cast<std::size_t>(rs.parsePosition);
        if (from < buffer.size()) {
            const std::size_t c = findLineEnd(rs);
            if (c != std::string::npos) {
                // A control byte in a status line is no reason phrase: the reply is garbled or forged.
                if (!httpSyntax::hasNoControlByte(buffer, from, c))
                    throw std::runtime_error(badlyFormed);
                const std::size_t first = buffer.find(' ', from);
                if (first == std::string::npos || first > c)
                    throw std::runtime_error(badlyFormed);
                const std::size_t second = buffer.find(' ', first + 1);
                if (second == std::string::npos || second > c)
                    throw std::runtime_error(badlyFormed);
                // Three digits: a garbled code must not pass for an interim reply or one without a body.
                if (second - first - 1 != 3 ||
                    !std::all_of(buffer.begin() + static_cast<std::ptrdiff_t>(first + 1),
                                 buffer.begin() + static_cast<std::ptrdiff_t>(second),
                                 [](char d) { return d >= '0' && d <= '9'; }))
                    throw std::runtime_error(badlyFormed);
                // Only the versions we speak: "XYZ" or a stray byte before "HTTP/1.1" is no status line.
                const std::string version = buffer.substr(from, first - from);
                if (version != "HTTP/1.1" && version != "HTTP/1.0")
                    throw std::runtime_error(badlyFormed);
                httpClient_RequestResponseEntry &response = *rs.response;
                response.httpVersion = version;
                response.statusCode = std::atoi(buffer.substr(first + 1, second - first - 1).c_str());
                response.text = buffer.substr(second + 1, c - second - 1);
                rs.parsePosition = static_cast<int>(c + 2);
                trans(&httpClient_Connection::readHeaderLineState);
                return trigger(true);
            }
        }
        if (r.ended)
            throw std::runtime_error(prematureEnd);
        if (r.count == 0)
            checkIdle(rs);
        return waitOn(false);
    };
    return runOnFrontRequest(statusLineSignature, " - Unknown exception", "Timeout", step);
}

void httpClient_Connection::enterReadHeaderLine() {
    refPtr<httpClient_RequestState> rs = frontRequest();
    if (!rs)
        return;
    rs->response->headers.clear();
    rs->response->trailers.clear();
    reportStatus("Reading response headers");
}

trigger httpClient_Connection::readHeaderLineState(const message_t &m) {
    if (m == ENTER_MESSAGE)
        enterStep(headerLineSignature, &httpClient_Connection::enterReadHeaderLine);
    if (m != RUN_MESSAGE)
        return trigger(true);
    const auto step = [&](httpClient_RequestState &rs) -> trigger {
        const received r = receive(rs);
        if (r.failed)
            throw std::runtime_error(socketOps::errMsg(r.errorCode));
        if (parseFieldLines(rs, r.ended, false)) {
            const int code = rs.response->statusCode;
            if (code >= 100 && code <= 199 && code != 101) {
                // An interim reply: the real one follows on the same connection. A 101 is the last reply
                // on it.
                rs.receiveBuffer.erase(0, static_cast<std::size_t>(rs.parsePosition));
                rs.parsePosition = 0;
                rs.interimReply = true;
                trans(&httpClient_Connection::readStatusLineState);
                return trigger(true);
            }
            chooseBody(rs);
            return trigger(true);
        }
        if (r.count == 0)
            checkIdle(rs);
        return waitOn(false);
    };
    return runOnFrontRequest(headerLineSignature, " - Unknown exception", "Timeout", step);
}

void httpClient_Connection::enterReadBody() {
    refPtr<httpClient_RequestState> rs = frontRequest();
    if (!rs)
        return;
    rs->response->body.clear();
    const auto length = findHeaderNoCase(rs->response->headers, "Content-Length");
    if (rs->noBody) {
        rs->bodyFlag = true;
        rs->bodyCount = 0;
    } else if (length != rs->response->headers.end()) {
        rs->bodyFlag = true;
        rs->bodyCount = std::atoi(length->second.c_str()); // checked when the head ended
    } else {
        rs->bodyFlag = false;
    }
    reportStatus("Reading response body (identity encoding)");
}

trigger httpClient_Connection::readBodyState(const message_t &m) {
    if (m == ENTER_MESSAGE)
        enterStep(bodySignature, &httpClient_Connection::enterReadBody);
    if (m != RUN_MESSAGE)
        return trigger(true);
    const auto step = [&](httpClient_RequestState &rs) -> trigger {
        const received r = receive(rs);
        const std::size_t from = static_cast<std::size_t>(rs.parsePosition);
        const std::size_t available = rs.receiveBuffer.size() - from;
        if (rs.bodyFlag && available >= static_cast<std::size_t>(rs.bodyCount)) {
            // Exactly the announced bytes; anything after them is not ours (the completion renews the socket).
            rs.response->body.assign(rs.receiveBuffer, from, static_cast<std::size_t>(rs.bodyCount));
            rs.parsePosition += rs.bodyCount;
            trans(&httpClient_Connection::requestCompleteState);
            return trigger(true);
        }
        if (!rs.bodyFlag && available > maxBodyBytes)
            throw std::runtime_error(tooLarge);
        if (r.failed && rs.bodyFlag)
            throw std::runtime_error(socketOps::errMsg(r.errorCode));
        if (r.failed || r.ended) {
            // A body cut short of its announced length is a failed attempt, not a response.
            if (rs.bodyFlag)
                throw std::runtime_error(prematureEnd);
            rs.response->body.assign(rs.receiveBuffer, from, std::string::npos);
            rs.parsePosition = static_cast<int>(rs.receiveBuffer.size());
            resetSocket();
            trans(&httpClient_Connection::requestCompleteState);
            return trigger(true);
        }
        if (r.count == 0)
            checkIdle(rs);
        return waitOn(false);
    };
    return runOnFrontRequest(bodySignature, " - Unknown exception", "Timeout", step);
}

void httpClient_Connection::enterReadBodyChunked() {
    refPtr<httpClient_RequestState> rs = frontRequest();
    if (!rs)
        return;
    rs->response->body.clear();
    rs->bodyFlag = false;
    rs->bodyStart = rs->parsePosition;
    reportStatus("Reading response body (chunked encoding)");
}

trigger httpClient_Connection::readBodyChunkedState(const message_t &m) {
    if (m == ENTER_MESSAGE)
        enterStep(chunkedSignature, &httpClient_Connection::enterReadBodyChunked);
    if (m != RUN_MESSAGE)
        return trigger(true);
    const auto step = [&](httpClient_RequestState &rs) -> trigger {
        const received r = receive(rs);
        const bool ended = r.ended || r.failed; // in a chunked body a receive error is an early end
        std::string &buffer = rs.receiveBuffer;
        const std::size_t bodyStart = static_cast<std::size_t>(rs.bodyStart);
        while (static_cast<std::size_t>(rs.parsePosition) < buffer.size()) {
            const std::size_t from = static_cast<std::size_t>(rs.parsePosition);
            if (!rs.bodyFlag) {
                const std::size_t c = findLineEnd(rs);
                if (c == std::string::npos)
                    break;
                std::size_t size = 0;
                if (!httpSyntax::chunkSize(buffer, from, c, maxBodyBytes, size))
                    throw std::runtime_error(badlyFormed);
                // The line, the data and the CR LF after it: each line alone is short, their sum need not be.
                if (size > maxBodyBytes || c + 2 + size + 2 - bodyStart > maxBodyBytes)
                    throw std::runtime_error(tooLarge);
                rs.bodyCount = static_cast<int>(size);
                rs.bodyFlag = true;
                rs.parsePosition = static_cast<int>(c + 2);
                if (rs.bodyCount == 0) {
                    rs.headStart = rs.parsePosition; // the trailer block has the head's bounds
                    rs.fieldLines = 0;
                    rs.foldInto = 0; // a folded first trailer continues no field
                    trans(&httpClient_Connection::entityTrailersState);
                    return trigger(true);
                }
            } else {
                const std::size_t count = static_cast<std::size_t>(rs.bodyCount);
                if (buffer.size() - from < count + 2)
                    break;
                // Anything but CR LF after the data: the size line lied, or framing bytes would become body.
                if (buffer.compare(from + count, 2, "\r\n") != 0)
                    throw std::runtime_error(badlyFormed);
                rs.response->body.append(buffer, from, count);
                rs.parsePosition += rs.bodyCount + 2;
                rs.bodyFlag = false;
            }
        }
        // What is left is an unfinished line or chunk, all of it held for this body.
        if (buffer.size() - bodyStart > maxBodyBytes)
            throw std::runtime_error(tooLarge);
        if (ended)
            throw std::runtime_error(prematureEnd);
        if (r.count == 0)
            checkIdle(rs);
        return waitOn(false);
    };
    return runOnFrontRequest(chunkedSignature, " - Unknown exception.", "Timeout", step);
}

trigger httpClient_Connection::entityTrailersState(const message_t &m) {
    if (m != RUN_MESSAGE)
        return trigger(true);
    const auto step = [&](httpClient_RequestState &rs) -> trigger {
        const received r = receive(rs);
        if (r.failed)
            throw std::runtime_error(socketOps::errMsg(r.errorCode));
        if (parseFieldLines(rs, r.ended, true)) {
            trans(&httpClient_Connection::requestCompleteState);
            return trigger(true);
        }
        if (r.count == 0)
            checkIdle(rs);
        return waitOn(false);
    };
    return runOnFrontRequest(trailersSignature, " - Unknown exception", "Timeout", step);
}
