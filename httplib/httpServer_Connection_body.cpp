// httpServer_Connection: the request body, identity (exactly Content-Length bytes) or chunked (size
// lines, data each followed by CR LF, trailers kept apart from the head). Lengths and sizes are digits
// only, bounded by the listener's body limit, which a chunked body meets with all its bytes, size lines and
// extensions included; head and body together meet the request's time limit.
#include "httplib/httpServer_Connection.h"

#include "httplib/httpServer_SocketListener.h"
#include "httplib/httpSyntax.h"

#include <stdexcept>

namespace {

const char *const bodySignature =
    "trigger httpServer_Connection::readBodyState(const httpServer_Connection::message_t&)";
const char *const chunkSizeSignature =
    "trigger httpServer_Connection::readBodyChunkedSizeState(const httpServer_Connection::message_t&)";
const char *const chunkContentSignature =
    "trigger httpServer_Connection::readBodyChunkedContentState(const httpServer_Connection::message_t&)";
const char *const trailersSignature =
    "trigger httpServer_Connection::readBodyChunkedTrailersState(const httpServer_Connection::message_t&)";

const char *const badlyFormed = "Badly formed http request";
const char *const tooLarge = "Request body too large";

// A Content-Length: a sign, junk or nothing at all is a malformed request; a value beyond limit is
// reported as limit + 1 (so twenty nines cannot wrap into a small length).
std::size_t parseLength(const std::string &text, std::size_t limit) {
    if (text.empty())
        throw std::runtime_error(badlyFormed);
    std::size_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            throw std::runtime_error(badlyFormed);
        if (value <= limit)
            value = value * 10 + static_cast<std::size_t>(c - '0');
    }
    return value > limit ? limit + 1 : value;
}

} // namespace

// ---- identity ------------------------------------------------------------------------------------

trigger httpServer_Connection::readBodyState(const message_t &m) {
    if (m == ENTER_MESSAGE) {
        request->body.clear();
        request->bodyCount = 0;
        m_bodyFailure = nullptr;
        const auto it = request->headers.find("content-length");
        if (it != request->headers.end()) {
            // Judged here, reported at the first slice: entering a state may not throw.
            try {
                const std::size_t length = parseLength(it->second, listener.limits.maxBodyBytes);
                if (length > listener.limits.maxBodyBytes)
                    m_bodyFailure = tooLarge;
                else
                    request->bodyCount = static_cast<int>(length);
            } catch (const std::exception &) {
                m_bodyFailure = badlyFormed;
            }
        }
    }
    if (m != RUN_MESSAGE)
        return trigger(true);
    try {
        if (m_bodyFailure)
            throw std::runtime_error(m_bodyFailure);
        const std::size_t need = static_cast<std::size_t>(request->bodyCount);
        received r;
        if (receiveBuffer.size() - parsePosition < need)
            r = receiveData(); // only what the body still lacks: requests sent ahead wait in the socket
        if (receiveBuffer.size() - parsePosition < need) {
            if (r.failed)
                throw std::runtime_error(socketOps::errMsg(r.errorCode));
            if (r.closed)
                throw std::runtime_error("Premature socket close");
            checkIdle();
            checkRequestTime();
            return waitToRead();
        }
        // Exactly the announced length: what follows belongs to no request.
        request->body = receiveBuffer.substr(parsePosition, need);
        parsePosition += static_cast<uint32_t>(need);
        trans(&httpServer_Connection::requestCompleteState);
        return trigger(true);
    } catch (...) {
        return fail(bodySignature, false, " - Unknown exception");
    }
}

// ---- chunked -------------------------------------------------------------------------------------

trigger httpServer_Connection::readBodyChunkedStartState(const message_t &m) {
    if (m == ENTER_MESSAGE) {
        request->body.clear();
        m_bodyStart = parsePosition;
    }
    if (m == RUN_MESSAGE)
        trans(&httpServer_Connection::readBodyChunkedSizeState);
    return trigger(true);
}

void httpServer_Connection::takeChunkSize(std::size_t lineEnd) {
    // Every byte of the body counts, size lines and extensions too: so far, this line and the CR LF that
    // ends its data.
    const std::size_t held = lineEnd + 4 - m_bodyStart;
    if (held > listener.limits.maxBodyBytes)
        throw std::runtime_error(tooLarge);
    const std::size_t room = listener.limits.maxBodyBytes - held;
    std::size_t size = 0;
    if (!httpSyntax::chunkSize(receiveBuffer, parsePosition, lineEnd, room, size))
        throw std::runtime_error(badlyFormed);
    if (size > room)
        throw std::runtime_error(tooLarge);
    request->bodyCount = static_cast<int>(size);
    parsePosition = static_cast<uint32_t>(lineEnd + 2);
}

trigger httpServer_Connection::readBodyChunkedSizeState(const message_t &m) {
    if (m == ENTER_MESSAGE)
        request->bodyCount = 0;
    if (m != RUN_MESSAGE)
        return trigger(true);
    try {
        std::size_t lineEnd;
        if (!readLine(lineEnd, parsePosition)) {
            // All that is held past the parsed part is this unfinished line.
            if (receiveBuffer.size() - m_bodyStart > listener.limits.maxBodyBytes)
                throw std::runtime_error(tooLarge);
            checkRequestTime();
            return waitToRead();
        }
        takeChunkSize(lineEnd);
        if (request->bodyCount != 0)
            trans(&httpServer_Connection::readBodyChunkedContentState);
        else
            trans(&httpServer_Connection::readBodyChunkedTrailersState);
        return trigger(true);
    } catch (...) {
        return fail(chunkSizeSignature, false, " - Unknown exception.");
    }
}

trigger httpServer_Connection::readBodyChunkedContentState(const message_t &m) {
    if (m != RUN_MESSAGE)
        return trigger(true);
    try {
        const std::size_t need = static_cast<std::size_t>(request->bodyCount);
        received r;
        if (receiveBuffer.size() - parsePosition < need + 2)
            r = receiveData(); // only what the chunk still lacks: the buffer stays near the parsed part
        if (r.failed)
            throw std::runtime_error(socketOps::errMsg(r.errorCode));
        if (receiveBuffer.size() - parsePosition >= need + 2) {
            // Anything but CR LF after the data: the size line lied, or framing bytes would become body.
            if (receiveBuffer.compare(parsePosition + need, 2, "\r\n") != 0)
                throw std::runtime_error(badlyFormed);
            request->body.append(receiveBuffer, parsePosition, need);
            parsePosition += static_cast<uint32_t>(need + 2);
            trans(&httpServer_Connection::readBodyChunkedSizeState);
            return trigger(true);
        }
        // A peer that sent its whole body and then closed its side has not ended early.
        if (r.closed)
            throw std::runtime_error("Premature end of stream");
        checkIdle();
        checkRequestTime();
        return waitToRead();
    } catch (...) {
        return fail(chunkContentSignature, false, " - Unknown exception.");
    }
}

trigger httpServer_Connection::readBodyChunkedTrailersState(const message_t &m) {
    if (m == ENTER_MESSAGE) {
        m_fieldLines = 0;
        m_blockStart = parsePosition;
    }
    if (m != RUN_MESSAGE)
        return trigger(true);
    try {
        for (;;) {
            std::size_t lineEnd;
            if (!readLine(lineEnd, m_blockStart)) {
                checkRequestTime();
                return waitToRead();
            }
            if (lineEnd == parsePosition) {
                parsePosition += 2;
                trans(&httpServer_Connection::requestCompleteState);
                return trigger(true);
            }
            takeFieldLine(lineEnd, true);
        }
    } catch (...) {
        return fail(trailersSignature, true, " - Unknown exception");
    }
}
