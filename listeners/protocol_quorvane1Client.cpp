// protocol_quorvane1Client: construction, the attach state (stream lookup, admission, response head), the
// refusal and redirect replies, the teardown and the per-title W3C entry. Streaming lives in
// protocol_quorvane1Client_stream.cpp. Values from sources and the directory never reach a head unclean.
#include "listeners/protocol_quorvane1Client.h"

#include "config/config.h"
#include "foundation/bandWidth.h"
#include "foundation/logSafeText.h"
#include "foundation/monotonicClock.h"
#include "foundation/stringUtil.h"
#include "foundation/systemLogger.h"
#include "listeners/listenerAdmission.h"
#include "listeners/listenerAgents.h"
#include "listeners/listenerSteps.h"
#include "service/cannedReplies.h"
#include "service/logPrefix.h"
#include "service/preLoginLog.h"
#include "service/userAgents.h"
#include "streams/browserSafetyHeads.h"
#include "streams/stats.h"

#include <string>

using uniString::utf8;

namespace {

// The name has to bring its own colon, since none is added. The value goes through
// replyHeaderValue before it is joined to the head.
utf8 headerLine(const char *name, const utf8 &value) {
    return utf8(std::string(name) + replyHeaderValue(std::string_view(value.chars(), value.size())) + "\r\n");
}

// "icy-metadata" asks for inline metadata unless it is missing, empty or begins with f, n or 0.
bool metadataRequested(const std::map<utf8, utf8> &headers) {
    const auto it = headers.find(utf8("icy-metadata"));
    if (it == headers.end() || it->second.empty())
        return false;
    const unsigned char c = it->second[0];
    return c != 'f' && c != 'F' && c != 'n' && c != 'N' && c != '0';
}

} // namespace

protocol_quorvane1Client::protocol_quorvane1Client(socketOps::tSOCKET s, unsigned long streamID,
                                                   const utf8 &hostName, const utf8 &address, int port,
                                                   const protocol_HTTPStyle::HTTPRequestInfo &request)
    : connectionStates(-1, dstAddrLogString(hostName, port)), m_hostName(hostName), m_address(address),
      m_port(port), m_connectTime(monotonicClock::seconds()), m_titleStartTime(m_connectTime),
      m_request(request), m_streamID(streamID) {
    // The base was given -1, so a throw from the member initialisers leaves the socket with the
    // caller, and handOffTo closes it there.
    m_socket = s;
    m_state = &protocol_quorvane1Client::state_AttachToStream;
    m_nextState = &protocol_quorvane1Client::state_Close;

    if (globalConfig().quorvane1ClientDebug())
        logDebug(m_logPrefix + "protocol_quorvane1Client");

    const auto icy = m_request.queryParameters.find(utf8("icy"));
    const utf8 form = icy == m_request.queryParameters.end() ? utf8() : stringUtil::toLower(icy->second);
    // "icy=http" in any letter case forces the HTTP form. A missing or empty value leaves the
    // choice to the disableICY setting, and any other value, such as "icy=1", keeps the member's
    // default.
    if (form == "http") {
        m_httpResponse = true;
        m_clientType = listenerClientType::httpForm;
    } else if (form.empty()) {
        m_httpResponse = globalConfig().disableICY();
    }

    // The HTTP form never carries inline metadata.
    if (m_request.url.find("/;&topspeed=on") != utf8::npos || m_httpResponse)
        m_sendMetadata = false;

    // The number is judged as a signed 32-bit value, as in workOutRouteValues, so 0 and 4294967295
    // both become stream 1.
    if (static_cast<int32_t>(m_streamID) < 1)
        m_streamID = 1;
}

protocol_quorvane1Client::~protocol_quorvane1Client() {
    // Each step runs even when an earlier one failed: the table must never keep a pointer to this object,
    // and the stream reference must be given back.
    const auto guarded = [](auto &&step) {
        // An exception that left the destructor would end the program, so each step swallows its
        // own.
        try {
            step();
        } catch (...) {
        }
    };
    guarded([&] {
        if (globalConfig().quorvane1ClientDebug())
            logDebug(m_logPrefix + "~protocol_quorvane1Client");
        if (globalConfig().logClients() && !m_noCloseLog)
            logInfo(m_logPrefix + "Quorvane 1 client connection closed (" +
                    stringUtil::tos(monotonicClock::seconds() - static_cast<long>(m_connectTime)) +
                    " seconds) [Bytes: " + stringUtil::tos(m_totalBytes) + "]" +
                    listenerSteps::skipsText(m_skips) + " Agent: `" + logSafeText(m_userAgent) +
                    "', UID: " + stringUtil::tos(uid()));
    });
    guarded([&] {
        // Clients let in without a record have nothing to remove from the stats table.
        if (m_counted) {
            stats::refreshHostName(m_streamID, this, m_hostName); // for the last W3C entry below
            stats::removeClient(m_streamID, this);
        }
    });
    // A client that was never attached has no stream reference, so it gives none back and writes
    // no title entry. The final entry can follow the release because it uses only this object's
    // own fields.
    if (m_stream) {
        guarded([&] { m_watch.release(); });
        guarded([&] { streamData::releaseStream(m_logPrefix, m_stream); });
        m_stream = nullptr;
        guarded([&] { writeTitleW3CEntry(); });
    }
    socketOps::closeAndInvalidate(m_socket);
}

utf8 protocol_quorvane1Client::name() const { return utf8("protocol_quorvane1Client"); }

// Callers keep the reply in a member, m_responseHead or m_rejectResponse, so that its bytes still
// exist when the socket becomes writable. The full length is counted as sent here, before any of
// it goes out.
void protocol_quorvane1Client::sendResponse(timeSliceResult &result, const utf8 &reply, state_t next) {
    bandWidth::updateAmount(bandWidth::CLIENT_V1_SENT, reply.size());
    sendExternalThen(reply.data(), reply.size(), next);
    result.writeSockets.insert(m_socket);
    const int t = streamInactivityTime();
    result.timeoutSeconds = t > 0 ? t : 0;
}

runnable::timeSliceResult protocol_quorvane1Client::state_AttachToStream() {
    if (globalConfig().quorvane1ClientDebug())
        logDebug(m_logPrefix + "state_AttachToStream");
    timeSliceResult result;

    // The prefix set by the constructor holds only host and port. From here on the log lines carry
    // the stream number too.
    m_logPrefix = dstStreamAddrLogString(m_hostName, m_port, m_streamID);
    m_userAgent = listenerUserAgent(m_request.headers);
    // Or-ed in, so that an httpForm type set by the constructor is kept beside the bits found from
    // the agent.
    m_clientType |= listenerClientTypeBits(stringUtil::toLower(m_userAgent));

    const listenerAdmission a =
        admitListener(m_streamID, this, m_hostName, m_address, m_port, m_userAgent, m_clientType, m_stream);
    // Admission decides the reply: an unavailable stream gets a 401, a moved one a redirect, and a
    // full one a redirect to its backup server or, without one, a 503. Only admitted leaves the
    // switch.
    switch (a.outcome) {
    case listenerAdmission::notAvailable:
        return streamNotAvailable(result, a);
    case listenerAdmission::moved:
        return rejectOrRedirect(result, a.movedURL, 2);
    case listenerAdmission::refused:
        if (!a.info.backupServer.empty())
            return rejectOrRedirect(result, a.info.backupServer, 1);
        return rejectOrRedirect(result, utf8(), 0);
    case listenerAdmission::admitted:
        break;
    }
    return acceptListener(result, a.info, a.trusted);
}

runnable::timeSliceResult protocol_quorvane1Client::acceptListener(timeSliceResult &result,
                                                                   const streamData::streamInfo &info,
                                                                   bool trusted) {
    const utf8 agent = stringUtil::toLower(m_userAgent);
    // Only the product's tools from a trusted peer were let in without a record.
    m_counted = !(trusted && isOfficialUserAgent(agent));

    // The header can only turn metadata off. If the constructor already ruled it out, as for the
    // HTTP form, "icy-metadata: 1" does not bring it back.
    if (m_sendMetadata)
        m_sendMetadata = metadataRequested(m_request.headers);

    const unsigned configured = static_cast<unsigned>(globalConfig().metaInterval());
    // Settings of 0 or 100 become 256, while 8192 stays. This has to be settled before the head is
    // built, because icy-metaint announces the number to the player.
    m_metaInterval = configured < 256 ? 256 : configured;

    // A relay sees "icy-pub:0" for a public stream unless allowPublicRelay is set, while other
    // clients see the stream's real flag.
    const bool hidePublic = isRelayUserAgent(agent) && !info.allowPublicRelay;
    std::string head = fillVersionPlaceholder(m_httpResponse ? replyHTTP200 : replyICY200);
    head += headerLine("icy-name:", info.streamName).toStdString();
    head += headerLine("icy-genre:", info.streamGenre).toStdString();
    head += headerLine("icy-url:", info.streamURL).toStdString();
    // The bytes are the source's: a browser that opens the stream must never take them for a page. The type
    // goes as judged, byte for byte (never through a writer that drops bytes).
    head += "content-type:" + browserSafetyHeads::streamContentType(info.contentType.toStdString()) + "\r\n";
    if (m_httpResponse)
        head += browserSafetyHeads::noSniff;
    head += std::string("icy-pub:") + (hidePublic ? "0" : (info.streamPublic ? "1" : "0")) + "\r\n";
    // A player that reads this line expects a metadata block after every so many audio bytes, so
    // it is sent only if metadata will really follow.
    if (m_sendMetadata)
        head += "icy-metaint:" + stringUtil::tos(m_metaInterval) + "\r\n";
    // The doubled line break ends the head. A header added after this line would be taken for
    // audio.
    head += "icy-br:" + stringUtil::tos(info.bitrate) + "\r\n\r\n";
    m_responseHead = utf8(head);

    if (globalConfig().quorvane1ClientDebug())
        logDebug(m_logPrefix + "Sending [" + m_responseHead + "]");

    sendResponse(result, m_responseHead, &protocol_quorvane1Client::state_InitiateStream);

    // The reply is already set up at this point. What follows is logging and the stream message,
    // and with client logging off both are skipped.
    if (!globalConfig().logClients())
        return result;

    if (isMessageSenderAgent(agent)) {
        utf8 message;
        if (!messageSenderText(m_userAgent, message))
            return result;
        const utf8 tag = utf8("[MESSAGE sid=") + stringUtil::tos(m_streamID) + "] ";
        // The sender's connection goes on as usual, but a message from a peer that is not trusted
        // is only logged as ignored and never reaches the stream.
        if (!trusted) {
            logWarning(tag + "Message from " + m_address + " ignored: not a trusted address.");
            return result;
        }
        logWarning(tag + logSafeText(message));
        m_noCloseLog = true;
        m_stream->setStreamMessage(message);
    } else if (m_counted || !(agent == "quorvane metadata puller")) {
        logInfo(m_logPrefix + "Quorvane 1 client connection accepted. User-Agent: `" +
                logSafeText(m_userAgent) + "', UID: " + stringUtil::tos(uid()));
    }
    return result;
}

runnable::timeSliceResult protocol_quorvane1Client::streamNotAvailable(timeSliceResult &result,
                                                                       const listenerAdmission &a) {
    m_noCloseLog = true;
    const bool logClients = globalConfig().logClients();
    if (logClients && !(a.trusted && isOfficialUserAgent(stringUtil::toLower(m_userAgent)))) {
        if (!a.movedURL.empty())
            return rejectOrRedirect(result, a.movedURL, 2);
        // A source is connected but the stream is public and not yet available, so the log gives
        // the Directory as the reason and not a missing source.
        const bool waitingOnDirectory = a.streamFound && a.info.streamPublic;
        // A refused listener's lines are limited across connections, unlike a served one's.
        preLoginLog::lineFrom(preLoginLog::frontDoorTag, m_address, preLoginLog::severity::error, m_logPrefix,
                              "Quorvane 1 client connection rejected. Stream not available",
                              utf8(waitingOnDirectory ? " as waiting on a Directory response"
                                                      : " as there is no source connected") +
                                  ". Agent: `" + logSafeText(m_userAgent) + "'");
    }
    m_rejectResponse = utf8(fillVersionPlaceholder(m_httpResponse ? replyHTTP401 : replyICY401));
    sendResponse(result, m_rejectResponse, &protocol_quorvane1Client::state_Close);
    return result;
}

// kind is 0 for a full server, 1 for a redirect to the backup server and 2 for a moved stream.
// With 0 the url is not used and a 503 is sent.
runnable::timeSliceResult protocol_quorvane1Client::rejectOrRedirect(timeSliceResult &result, const utf8 &url,
                                                                     int kind) {
    utf8 target;
    if (kind == 0) {
        m_rejectResponse =
            utf8(m_httpResponse ? std::string(reply503Limit) : fillVersionPlaceholder(replyICY503));
    } else {
        // The same target goes into both the 302 reply and the log line, so the log shows where
        // the client was really sent.
        target = listenerSteps::redirectTarget(url);
        m_rejectResponse = utf8(reply302(target));
    }
    m_noCloseLog = true;

    if (globalConfig().logClients()) {
        const utf8 agent = utf8("Agent: `") + logSafeText(m_userAgent) + "'";
        using level = preLoginLog::severity;
        const char *tag = preLoginLog::frontDoorTag;
        if (kind == 0)
            preLoginLog::lineFrom(tag, m_address, level::error, m_logPrefix,
                                  "Quorvane 1 client connection rejected. Max users reached.", " " + agent);
        else if (kind == 1)
            preLoginLog::lineFrom(tag, m_address, level::warning, m_logPrefix,
                                  "Quorvane 1 client connection rejected. Max users reached. Redirecting",
                                  " to " + target + ". " + agent);
        else
            preLoginLog::lineFrom(tag, m_address, level::warning, m_logPrefix,
                                  "Quorvane 1 client connection rejected. Stream has moved. Redirecting",
                                  " to " + target + ". " + agent);
    }

    sendResponse(result, m_rejectResponse, &protocol_quorvane1Client::state_Close);
    return result;
}

// Called after an entry is written, so that the next one counts only its own seconds and bytes.
void protocol_quorvane1Client::resetTitleCounters() {
    m_titleStartTime = monotonicClock::seconds();
    m_titleBytes = 0;
}

void protocol_quorvane1Client::writeTitleW3CEntry() {
    if (!globalConfig().w3cEnable())
        return;
    utf8 title;
    // The six characters of "itle='" match whatever the case of the T. In "StreamTitle='Song';"
    // start is 7, the title begins at 13 and "';" is found at 17, which gives a length of 17 - 7 -
    // 6 = 4.
    const utf8::size_type start = m_currentMetadata.find("itle='");
    if (start != utf8::npos) {
        // Searching for "';" and not for a lone quote keeps a title such as "Don't Stop" whole. If
        // the closing pair is missing, the title stays empty but the entry is still written.
        const utf8::size_type end = m_currentMetadata.find("';", start + 6);
        if (end != utf8::npos)
            title = m_currentMetadata.substr(start + 6, end - start - 6);
    }
    stats::refreshHostName(m_streamID, this, m_hostName); // a reverse lookup may have answered since
    listenerSteps::writeTitlePeriod(m_streamID, m_address, m_hostName, title, m_userAgent, m_titleBytes,
                                    m_titleStartTime);
    resetTitleCounters();
}
