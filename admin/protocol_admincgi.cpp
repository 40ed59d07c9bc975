// protocol_admincgi: construction, the reply path every admin answer leaves through (queue, count, send,
// close) and the release of what the handler owns. Nothing here reads the configuration or a stream.
#include "admin/protocol_admincgi.h"

#include "config/configReload.h"
#include "foundation/bandWidth.h"
#include "foundation/gzipUtil.h"
#include "foundation/stringUtil.h"
#include "service/logPrefix.h"
#include "streams/browserSafetyHeads.h"
#include "streams/ripList.h"

using uniString::utf8;

protocol_admincgi::protocol_admincgi(socketOps::tSOCKET s, const utf8 &hostName, const utf8 &address,
                                     int port, const HTTPRequestInfo &request)
    : connectionStates(s, dstAddrLogString(hostName, port)), m_request(request), m_hostName(hostName),
      m_address(address), m_port(port) {
    m_state = &protocol_admincgi::state_Initial;
}

protocol_admincgi::~protocol_admincgi() {
    // The socket goes with connectionStates; the log viewer's file and deflate stream go here, also when the
    // connection ended before the viewer's last state (deflateEnd is harmless on a stream never started).
    if (m_logFile) {
        ::fclose(m_logFile);
        m_logFile = nullptr;
    }
    ::deflateEnd(&m_deflateStream);
}

runnable *protocol_admincgi::make(socketOps::tSOCKET s, const utf8 &hostName, const utf8 &address, int port,
                                  const HTTPRequestInfo &request) {
    return new protocol_admincgi(s, hostName, address, port, request);
}

runnable::timeSliceResult protocol_admincgi::timeSlice() { return runState(); }

utf8 protocol_admincgi::name() const { return "protocol_admincgi"; }

utf8 protocol_admincgi::withBrowserSafetyHeads(const utf8 &reply) {
    // No other site may frame an admin page (a click inside the frame is the administrator's own), and the
    // pages, reports and art carry peer text that must never be sniffed into a page. A report or art opened
    // in a tab of its own runs nothing: an XML report renders the markup a source put into a title.
    static const std::string lines = std::string(browserSafetyHeads::noFraming) + browserSafetyHeads::noSniff;
    std::string text = reply.toStdString();
    if (browserSafetyHeads::isHTMLPage(text))
        return utf8(browserSafetyHeads::withHeadLines(std::move(text), lines.c_str()));
    // The one policy line stands where a page has its framing rule's.
    text = browserSafetyHeads::withHeadLines(std::move(text), browserSafetyHeads::noSniff);
    text = browserSafetyHeads::withDataDocumentPolicy(std::move(text), browserSafetyHeads::adminDataDocument);
    return utf8(browserSafetyHeads::withHeadLines(std::move(text), "X-Frame-Options: SAMEORIGIN\r\n"));
}

void protocol_admincgi::sendMessageAndClose(const utf8 &reply, timeSliceResult &result) {
    m_replyBuffer = withBrowserSafetyHeads(reply);
    // Counted when queued: a peer that leaves half way still cost what was prepared for it.
    bandWidth::updateAmount(bandWidth::PRIVATE_WEB, m_replyBuffer.size());
    sendExternalThen(m_replyBuffer.data(), m_replyBuffer.size(), &protocol_admincgi::state_Close);
    result.writeSockets.insert(m_socket);
}

utf8 protocol_admincgi::onePieceReply(const utf8 &head, utf8 body, bool gzip, bool blankInContentLength) {
    utf8 reply = head;
    if (gzip && gzipCompress(body))
        reply += "Content-Encoding:gzip\r\n";
    reply += blankInContentLength ? "Content-Length: " : "Content-Length:";
    reply += stringUtil::tos(body.size()) + "\r\n\r\n";
    reply += body;
    return reply;
}

void protocol_admincgi::reloadReservedLists() { ::reloadReservedLists(); }
bool protocol_admincgi::reloadConfig(bool force) { return ::reloadConfig(force); }

runnable::timeSliceResult protocol_admincgi::state_Close() { return finished(); }

utf8 protocol_admincgi::queryValue(const char *name) const {
    const auto found = m_request.queryParameters.find(utf8(name));
    return found == m_request.queryParameters.end() ? utf8() : found->second;
}
