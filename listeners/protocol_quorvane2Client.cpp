// protocol_quorvane2Client: construction, the attach state (stream lookup, admission, the framed head), the
// 404, 503 and 302 replies, the teardown and the per-title W3C entry. Streaming lives in
// protocol_quorvane2Client_stream.cpp. Values from sources and the directory never reach a head unclean.
#include "listeners/protocol_quorvane2Client.h"

#include "config/config.h"
#include "foundation/bandWidth.h"
#include "foundation/logSafeText.h"
#include "foundation/monotonicClock.h"
#include "foundation/stringUtil.h"
#include "foundation/systemLogger.h"
#include "framing/metadataFragments.h"
#include "listeners/listenerAgents.h"
#include "listeners/listenerSteps.h"
#include "service/cannedReplies.h"
#include "service/logPrefix.h"
#include "service/preLoginLog.h"
#include "service/userAgents.h"
#include "streams/metadata.h"
#include "streams/stats.h"

#include <stdexcept>
#include <string>

using uniString::utf8;

// Builds a listener that does no stream work yet: the worker's first slice runs
// state_AttachToStream, which ends in a framed head followed by streaming, or in a refusal or
// redirect followed by state_Close. The start time of the first title is copied from
// m_connectTime, which works because m_connectTime is declared first in the class and so is
// initialised first.
protocol_quorvane2Client::protocol_quorvane2Client(socketOps::tSOCKET s, unsigned long streamID,
                                                   const utf8 &hostName, const utf8 &address, int port,
                                                   const protocol_HTTPStyle::HTTPRequestInfo &request)
    : connectionStates(-1, dstAddrLogString(hostName, port)), m_hostName(hostName), m_address(address),
      m_port(port), m_connectTime(monotonicClock::seconds()), m_titleStartTime(m_connectTime),
      m_request(request), m_streamID(streamID), m_clientType(listenerClientType::framed) {
    m_socket = s;
    m_state = &protocol_quorvane2Client::state_AttachToStream;
    m_nextState = &protocol_quorvane2Client::state_Close;

    if (debug())
        logDebug(m_logPrefix + "protocol_quorvane2Client");

    // The ID is judged by its low 32 bits as a signed number, so 0 becomes stream 1, and so does
    // 4294967295, which reads as -1; 7 stays 7.
    if (static_cast<int32_t>(m_streamID) < 1)
        m_streamID = 1;
}

protocol_quorvane2Client::~protocol_quorvane2Client() {
    // Each step runs even when an earlier one failed: the table must never keep a pointer to this object,
    // and the stream reference must be given back.
    const auto guarded = [](auto &&step) {
        // A destructor is noexcept by default, so an exception that left it would end the whole
        // process; swallowing it here costs only the one step.
        try {
            step();
        } catch (...) {
        }
    };
    guarded([&] {
        if (debug())
            logDebug(m_logPrefix + "~protocol_quorvane2Client");
        // Refused, redirected and unknown-stream connections set m_noCloseLog, so this line
        // reports sessions that were not turned away.
        if (globalConfig().logClients() && !m_noCloseLog)
            logInfo(m_logPrefix + "Quorvane 2 client connection closed (" +
                    stringUtil::tos(monotonicClock::seconds() - static_cast<long>(m_connectTime)) +
                    " seconds)  [Bytes: " + stringUtil::tos(m_totalBytes) + "]" +
                    listenerSteps::skipsText(m_skips) + " Agent: `" + logSafeText(m_userAgent) +
                    "', UID: " + stringUtil::tos(uid()));
    });
    guarded([&] {
        // Only a listener with a table record is removed; acceptListener sets the mark, so a
        // refused one skips this.
        if (m_counted) {
            stats::refreshHostName(m_streamID, this, m_hostName); // for the last W3C entry below
            stats::removeClient(m_streamID, this);
        }
    });
    // The watch is dropped before the reference to the stream it watches. The W3C entry can come
    // last because it works from members alone and never reads m_stream.
    if (m_stream) {
        guarded([&] { m_watch.release(); });
        guarded([&] { streamData::releaseStream(m_logPrefix, m_stream); });
        m_stream = nullptr;
        guarded([&] { writeTitleW3CEntry(); });
    }
    socketOps::closeAndInvalidate(m_socket);
}

utf8 protocol_quorvane2Client::name() const { return utf8("protocol_quorvane2Client"); }

bool protocol_quorvane2Client::debug() const {
    // Inside slices the listener's own copy; before the first (construction) the configuration itself.
    return m_options.generation != 0 ? m_options.v2Debug : globalConfig().quorvane2ClientDebug();
}


void protocol_quorvane2Client::sendResponse(timeSliceResult &result, const utf8 &reply, state_t next) {
    // The whole reply is counted when it is queued, however many sends it then takes.
    bandWidth::updateAmount(bandWidth::CLIENT_V2_SENT, reply.size());
    // The pointer and size are handed over, not a copy, so the caller must pass a member that
    // stays unchanged until the last byte is out.
    sendExternalThen(reply.data(), reply.size(), next);
    result.writeSockets.insert(m_socket);
    const int t = streamInactivityTime();
    // A limit of 0 or less means none and is passed on as 0: -1 gives 0, 30 gives 30.
    result.timeoutSeconds = t > 0 ? t : 0;
}

runnable::timeSliceResult protocol_quorvane2Client::state_AttachToStream() {
    if (debug())
        logDebug(m_logPrefix + "state_AttachToStream");
    timeSliceResult result;

    // The constructor's prefix had only host and port; from here on log lines name the stream too.
    m_logPrefix = dstStreamAddrLogString(m_hostName, m_port, m_streamID);
    m_userAgent = listenerUserAgent(m_request.headers);
    // The bits are added to the framed one set at construction, so the type stays framed whatever
    // the agent is.
    m_clientType |= listenerClientTypeBits(stringUtil::toLower(m_userAgent));

    // m_stream is null until this call, and the states after the head use it without a check, so
    // only an admitted listener may go on to them.
    const listenerAdmission a =
        admitListener(m_streamID, this, m_hostName, m_address, m_port, m_userAgent, m_clientType, m_stream);
    switch (a.outcome) {
    case listenerAdmission::notAvailable:
        return streamNotAvailable(result, a);
    case listenerAdmission::moved:
        return rejectOrRedirect(result, a.movedURL, 2);
    case listenerAdmission::refused:
        // A full stream sends the listener to its backup server when one is set; otherwise it gets
        // the 503, for which the URL is not read.
        if (!a.info.backupServer.empty())
            return rejectOrRedirect(result, a.info.backupServer, 1);
        return rejectOrRedirect(result, utf8(), 0);
    case listenerAdmission::admitted:
        break;
    }
    return acceptListener(result, a);
}

runnable::timeSliceResult protocol_quorvane2Client::acceptListener(timeSliceResult &result,
                                                                   const listenerAdmission &a) {
    const utf8 agent = stringUtil::toLower(m_userAgent);
    // Only the product's tools from a trusted peer were let in without a record.
    m_counted = !(a.trusted && isOfficialUserAgent(agent));

    const streamData::streamInfo &info = a.info;
    // A relay sees a public stream as "0" unless public relaying is allowed; another listener of
    // the same stream gets "1". A private stream gives "0" to both.
    const bool hidePublic = isRelayUserAgent(agent) && !info.allowPublicRelay;
    m_responseHead = utf8(replyFramed200(utf8(hidePublic ? "0" : (info.streamPublic ? "1" : "0")), m_streamID,
                                         info.avgBitrate, info.streamName, info.streamGenre, info.streamURL,
                                         info.maxPayloadSize, static_cast<unsigned>(info.dataType)));
    if (debug())
        logDebug(m_logPrefix + "Sending [" + m_responseHead + "]");

    // state_InitiateStream runs once the head is out, so no framed message can get ahead of it.
    sendResponse(result, m_responseHead, &protocol_quorvane2Client::state_InitiateStream);

    if (globalConfig().logClients())
        logInfo(m_logPrefix + "Quorvane 2 client connection accepted. User-Agent: `" +
                logSafeText(m_userAgent) + "', UID: " + stringUtil::tos(uid()));
    return result;
}

runnable::timeSliceResult protocol_quorvane2Client::streamNotAvailable(timeSliceResult &result,
                                                                       const listenerAdmission &a) {
    m_noCloseLog = true;
    m_rejectResponse = utf8(std::string(reply404));
    sendResponse(result, m_rejectResponse, &protocol_quorvane2Client::state_Close);

    if (globalConfig().logClients() &&
        !(a.trusted && isOfficialUserAgent(stringUtil::toLower(m_userAgent)))) {
        // The redirect replaces the 404; both stay counted as traffic.
        if (!a.movedURL.empty())
            return rejectOrRedirect(result, a.movedURL, 2);
        // This picks only the wording of the log line: a public stream that was found counts as
        // waiting on the directory, anything else as having no source.
        const bool waitingOnDirectory = a.streamFound && a.info.streamPublic;
        // A refused listener's lines are limited across connections, unlike a served one's.
        preLoginLog::lineFrom(preLoginLog::frontDoorTag, m_address, preLoginLog::severity::error, m_logPrefix,
                              "Quorvane 2 client connection rejected. Stream not available",
                              utf8(waitingOnDirectory ? " as waiting on a Directory response"
                                                      : " as there is no source connected") +
                                  ". Agent: `" + logSafeText(m_userAgent) + "'");
    }
    return result;
}

runnable::timeSliceResult protocol_quorvane2Client::rejectOrRedirect(timeSliceResult &result, const utf8 &url,
                                                                     int kind) {
    utf8 target;
    if (kind == 0) {
        m_rejectResponse = utf8(std::string(reply503Limit));
    } else {
        // The target is worked out once, so the log line names the same address as the 302 head.
        target = listenerSteps::redirectTarget(url);
        m_rejectResponse = utf8(reply302(target));
    }
    m_noCloseLog = true;

    if (globalConfig().logClients()) {
        const utf8 agent = utf8("Agent: `") + logSafeText(m_userAgent) + "'";
        using level = preLoginLog::severity;
        const char *tag = preLoginLog::frontDoorTag;
        // A plain refusal is logged as an error, the two redirects as warnings, since those
        // listeners are told where to go.
        if (kind == 0)
            preLoginLog::lineFrom(tag, m_address, level::error, m_logPrefix,
                                  "Quorvane 2 client connection rejected. Max users reached.", " " + agent);
        else if (kind == 1)
            preLoginLog::lineFrom(tag, m_address, level::warning, m_logPrefix,
                                  "Quorvane 2 client connection rejected. Max users reached. Redirecting",
                                  " to " + target + ". " + agent);
        else
            preLoginLog::lineFrom(tag, m_address, level::warning, m_logPrefix,
                                  "Quorvane 2 client connection rejected. Stream has moved. Redirecting",
                                  " to " + target + ". " + agent);
    }

    // Queued only now that m_rejectResponse has its final text, because the send reads straight
    // from that member.
    sendResponse(result, m_rejectResponse, &protocol_quorvane2Client::state_Close);
    return result;
}

// Only the title period restarts; m_totalBytes runs on. Titles of 5000 and 3000 bytes give two
// entries with those counts and a close line with 8000.
void protocol_quorvane2Client::resetTitleCounters() {
    m_titleStartTime = monotonicClock::seconds();
    m_titleBytes = 0;
}

// Callers must run this before they replace or clear m_lastMetadata, which still holds the title
// that is ending; takeLiveSpan and state_SendBackupFile both keep that order.
void protocol_quorvane2Client::writeTitleW3CEntry() {
    // Leaving here also skips the reset, so the title's bytes and start time keep running while
    // the W3C log is off.
    if (!globalConfig().w3cEnable())
        return;
    // The XML pieces of the title messages, in their stored order.
    const std::string xml = metadataFragments::joinedData(m_lastMetadata);
    // Stays empty when no title was in force or its XML does not parse; the period is still
    // written, so its bytes are not lost.
    utf8 title;
    if (!xml.empty()) {
        try {
            title = metadata::getTitleFromXML(utf8(xml));
        } catch (const std::runtime_error &) {
            // A document that does not parse names no title.
        }
    }
    stats::refreshHostName(m_streamID, this, m_hostName); // a reverse lookup may have answered since
    listenerSteps::writeTitlePeriod(m_streamID, m_address, m_hostName, title, m_userAgent, m_titleBytes,
                                    m_titleStartTime);
    // Must follow the write, which takes the old byte count and start time.
    resetTitleCounters();
}
