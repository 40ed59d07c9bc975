// pages::sendSWF and sendCrossDomainXML: read and compressed once by the configuration (under its resource
// lock), then copied out per request; the gzip copy goes only to a client that takes gzip.
#include "pages/keptFiles.h"

#include "config/config.h"
#include "foundation/stringUtil.h"
#include "listeners/protocol_HTTPStyle.h"
#include "streams/browserSafetyHeads.h"

using uniString::utf8;

namespace pages {

namespace {

void sendKept(protocol_HTTPStyle &handler, utf8 head, const utf8 &text, utf8 (config::*gzipCopy)() const,
              runnable::timeSliceResult &result) {
    utf8 gz;
    if ((handler.request().acceptEncoding & 1) != 0)
        gz = (globalConfig().*gzipCopy)();
    if (!gz.empty())
        head += "Content-Encoding:gzip\r\n";
    const utf8 &body = gz.empty() ? text : gz;
    head += "Content-Length:" + stringUtil::tos(body.size()) + "\r\n\r\n";
    head += body;
    handler.sendMessageAndClose(head, result);
}

} // namespace

void sendSWF(protocol_HTTPStyle &handler, runnable::timeSliceResult &result) {
    const utf8 text = globalConfig().getQuorvaneSWF();
    if (text.empty() || text == config::quorvaneSWFMissingReply) {
        handler.sendMessageAndClose(utf8(config::quorvaneSWFMissingReply), result);
        return;
    }
    sendKept(handler, "HTTP/1.1 200 OK\r\nContent-Type:application/x-shockwave-flash\r\n", text,
             &config::cachedQuorvaneSWFGzip, result);
}

void sendCrossDomainXML(protocol_HTTPStyle &handler, runnable::timeSliceResult &result) {
    sendKept(handler,
             utf8("HTTP/1.1 200 OK\r\nContent-Type:text/x-cross-domain-policy\r\nConnection:close\r\n") +
                 browserSafetyHeads::dataDocument,
             globalConfig().getCrossDomainPolicy(), &config::cachedCrossDomainPolicyGzip, result);
}

} // namespace pages
