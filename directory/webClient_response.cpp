// webClient, reply side: status and header lines, bodies by length, to the close or in chunks, trailers,
// redirects, the hand-over to gotResponse, the retry wait and the give-up. Every count and size from the
// server is bounded before it is used: head and trailer lines, body bytes, chunk sizes, a Location's port.
#include "directory/webClient.h"

#include "config/config.h"
#include "directory/webClientClock.h"
#include "foundation/exceptions.h"
#include "foundation/httpFieldList.h"
#include "foundation/logSafeText.h"
#include "foundation/stringUtil.h"
#include "foundation/systemLogger.h"
#include "service/runState.h"
#include "service/socketIO.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>

using uniString::utf8;

namespace {

utf8 trimmed(const utf8 &t) { return stringUtil::stripChar(t, &stringUtil::myspace, true, true); }

long clockNow() { return static_cast<long>(webClientClock::now()); }

bool sameHostName(const utf8 &a, const utf8 &b) { return stringUtil::toLower(a) == stringUtil::toLower(b); }

bool hasControlByte(const utf8 &t) {
    return std::any_of(t.begin(), t.end(), [](unsigned char c) { return c < 0x20 || c == 0x7F; });
}

bool hasControlByteButTab(const utf8 &t) {
    return std::any_of(t.begin(), t.end(),
                       [](unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7F; });
}

// The leading decimal number of a Content-Length value, as atoi reads it, without overflowing:
// -1 for a negative one (not announced), LLONG_MAX for one too large to hold.
long long contentLength(const utf8 &text) {
    std::size_t i = 0;
    while (i < text.size() && stringUtil::myspace(text[i]))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    long long v = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
        v = v > (LLONG_MAX - 9) / 10 ? LLONG_MAX : v * 10 + (text[i] - '0');
    if (negative && v > 0)
        return -1;
    return v;
}

// A chunk size in hexadecimal as sscanf "%x" reads it (an optional 0x, text that is not hexadecimal is 0);
// false when it does not fit a signed 32-bit count.
bool chunkSize(const utf8 &text, int &size) {
    std::size_t i = 0;
    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
        i = 2;
    long long v = 0;
    for (; i < text.size(); ++i) {
        const unsigned char c = text[i];
        int d = -1;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        if (d < 0)
            break;
        v = v * 16 + d;
        if (v > INT_MAX)
            return false;
    }
    size = static_cast<int>(v);
    return true;
}

bool allDigits(const utf8 &t) {
    return !t.empty() &&
           std::all_of(t.begin(), t.end(), [](unsigned char c) { return c >= '0' && c <= '9'; });
}

// "HTTP/" with a major and a minor version, and a code of three digits.
bool wellFormedStatus(const utf8 &version, const utf8 &code) {
    if (code.size() != 3 || !allDigits(code) || version.substr(0, 5) != "HTTP/")
        return false;
    const utf8 numbers = version.substr(5);
    const auto dot = numbers.find('.');
    return dot != utf8::npos && allDigits(numbers.substr(0, dot)) && allDigits(numbers.substr(dot + 1));
}

} // namespace

// "close" among the Connection options, in any case ("Connection: Close", "keep-alive, close"); an HTTP/1.0
// reply without "keep-alive"; or options that are no list of names (a fold inside them): the server may
// close after this reply, so the next request gets a fresh connection.
bool webClient::endsConnection(const utf8 &options) const {
    const std::string list = options.toStdString();
    return httpFieldList::hasElement(list, "close") || !httpFieldList::isTokenList(list) ||
           (m_replyEndsConnection && !httpFieldList::hasElement(list, "keep-alive"));
}

utf8 webClient::loggedLine() const {
    utf8 line = m_lineBuffer;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
    return logSafeText(line);
}

// ---- head ----

runnable::timeSliceResult webClient::state_BeginResponse() {
    m_response = response();
    m_headLines = 0;
    m_trailerLines = 0;
    m_lastHeaderName.clear();
    m_replyEndsConnection = false;
    m_phase = phase::statusLine;
    readLineFor(&webClient::state_HeaderLine);
    return again();
}

runnable::timeSliceResult webClient::state_HeaderLine() {
    m_lastActivity = clockNow();
    const utf8 t = trimmed(m_lineBuffer);

    // Lines are counted, not keys: repeated keys or status lines read again cannot make a head endless.
    if (m_response.code == 0 || !t.empty())
        if (static_cast<unsigned long long>(++m_headLines) > globalConfig().maxHeaderLineCount() + 1ULL)
            throwEx<std::runtime_error>(m_logPrefix +
                                        "Badly formed HTTP response. Max header lines exceeded.");

    if (m_response.code == 0) {
        const auto blank = t.find(' ');
        if (blank == utf8::npos)
            throwEx<std::runtime_error>(m_logPrefix + "Badly formed HTTP response [" + loggedLine() + "]");
        const utf8 rest = trimmed(t.substr(blank));
        const auto second = rest.find(' ');
        if (second == utf8::npos)
            throwEx<std::runtime_error>(m_logPrefix + "Badly formed HTTP response [" + loggedLine() + "]");
        m_response.code = rest.substr(0, second).toInt();
        // A line without a code is read past; one with a code must be a status line through and through, or
        // a garbled reply could pass for a redirect: a bare CR or a NUL in its reason phrase too.
        if (m_response.code != 0 &&
            (!wellFormedStatus(t.substr(0, blank), rest.substr(0, second)) || hasControlByteButTab(t)))
            throwEx<std::runtime_error>(m_logPrefix + "Badly formed HTTP response [" + loggedLine() + "]");
        m_response.reason = trimmed(rest.substr(second));
        m_replyEndsConnection = t.substr(0, blank) == "HTTP/1.0";
        readLineFor(&webClient::state_HeaderLine);
        return again();
    }

    if (!t.empty() && (m_lineBuffer[0] == ' ' || m_lineBuffer[0] == '\t')) {
        // A folded line goes on with the header above it, the fold read as one space: taken as a header of
        // its own, " Content-Length: 2" would frame a body that the server framed otherwise.
        if (m_lastHeaderName.empty())
            throwEx<std::runtime_error>(m_logPrefix + "Badly formed HTTP header line [" + loggedLine() + "]");
        utf8 &stored = m_response.headers[m_lastHeaderName];
        stored = stored.empty() ? t : stored + " " + t;
        readLineFor(&webClient::state_HeaderLine);
        return again();
    }

    if (!t.empty()) {
        const auto colon = t.find(':');
        if (colon == utf8::npos)
            throwEx<std::runtime_error>(m_logPrefix + "Badly formed HTTP header line [" + loggedLine() + "]");
        const utf8 key = trimmed(t.substr(0, colon));
        if (key.empty())
            throwEx<std::runtime_error>(m_logPrefix + "Bad HTTP header string [" + loggedLine() + "]");
        const utf8 name = stringUtil::toLower(key);
        m_lastHeaderName = name;
        const utf8 value = trimmed(t.substr(colon + 1));
        utf8 &stored = m_response.headers[name];
        // Connection lines add up: "close" on any of them closes.
        if (name == "connection")
            stored = httpFieldList::joined(stored.toStdString(), value.toStdString());
        else
            stored = value;
        readLineFor(&webClient::state_HeaderLine);
        return again();
    }
    return endOfHead();
}

runnable::timeSliceResult webClient::endOfHead() {
    // Options first: under the queue lock the client takes no lock but the logger's.
    const bool debug = globalConfig().webClientDebug();
    const int maxRedirects = globalConfig().maxHTTPRedirects();
    std::lock_guard<KTQ_namespace::mutex> l(m_queueLock); // a redirect rewrites the front request
    if (debug)
        logDebug(m_logPrefix + headersText(m_response.headers));
    const int code = m_response.code;
    if (code == 200) {
        m_redirectCount = 0;
        m_phase = phase::body;
        const auto length = m_response.headers.find("content-length");
        const auto coding = m_response.headers.find("transfer-encoding");
        if (coding != m_response.headers.end() && coding->second.find("chunked") != utf8::npos) {
            readLineFor(&webClient::state_ChunkHeader);
            return again();
        }
        m_contentRemaining = -1;
        if (length != m_response.headers.end()) {
            const long long n = contentLength(length->second);
            if (n > static_cast<long long>(m_maxBodyBytes))
                throwEx<std::runtime_error>(m_logPrefix + "Response body exceeds " +
                                            stringUtil::tos(m_maxBodyBytes) + " bytes");
            m_contentRemaining = static_cast<int>(n);
        }
        m_state = &webClient::state_GetBody;
        return again();
    }
    if (code >= 300 && code <= 399)
        return followRedirect(maxRedirects);
    m_redirectCount = 0;
    const utf8 url = logSafeText(requestURL(m_requestQueue.front()));
    if (code >= 400 && code <= 499)
        throwEx<std::runtime_error>(m_logPrefix + "Request [" + url + "] returned error " +
                                    stringUtil::tos(code) + " " + logSafeText(m_response.reason));
    throwEx<std::runtime_error>(m_logPrefix + "Request [" + url + "] generated unknown HTTP response code (" +
                                stringUtil::tos(code) + ") " + logSafeText(m_response.reason));
}

// Called with m_queueLock held.
runnable::timeSliceResult webClient::followRedirect(int maxRedirects) {
    const auto found = m_response.headers.find("location");
    const utf8 location = found == m_response.headers.end() ? utf8() : found->second;
    const utf8 shown = logSafeText(location);
    logWarning(m_logPrefix + "Received redirect to " + shown);

    if (++m_redirectCount > maxRedirects)
        throwEx<std::runtime_error>(m_logPrefix + "Max redirects exceeded.");

    const utf8 parseError = m_logPrefix + " Parse error in url (" + shown + ")";
    const auto scheme = location.find("://");
    // Control bytes would end up inside the request line or the Host header.
    if (scheme == utf8::npos || hasControlByte(location))
        throwEx<std::runtime_error>(parseError);
    const utf8 rest = location.substr(scheme + 3);
    const auto colon = rest.find(':');
    const auto slash = rest.find('/');
    utf8 host, path;
    int port = 80;
    if (colon == utf8::npos || (slash != utf8::npos && slash < colon)) {
        host = rest.substr(0, slash);
        if (slash != utf8::npos)
            path = rest.substr(slash);
    } else {
        host = rest.substr(0, colon);
        const utf8 after = rest.substr(colon + 1);
        const auto next = after.find('/');
        port = after.substr(0, next).toInt();
        if (next != utf8::npos)
            path = after.substr(next);
    }
    if (host.empty() || port < 1 || port > 65535)
        throwEx<std::runtime_error>(parseError);
    if (path.empty())
        path = "/"; // a request line needs a target

    request &front = m_requestQueue.front();
    // Credentials and bodies go only to the host they were meant for.
    if (!sameHostName(host, front.host) && (!front.content.empty() || !front.queryVariables.empty()))
        throwEx<std::runtime_error>(m_logPrefix + "Redirect to another host refused [" + shown + "]");

    // The redirect's body is not read: unless there is none, its bytes would be the next reply on this
    // connection.
    const auto length = m_response.headers.find("content-length");
    const auto connection = m_response.headers.find("connection");
    const bool emptyBody = length != m_response.headers.end() && contentLength(length->second) == 0;
    const bool closing = endsConnection(connection == m_response.headers.end() ? utf8() : connection->second);
    if (!emptyBody || closing || !front.keepAlive)
        dropCurrentConnection();

    front.host = host;
    front.port = port;
    front.path = path;
    endAttempt(); // the new location gets an attempt of its own
    m_state = &webClient::state_Idle;
    return again();
}

// ---- body ----

runnable::timeSliceResult webClient::state_GetBody() {
    checkAttemptTime();
    if (m_contentRemaining == 0) {
        m_state = &webClient::state_ResponseComplete;
        return again();
    }
    return receiveBody(false);
}

runnable::timeSliceResult webClient::receiveBody(bool chunk) {
    unsigned char buffer[32768];
    const auto waitForData = [this] {
        timeSliceResult r;
        r.readSockets.insert(m_socket);
        r.timeoutSeconds = attemptSecondsLeft();
        return r;
    };
    for (;;) {
        // A server that sends without pause (up to the body bound) gets the worker for its share only.
        if (m_budget.spent())
            return m_budget.yield(waitForData());
        const std::size_t room = std::min(sizeof buffer, m_budget.left());
        const std::size_t want =
            m_contentRemaining < 0 ? room : std::min<std::size_t>(m_contentRemaining, room);
        const ssize_t n = ::recv(m_socket, buffer, want, 0);
        if (n > 0) {
            m_budget.take(static_cast<std::size_t>(n));
            if (m_response.body.size() + static_cast<std::size_t>(n) > m_maxBodyBytes)
                throwEx<std::runtime_error>(m_logPrefix + "Response body exceeds " +
                                            stringUtil::tos(m_maxBodyBytes) + " bytes");
            m_response.body.insert(m_response.body.end(), buffer, buffer + n);
            if (m_contentRemaining > 0)
                m_contentRemaining -= static_cast<int>(n);
            m_lastActivity = clockNow();
            if (m_contentRemaining == 0) {
                if (chunk)
                    readLineFor(&webClient::state_ChunkTerminator);
                else
                    m_state = &webClient::state_ResponseComplete;
                return again();
            }
            continue;
        }
        if (n == 0) {
            if (chunk || m_contentRemaining > 0)
                throwEx<retry_exception>(m_logPrefix + "Remote socket closed while waiting for stream data.");
            dropCurrentConnection(); // the body ran to the close: nothing more can go over it
            m_state = &webClient::state_ResponseComplete;
            return again();
        }
        const int e = errno;
        if (e == EINTR)
            continue;
        if (e == EAGAIN || e == EWOULDBLOCK)
            return waitForData();
        throwEx<retry_exception>(m_logPrefix + "Socket error while waiting for stream data. " +
                                 socketErrString(e));
    }
}

runnable::timeSliceResult webClient::state_ChunkHeader() {
    m_lastActivity = clockNow();
    utf8 t = trimmed(m_lineBuffer);
    const auto extension = t.find(';');
    if (extension != utf8::npos)
        t = trimmed(t.substr(0, extension));
    int size = 0;
    if (!chunkSize(t, size))
        throwEx<retry_exception>(m_logPrefix + "Bad content length in body chunk " + logSafeText(t));
    if (m_response.body.size() + static_cast<std::size_t>(size) > m_maxBodyBytes)
        throwEx<std::runtime_error>(m_logPrefix + "Response body exceeds " + stringUtil::tos(m_maxBodyBytes) +
                                    " bytes");
    m_contentRemaining = size;
    if (size > 0) {
        m_state = &webClient::state_GetChunk;
        return again();
    }
    readLineFor(&webClient::state_TrailerLine);
    return again();
}

runnable::timeSliceResult webClient::state_GetChunk() {
    checkAttemptTime();
    return receiveBody(true);
}

runnable::timeSliceResult webClient::state_ChunkTerminator() {
    if (!trimmed(m_lineBuffer).empty())
        throwEx<retry_exception>(m_logPrefix + "Chunk terminator was not empty.");
    readLineFor(&webClient::state_ChunkHeader);
    m_lastActivity = clockNow();
    return again();
}

runnable::timeSliceResult webClient::state_TrailerLine() {
    const utf8 t = trimmed(m_lineBuffer);
    if (t.empty()) {
        m_state = &webClient::state_ResponseComplete;
        return again();
    }
    const auto colon = t.find(':');
    if (colon == utf8::npos)
        throwEx<std::runtime_error>(m_logPrefix + "Badly formed HTTP trailer line [" + loggedLine() + "]");
    if (static_cast<unsigned long long>(++m_trailerLines) > globalConfig().maxHeaderLineCount())
        throwEx<std::runtime_error>(m_logPrefix + "Badly formed HTTP response. Max trailer lines exceeded.");
    const utf8 key = trimmed(t.substr(0, colon));
    const utf8 value = trimmed(t.substr(colon + 1));
    if (key.empty() || value.empty())
        throwEx<std::runtime_error>(m_logPrefix + "Bad HTTP trailer string [" + loggedLine() + "]");
    m_response.trailers[stringUtil::toLower(key)] = value;
    readLineFor(&webClient::state_TrailerLine);
    return again();
}

runnable::timeSliceResult webClient::state_ResponseComplete() {
    request done;
    {
        std::lock_guard<KTQ_namespace::mutex> l(m_queueLock);
        done = m_requestQueue.front();
    }
    gotResponse(done, m_response); // may throw: the request then stays queued as a failure
    {
        std::lock_guard<KTQ_namespace::mutex> l(m_queueLock);
        m_requestQueue.pop_front();
    }
    endAttempt();
    m_state = &webClient::state_Idle;
    const auto connection = m_response.headers.find("connection");
    if (endsConnection(connection == m_response.headers.end() ? utf8() : connection->second) || !done.keepAlive)
        dropCurrentConnection();
    return again();
}

// ---- retry wait and give-up ----

// Every queued request waits out its retry wait; a request queued meanwhile wakes the client and goes at
// once unless it must follow a waiting one. While the server stops, the client ends here unless a request
// may still go (a remove queued by the shutdown).
runnable::timeSliceResult webClient::state_Wait() {
    const long limit = timeoutLimit(); // options before the queue lock
    const time_t now = webClientClock::now();
    std::lock_guard<KTQ_namespace::mutex> l(m_queueLock);
    drainSignal();
    for (request &r : m_requestQueue)
        if (r.notBefore > now + limit) // the clock went back: the wait starts again
            r.notBefore = now + limit;
    const bool ready = m_requestQueue.empty() || nextReadyRequest(now) >= 0;
    if (getRunState() != 0 && !(ready && !m_requestQueue.empty()))
        return finished();
    if (ready) {
        m_state = &webClient::state_StartRequest;
        return again();
    }
    timeSliceResult r;
    r.readSockets.insert(m_signal.readEnd());
    r.timeoutSeconds = static_cast<int>(std::max<time_t>(1, earliestRetry(now) - now));
    return r;
}

void webClient::giveUpFrontRequest(std::unique_lock<KTQ_namespace::mutex> &held) {
    request &front = m_requestQueue.front();
    logError(m_logPrefix + "Request [" + logSafeText(requestURL(front)) + "] " +
             labelled("failed.", requestLabel(front)) + " Retries exceeded.");
    held.unlock();
    gotFailure(front);
    held.lock();
    m_requestQueue.pop_front();
    dropCurrentConnection();
    m_redirectCount = 0;
    endAttempt();
}

// ---- texts for debug lines (server bytes masked) ----

utf8 webClient::headersText(const std::map<utf8, utf8> &m) {
    utf8 out = "headers=[\n";
    for (const auto &[key, value] : m)
        out += "    " + logSafeText(key) + " : " + logSafeText(value) + "\n";
    out += "]\n";
    return out;
}

utf8 webClient::responseText(const response &r) {
    const utf8 body(std::string(r.body.begin(), r.body.end()));
    return "code=" + utf8(stringUtil::tos(r.code)) + " reason=" + logSafeText(r.reason) + "\n" +
           headersText(r.headers) + "body=[\n" + logSafeText(body) + "\n]";
}
