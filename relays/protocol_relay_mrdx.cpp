// protocol_relay_mrdx, set-up: construction, the first state that reads the stream's description from the
// response head (refusing a stream that cannot stand in, or is over the bitrate limit, with a NAK) and
// creates the stream, and the framing of the NAK replies. Header errors are thrown and retried; refusals are
// not.
#include "relays/protocol_relay_mrdx.h"

#include "foundation/bandWidth.h"
#include "foundation/exceptions.h"
#include "foundation/logSafeText.h"
#include "foundation/monotonicClock.h"
#include "foundation/stringUtil.h"
#include "foundation/systemLogger.h"
#include "framing/framedMessage.h"
#include "relays/protocol_relay.h"
#include "service/threadedRunner.h"
#include "sources/sourceStreamSeams.h"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

using uniString::utf8;

namespace {

// A free function because the base class constructor needs the prefix before any member of the
// object exists. Host and path are masked, since they end up in the log; with a backup at port
// 8000, path /live and stream 3 the result reads "[BACKUP host:8000/live sid=3] ". The trailing
// space lets callers append their text directly.
utf8 makeLogPrefix(bool isBackup, const utf8 &host, int port, const utf8 &path, unsigned long sid) {
    return utf8(isBackup ? "[BACKUP " : "[RELAY ") + logSafeText(host) + ":" + stringUtil::tos(port) +
           logSafeText(path) + " sid=" + stringUtil::tos(sid) + "] ";
}

// Leading hexadecimal digits (an optional "0x" first); 0 when there are none. Saturates rather than wraps.
unsigned long hexValue(const utf8 &text) {
    std::string t = text.toStdString();
    std::size_t i = 0;
    while (i < t.size() && (t[i] == ' ' || t[i] == '\t'))
        ++i;
    // For an empty or all-blank text i equals the size here; compare accepts that position and
    // finds no match, so the result stays 0.
    if (t.compare(i, 2, "0x") == 0 || t.compare(i, 2, "0X") == 0)
        i += 2;
    unsigned long v = 0;
    for (; i < t.size(); ++i) {
        const char c = t[i];
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            break;
        // The test comes before the multiplication, so the value fits even a 32-bit unsigned long:
        // 0xFFFFFFF may still take an eighth digit and become 0xFFFFFFFF, while one more digit
        // pins it there. "0x8003" builds up as 8, 0x80, 0x800, 0x8003.
        v = v > 0xFFFFFFFUL ? 0xFFFFFFFFUL : v * 16 + static_cast<unsigned long>(d);
    }
    return v;
}

// A known class type wins over the content-type header. A missing or unreadable class header
// arrives as 0 and so falls through to the content type, which may itself be empty; state_Initial
// rejects that case.
utf8 mimeTypeOfClass(unsigned long classType, const utf8 &contentType) {
    switch (classType) {
    case 0x7000:
        return "audio/mpeg";
    case 0x8001:
    case 0x8003:
        return "audio/aacp";
    case 0x8004:
        return "audio/ogg";
    default:
        return contentType;
    }
}

} // namespace

// Copies the response head and stream record, so later slices do not depend on the connector that
// handed over the socket. No header is checked here: that waits for state_Initial, where a failure
// can be thrown or answered with a NAK.
protocol_relay_mrdx::protocol_relay_mrdx(socketOps::tSOCKET socket, const config::streamConfig &streamConfig,
                                         const utf8 &serverHost, const utf8 &serverAddress, int serverPort,
                                         const utf8 &logPath, const headers_t &responseHeaders,
                                         int expectedBitrate, const utf8 &expectedContentType, bool isBackup)
    : connectionStates(socket,
                       makeLogPrefix(isBackup, serverHost, serverPort, logPath, streamConfig.streamID)),
      m_config(streamConfig), m_srcHost(serverHost), m_srcAddress(serverAddress), m_srcPort(serverPort),
      m_srcPath(logPath), m_headers(responseHeaders), m_isBackup(isBackup),
      m_expectedBitrate(expectedBitrate), m_expectedContentType(expectedContentType),
      m_outBufferStorage(new unsigned char[outBufferSize]), m_sid(streamConfig.streamID) {
    m_state = &protocol_relay_mrdx::state_Initial;
    if (debugging())
        logDebug(m_logPrefix + "protocol_relay_mrdx");
}

runnable *protocol_relay_mrdx::make(socketOps::tSOCKET s, const config::streamConfig &config,
                                    const utf8 &srcHost, const utf8 &srcAddress, int srcPort,
                                    const utf8 &srcPath, const headers_t &headers, int expectedBitrate,
                                    const utf8 &expectedContentType, bool isBackup) {
    return new protocol_relay_mrdx(s, config, srcHost, srcAddress, srcPort, srcPath, headers, expectedBitrate,
                                   expectedContentType, isBackup);
}

utf8 protocol_relay_mrdx::name() const { return "protocol_relay_mrdx"; }

bool protocol_relay_mrdx::debugging() const { return globalConfig().relayMrdxDebug(); }

void protocol_relay_mrdx::debugLine(const char *text) const {
    if (debugging())
        logDebug(m_logPrefix + text);
}

// The higher of the two figures stands for the stream in both the backup comparison and the limit
// check, so an average of 96000 with a maximum of 128000 counts as 128000. Meaningful once
// state_Initial has filled both.
int protocol_relay_mrdx::bitrate() const {
    return std::max(m_streamConfigData.avgBitrate, m_streamConfigData.maxBitrate);
}

// An absent header and an empty one both come back as empty text; a caller that must tell them
// apart has to ask m_headers itself, as the genre does.
utf8 protocol_relay_mrdx::header(const char *name) const {
    const auto it = m_headers.find(utf8(name));
    return it == m_headers.end() ? utf8() : it->second;
}

// Frames the text into the object's own output buffer, hands that buffer to the sender and makes
// state_SendBuffer the current state, with next as the state to follow. The buffer is passed by
// pointer, so it must not be refilled until the send is over.
template <std::size_t N>
void protocol_relay_mrdx::loadAndSendMsg(const char (&text)[N], uint16_t type, state_t next) {
    // The whole text and its zero byte: the refusals are short, and one sent before the upstream's maximum
    // payload is known must not go out empty.
    const std::size_t left = formMessageChunkToBuffer(reinterpret_cast<const unsigned char *>(text), N, N,
                                                      type, m_outBufferStorage.get(), outBufferSize);
    // What did not fit is subtracted and the frame's own bytes are added, so the traffic count and
    // the send cover the framed size. With nothing left over, a 19-byte text gives 19 plus the
    // overhead.
    const unsigned long size = static_cast<unsigned long>(N - left + framedMessage::overhead);
    bandWidth::updateAmount(bandWidth::RELAY_V2_SENT, size);
    sendExternalThen(m_outBufferStorage.get(), size, next);
    m_state = &protocol_relay_mrdx::state_SendBuffer;
}

// The template's body is in this source file, so callers in other source files can link just to
// the lengths instantiated here; a reply of a new length needs its own line. Lengths include the
// zero byte: "NAK:Bit Rate Error" has 18 characters and uses 19, "NAK:Unsupported mime type" has
// 25 and uses 26.
template void protocol_relay_mrdx::loadAndSendMsg<19>(const char (&)[19], uint16_t, state_t);
template void protocol_relay_mrdx::loadAndSendMsg<26>(const char (&)[26], uint16_t, state_t);
template void protocol_relay_mrdx::loadAndSendMsg<28>(const char (&)[28], uint16_t, state_t);

// Logs the reason, queues the NAK and returns normally instead of throwing, which is what keeps a
// refusal from being retried. state_Initial calls it before the stream is created, so there is no
// stream to undo.
template <std::size_t N>
runnable::timeSliceResult protocol_relay_mrdx::refuseStream(const utf8 &error, const char (&nak)[N]) {
    logError(m_logPrefix + error);
    loadAndSendMsg(nak, 0x1002, &protocol_relay_mrdx::state_CloseConnection);
    timeSliceResult r;
    // The reply is still unsent at this point: the next slice waits until the socket can be
    // written. A negative inactivity limit is raised to 0 for the timeout.
    r.writeSockets.insert(m_socket);
    r.timeoutSeconds = std::max(inactivityLimit(), 0);
    return r;
}

// Needs m_stream, so it must follow createStreamV2. The text is cut at the first "<BR>" and then
// loses a leading "Meridax/2.1 ", so "Meridax/2.1 Encoder<BR>" is stored as "Encoder". An absent
// or empty header leaves the stream's agent untouched.
void protocol_relay_mrdx::updateUserAgentFromHeader(const char *name) {
    utf8 agent = header(name);
    if (agent.empty())
        return;
    const std::size_t br = agent.find(utf8("<BR>"));
    if (br != utf8::npos)
        agent = agent.substr(0, br);
    const utf8 lead("Meridax/2.1 ");
    if (agent.substr(0, lead.size()) == lead)
        agent = agent.substr(lead.size());
    m_stream->updateSourceUserAgent(agent, true);
}

// Checks run before creation: a malformed description throws, an unacceptable one goes through
// refuseStream, and createStreamV2 is reached after both kinds have passed. Keep new checks above
// that call, or a rejected upstream would already have touched the stream.
runnable::timeSliceResult protocol_relay_mrdx::state_Initial() {
    m_lastActivity = monotonicClock::seconds();

    m_streamConfigData.mimeType =
        mimeTypeOfClass(hexValue(header("meridax-class-type")), header("content-type"));
    if (m_streamConfigData.mimeType.empty())
        throwEx<std::runtime_error>(m_logPrefix + "No mime-type specified.");

    // Listeners are already playing the lost source's format, so a backup must match it exactly.
    // An empty expectation means the lost type is unknown, and the check is skipped.
    if (m_isBackup && !m_expectedContentType.empty() && m_expectedContentType != m_streamConfigData.mimeType)
        return refuseStream("Backup source rejected. The content type does not match the original stream "
                            "source - detected `" +
                                logSafeText(m_streamConfigData.mimeType) + "' instead of `" +
                                logSafeText(m_expectedContentType) + "'.",
                            "NAK:Unsupported mime type");

    const utf8 maxMsg = header("meridax-max-msg");
    if (maxMsg.empty())
        throwEx<std::runtime_error>(m_logPrefix + "Missing Meridax-Max-Msg header");
    const int maxPayload = maxMsg.toInt();
    // The range is tested while the value is still signed; cast first, a negative number would
    // turn into a huge payload size.
    if (maxPayload < 1 || maxPayload > static_cast<int>(framedMessage::maxPayload))
        throwEx<std::runtime_error>(m_logPrefix + "Bad Meridax-Max-Msg value " + stringUtil::tos(maxPayload));
    m_streamConfigData.maxPayloadSize = static_cast<unsigned long>(maxPayload);

    // Absent figures read as 0; one bitrate over both when it is given.
    m_streamConfigData.avgBitrate = header("meridax-avg-bitrate").toInt();
    m_streamConfigData.maxBitrate = header("meridax-max-bitrate").toInt();
    const int single = header("meridax-bitrate").toInt();
    // This runs before the checks below, so a single bitrate makes up for missing average and
    // maximum headers: 128000 alone sets both. Without it both headers are needed, since an absent
    // one reads as 0 and throws.
    if (single > 0)
        m_streamConfigData.avgBitrate = m_streamConfigData.maxBitrate = single;
    if (m_streamConfigData.avgBitrate < 1)
        throwEx<std::runtime_error>(m_logPrefix + "Bad avg bitrate specified (" +
                                    stringUtil::tos(m_streamConfigData.avgBitrate) + ")");
    if (m_streamConfigData.maxBitrate < 1)
        throwEx<std::runtime_error>(m_logPrefix + "Bad max bitrate specified (" +
                                    stringUtil::tos(m_streamConfigData.maxBitrate) + ")");
    const int rate = bitrate();

    // Both sides are in bits per second and there is no tolerance: 128000 expected against 127999
    // offered is refused. An expectation of 0 accepts any rate.
    if (m_isBackup && m_expectedBitrate > 0 && m_expectedBitrate != rate)
        return refuseStream("Backup source rejected. The bitrate does not match the original stream source - "
                            "detected " +
                                stringUtil::tos(rate) + "bps instead of " +
                                stringUtil::tos(m_expectedBitrate) + "bps.",
                            "NAK:Bit Rate Error");

    int limit = globalConfig().stream_maxBitrate(m_sid);
    // A stream limit of 0 means none of its own, so the server-wide one applies; if that is 0 too,
    // the rate is unlimited. A rate equal to the limit passes.
    if (limit == 0)
        limit = globalConfig().maxBitrate();
    if (limit > 0 && rate > limit)
        return refuseStream(utf8(m_isBackup ? "Backup" : "Relay") + " source rejected. Only bitrates up to " +
                                stringUtil::tos(limit) + "bps are allowed - detected " +
                                stringUtil::tos(rate) + "bps.",
                            "NAK:Bit Rate Error");

    m_streamConfigData.desiredBufferSize = 0;
    m_streamConfigData.minimumBufferSize = 0;
    m_streamConfigData.icyName = header("meridax-title");
    // Counted rather than tested for empty text: an upstream that sends an empty genre keeps it,
    // and "Misc" stands in just for a missing header.
    m_streamConfigData.icyGenre =
        m_headers.count(utf8("meridax-genre")) ? header("meridax-genre") : utf8("Misc");
    m_streamConfigData.icyURL = header("meridax-url");
    // Whether the stream is listed publicly follows this server's record, not what the upstream
    // says.
    m_streamConfigData.icyPub = m_config.allowPublicRelay ? 1 : 0;

    // The auth hash comes from the configuration as it is now, not from the record copied at
    // construction. A stream with no entry there gets an empty hash.
    const auto configs = globalConfig().getStreamConfigs(true);
    const auto entry = configs.find(m_sid);
    const utf8 authhash = entry == configs.end() ? utf8() : entry->second.authHash;
    urlUtils::urlBuilder publicURL;
    publicURL.scheme = "http";
    publicURL.authority.port = stringUtil::tos(sourceStreamSeams::basePort());
    // As a live source's: a stream without a path of its own is reached by its ID.
    if (!m_config.path.empty())
        publicURL.path = m_config.path;
    else
        publicURL.path = m_sid == 1 ? utf8("/") : utf8("/stream/" + stringUtil::tos(m_sid) + "/");

    m_stream = streamData::createStreamV2(
        m_logPrefix, m_sid, utf8(), authhash, m_streamConfigData, m_config.relayURL.server,
        m_config.relayURL.port, publicURL, m_config.relayURL.url, m_config.backupURL.url, m_config.maxUser,
        static_cast<unsigned long>(m_config.maxBitrate), m_config.allowPublicRelay, m_isBackup);
    if (!m_stream)
        throwEx<std::runtime_error>(m_logPrefix + "Could not create " + role() + " connection.");

    // Both headers are tried in this order, so when both are present the server header's agent is
    // handed over last.
    updateUserAgentFromHeader("icy-notice2");
    updateUserAgentFromHeader("server");
    if (debugging()) {
        // The upstream's texts masked, the record's own line breaks kept.
        streamData::mrdxConfigData_t shown = m_streamConfigData;
        // Masking works on the copy, so the figures the stream was created from keep the
        // upstream's original texts.
        for (utf8 *text : {&shown.mimeType, &shown.icyName, &shown.icyGenre, &shown.icyURL})
            *text = logSafeText(*text);
        logDebug(m_logPrefix + "Stream configuration [\n" + shown.toLogString() + "\n]");
    }
    logInfo(m_logPrefix + "Connected to Quorvane 2 source " + role() + ".");
    m_state = &protocol_relay_mrdx::state_StreamDataGet;

    // The relay source is tried again while its backup plays.
    if (m_isBackup && streamData::isRelayStream(m_sid)) {
        // The protocol_relay constructor sets the stream's relay status to 1, and the argument 1
        // makes its log lines speak of restoring the connection. A relay that schedule does not
        // accept is still owned here and must be deleted.
        auto *relay = new protocol_relay(m_config, 1);
        if (!threadedRunner::schedule(relay))
            delete relay;
    }
    return again();
}
