// protocol_admincgi's large replies (the Listeners page, the listener reports): the body is written, then
// compressed, a share per slice, and the handler gives its worker back between shares, so a report of
// thousands of listeners holds the listeners of that worker no longer than one of their own passes does.
// Every one-piece reply whose body is larger than a share is compressed and queued here too. A body that fits
// in one share is made in one go, as always.
#include "admin/protocol_admincgi.h"

#include "foundation/bandWidth.h"
#include "foundation/stringUtil.h"
#include "service/sliceBudget.h"

#include <algorithm>
#include <memory>

using uniString::utf8;

namespace {

constexpr int gzipWindowBits = 31; // a 32 KiB window with the gzip wrapper, as gzipCompress writes

} // namespace

protocol_admincgi::bodyWriter protocol_admincgi::rowsBody(utf8 before, std::size_t rows,
                                                          std::function<void(utf8 &, std::size_t)> row,
                                                          utf8 after) {
    auto next = std::make_shared<std::size_t>(0);
    auto start = std::make_shared<utf8>(std::move(before));
    return [next, start, rows, row = std::move(row), end = std::move(after)](utf8 &body, std::size_t share) {
        const std::size_t stop = body.size() + share;
        if (*next == 0) {
            body += *start;
            start->clear();
        }
        for (; *next < rows; ++*next) {
            if (body.size() >= stop)
                return false;
            row(body, *next);
        }
        body += end;
        return true;
    };
}

void protocol_admincgi::sendSlicedReply(const utf8 &head, bodyWriter writer, bool blankInContentLength,
                                        timeSliceResult &result) {
    m_slicedHead = head;
    m_slicedBlank = blankInContentLength;
    m_slicedBody.clear();
    if (writer(m_slicedBody, sliceBudget::bytesPerSlice)) {
        if (m_slicedBody.size() <= sliceBudget::bytesPerSlice) {
            sendMessageAndClose(onePieceReply(head, m_slicedBody, gzipAccepted(), blankInContentLength),
                                result);
            m_slicedBody.clear();
        } else {
            finishSlicedBody(result);
        }
        return;
    }
    m_bodyWriter = std::move(writer);
    m_state = &protocol_admincgi::state_WriteReplyBody;
    result.runSoon = true;
}

runnable::timeSliceResult protocol_admincgi::state_WriteReplyBody() {
    timeSliceResult result;
    if (!m_bodyWriter(m_slicedBody, sliceBudget::bytesPerSlice)) {
        result.runSoon = true;
        return result;
    }
    m_bodyWriter = nullptr;
    finishSlicedBody(result);
    return result;
}

void protocol_admincgi::finishSlicedBody(timeSliceResult &result) {
    m_gzipBody.clear();
    m_gzipAt = 0;
    m_slicedGzipped = false;
    m_state =
        gzipAccepted() ? &protocol_admincgi::state_CompressReplyBody : &protocol_admincgi::state_QueueReply;
    result.runSoon = true;
}

void protocol_admincgi::sendOnePieceReply(const utf8 &head, const utf8 &body, timeSliceResult &result,
                                          bool blankInContentLength) {
    if (body.size() <= sliceBudget::bytesPerSlice) {
        sendMessageAndClose(onePieceReply(head, body, gzipAccepted(), blankInContentLength), result);
        return;
    }
    // A large body made in one go (a long ban list) is still compressed and queued a share per slice.
    m_slicedHead = head;
    m_slicedBlank = blankInContentLength;
    m_slicedBody = body;
    finishSlicedBody(result);
}

runnable::timeSliceResult protocol_admincgi::state_CompressReplyBody() {
    timeSliceResult result;
    result.runSoon = true;
    if (m_gzipAt == 0 && deflateInit2(&m_deflateStream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, gzipWindowBits, 8,
                                      Z_DEFAULT_STRATEGY) != Z_OK) {
        // Not compressed then, as when compressing would not make it shorter.
        m_state = &protocol_admincgi::state_QueueReply;
        return result;
    }
    const std::size_t piece = std::min(sliceBudget::bytesPerSlice, m_slicedBody.size() - m_gzipAt);
    const bool last = m_gzipAt + piece == m_slicedBody.size();
    const bool ok = deflateInto(m_slicedBody.data() + m_gzipAt, piece, last);
    m_gzipAt += piece;
    if (ok && !last)
        return result;
    ::deflateEnd(&m_deflateStream);
    // Only a whole and shorter body goes compressed.
    m_slicedGzipped = ok && m_gzipBody.size() < m_slicedBody.size();
    if (m_slicedGzipped)
        m_slicedBody.swap(m_gzipBody);
    utf8().swap(m_gzipBody);
    m_state = &protocol_admincgi::state_QueueReply;
    return result;
}

bool protocol_admincgi::deflateInto(const unsigned char *data, std::size_t length, bool last) {
    // No flush between pieces: the body compresses as well as in one piece.
    z_stream &z = m_deflateStream;
    z.next_in = const_cast<unsigned char *>(data);
    z.avail_in = static_cast<uInt>(length);
    unsigned char buffer[16384];
    for (;;) {
        z.next_out = buffer;
        z.avail_out = sizeof buffer;
        const int rc = ::deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
        if (rc == Z_STREAM_ERROR)
            return false;
        m_gzipBody.append(buffer, sizeof buffer - z.avail_out);
        if (last ? rc == Z_STREAM_END : z.avail_out != 0)
            return true;
        if (rc == Z_BUF_ERROR && z.avail_out != 0)
            return false; // no progress possible
    }
}

runnable::timeSliceResult protocol_admincgi::state_QueueReply() {
    utf8 head = m_slicedHead;
    if (m_slicedGzipped)
        head += "Content-Encoding:gzip\r\n";
    head += m_slicedBlank ? "Content-Length: " : "Content-Length:";
    head += stringUtil::tos(m_slicedBody.size()) + "\r\n\r\n";
    // The safety lines go into the head alone: the body is sent as it is, never copied again.
    m_replyBuffer = withBrowserSafetyHeads(head);
    bandWidth::updateAmount(bandWidth::PRIVATE_WEB, m_replyBuffer.size() + m_slicedBody.size());
    sendExternalThen(m_replyBuffer.data(), m_replyBuffer.size(), &protocol_admincgi::state_SendReplyBody);
    return again();
}

runnable::timeSliceResult protocol_admincgi::state_SendReplyBody() {
    sendExternalThen(m_slicedBody.data(), m_slicedBody.size(), &protocol_admincgi::state_Close);
    return again();
}
