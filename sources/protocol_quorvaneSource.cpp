// protocol_quorvaneSource: construction, the password check and reply, and the icy- header lines up to the
// creation of the stream. Refusals after the accepted reply send nothing: the encoder sees the close.
#include "sources/protocol_quorvaneSource.h"

#include "config/config.h"
#include "foundation/bandWidth.h"
#include "foundation/exceptions.h"
#include "foundation/logSafeText.h"
#include "foundation/peerText.h"
#include "foundation/stringUtil.h"
#include "foundation/systemLogger.h"
#include "foundation/urlUtils.h"
#include "service/cannedReplies.h"
#include "service/logPrefix.h"
#include "service/socketIO.h"
#include "service/workerSignal.h"
#include "sources/icyHeaderRules.h"
#include "sources/sourceStreamSeams.h"
#include "streams/streamData.h"

#include <cstdint>
#include <string>

using uniString::utf8;

namespace {

utf8 strip(const utf8 &text) { return stringUtil::stripChar(text, stringUtil::myspace, true, true); }

// The first "%s" replaced by value; a format without one stands alone.
utf8 applyFormat(const utf8 &format, const utf8 &value) {
    // With the format "Radio %s FM" and the value "Jazz", at is 6 and the text resumes at 8,
    // giving "Radio Jazz FM". A second "%s", or one inside the value, stays as literal text.
    const utf8::size_type at = format.find("%s");
    if (at == utf8::npos)
        return format;
    return format.substr(0, at) + value + format.substr(at + 2);
}

} // namespace

// A record whose legacy port is -1 is skipped outright, so it can't match even if listenPort were
// -1 too. The fallback 1 is returned without checking that such a stream is configured;
// finishHeaders looks it up later.
unsigned long protocol_quorvaneSource::streamForListenPort(int listenPort) {
    for (const auto &[sid, record] : *globalConfig().streamConfigsSnapshot(true))
        if (record.portLegacy != -1 && record.portLegacy == listenPort)
            return sid;
    return 1;
}

// Delegates so that the stream number is settled before the base class is built, because the log
// prefix contains it. A delegating constructor can't initialise members itself, hence the host
// name is assigned in the body.
protocol_quorvaneSource::protocol_quorvaneSource(socketOps::tSOCKET s, const utf8 &hostName,
                                                 const utf8 &address, int peerPort, int listenPort,
                                                 const utf8 &password)
    : protocol_quorvaneSource(s, address, peerPort, password, streamForListenPort(listenPort)) {
    m_srcHostName = hostName;
}

protocol_quorvaneSource::protocol_quorvaneSource(socketOps::tSOCKET s, const utf8 &address, int peerPort,
                                                 const utf8 &password, unsigned long streamID)
    : connectionStates(s, srcStreamAddrLogString(address, peerPort, streamID)), m_srcAddress(address),
      m_srcPort(peerPort), m_password(strip(password)), m_streamID(streamID),
      m_preLogin(preLoginLog::sourceTag, address) {
    // The password line was already read by the caller, so the first slice can judge it without
    // waiting for the socket.
    m_state = &protocol_quorvaneSource::state_ConfirmPassword;
    // Held back while its kind is out of room, until the password tells a source from a flood.
    m_preLogin.hold(preLoginLog::severity::info, m_logPrefix, "Quorvane 1 source connection starting.");
}

utf8 protocol_quorvaneSource::name() const { return utf8("protocol_quorvaneSource"); }

bool protocol_quorvaneSource::debugging() const { return globalConfig().quorvaneSourceDebug(); }

int64_t protocol_quorvaneSource::icyBitrate() const { return icyHeaderRules::bitrateKbps(m_icyHeaders); }

runnable::timeSliceResult protocol_quorvaneSource::timeSlice() {
    // A stream that died since the last slice ends the connection before its state handler can
    // touch it again.
    if (m_streamData && m_streamData->isDead())
        return finished();
    // A state that refuses or loses the encoder throws from here, and the bookkeeping below is
    // then skipped.
    const timeSliceResult result = runState();
    // After the slice, so a stream taken in it is covered too.
    if (m_streamData) {
        m_streamData->noteFeederWorker(workerSignal::current());
        m_streamData->sumUpIntakeComplaints(m_logPrefix);
    }
    return result;
}

// Picks one of three outcomes (moved, denied, accepted). Each sets only the reply and the state
// that follows it; the common tail counts and sends the reply.
runnable::timeSliceResult protocol_quorvaneSource::state_ConfirmPassword() {
    if (debugging())
        logDebug(m_logPrefix + "state_ConfirmPassword");

    std::string_view reply;
    // Checked before the password, so an encoder of a moved stream gets this answer whatever it
    // sent. Setting m_endReported keeps the destructor from logging a second, plain disconnect
    // line.
    if (!globalConfig().stream_movedUrl(m_streamID).empty()) {
        m_endReported = true;
        m_preLogin.line(preLoginLog::severity::error, m_logPrefix,
                        "Source rejected. Stream is configured as having moved.");
        reply = replyStreamMoved;
        m_nextState = &protocol_quorvaneSource::state_CloseConnection;
    } else {
        // The stream's own password replaces the general one rather than adding to it: once it is
        // set, the general password no longer opens this stream.
        utf8 expected = globalConfig().stream_password(m_streamID);
        if (expected.empty())
            expected = globalConfig().password();

        // An empty expected password matches nothing, so no line gets in without a configured password.
        const char *reason = nullptr;
        // The whole line is compared before it is split, so a configured password that itself
        // contains a colon still works. With "a:b" configured, the line "a:b" is accepted and no
        // user name is set.
        if (m_password.empty()) {
            reason = "Empty password not allowed.";
        } else if (!expected.empty() && m_password == expected) {
            // accepted whole
        } else {
            // Split at the first colon only: "ann:se:cret" gives the user "ann" and the password
            // "se:cret". The name is stored before the password is compared, so that the denial
            // line can show it.
            const utf8::size_type colon = m_password.find(':');
            if (colon != utf8::npos)
                m_djName = peerText::toUtf8(m_password.substr(0, colon));
            if (colon == utf8::npos || expected.empty() || m_password.substr(colon + 1) != expected)
                reason = "Bad password.";
        }

        if (reason) {
            m_endReported = true;
            m_preLogin.line(preLoginLog::severity::error, m_logPrefix, "Quorvane 1 source connection denied",
                            (m_djName.empty() ? utf8() : utf8(" for user (") + logSafeText(m_djName) + ")") +
                                ". " + reason);
            reply = replyInvalidPassword;
            m_nextState = &protocol_quorvaneSource::state_CloseConnection;
        } else {
            m_preLogin.loggedIn();
            reply = replyOK2;
            m_nextState = &protocol_quorvaneSource::state_GetIcyHeaders;
        }
    }

    // Counted whole before a byte leaves, like every reply.
    bandWidth::updateAmount(bandWidth::SOURCE_V1_SENT, reply.size());
    const state_t next = m_nextState;
    sendThen(reply, next);
    timeSliceResult r;
    r.writeSockets.insert(m_socket);
    return r;
}

runnable::timeSliceResult protocol_quorvaneSource::state_GetIcyHeaders() {
    if (debugging())
        logDebug(m_logPrefix + "state_GetIcyHeaders");
    // The whole header section must arrive within one inactivity time from its first byte.
    startHeadClock();
    // Later lines go straight back to waitForHeaderLine and not through this state, so the clock
    // is started once and not renewed by each line.
    return waitForHeaderLine();
}

runnable::timeSliceResult protocol_quorvaneSource::waitForHeaderLine() {
    readLineThen(&protocol_quorvaneSource::state_AnalyzeIcyHeaders);
    timeSliceResult r;
    r.readSockets.insert(m_socket);
    r.timeoutSeconds = lineWaitSeconds();
    return r;
}

// Handles one header line, then arms the next read, until a blank line leads to finishHeaders. A
// repeated name overwrites the value stored before it.
runnable::timeSliceResult protocol_quorvaneSource::state_AnalyzeIcyHeaders() {
    if (debugging())
        logDebug(m_logPrefix + "state_AnalyzeIcyHeaders");

    // Distinct keys and the lines before this one (repeated names too), checked before every line, the
    // blank one included.
    const unsigned long maxLines = globalConfig().maxHeaderLineCount();
    // With a limit of 20, nineteen distinct keys and the blank line pass; after a twentieth key
    // whatever line follows is refused.
    if (m_icyHeaders.size() >= maxLines || m_headLines > maxLines) {
        m_endReported = true;
        throwEx<std::runtime_error>(m_logPrefix + "Max icy header lines exceeded");
    }

    // Taken into a local copy and the buffer emptied, so the next line doesn't start with the
    // remains of this one.
    const utf8 line = strip(m_lineBuffer);
    m_lineBuffer.clear();
    if (line.empty())
        return finishHeaders();

    utf8 key, value;
    // The first colon separates, so "icy-name: News: Live" keeps "News: Live" as its value.
    const utf8::size_type colon = line.find(':');
    bool bad = false;
    if (colon == utf8::npos) {
        // Only a bare "icy-name" or "icy-url" stands without a value; it carries its own name.
        key = line;
        value = line;
        bad = !(line == "icy-name" || line == "icy-url");
    } else {
        key = strip(line.substr(0, colon));
        value = strip(line.substr(colon + 1));
    }
    if (key.empty())
        bad = true;
    if (!bad && value.empty()) {
        // Common encoders send icy-aim and icy-icq empty beside icy-irc.
        if (key == "icy-irc" || key == "icy-kvl" || key == "icy-aim")
            value = utf8("N/A");
        else if (key == "icy-pxw" || key == "icy-icq")
            value = utf8("0");
        else if (key == "icy-genre")
            value = utf8("Misc");
        else if (key == "icy-name")
            bad = globalConfig().titleFormat().empty();
        else if (key == "icy-url")
            bad = globalConfig().urlFormat().empty();
        else
            bad = true;
    }
    if (bad) {
        m_endReported = true;
        throwEx<std::runtime_error>(m_logPrefix +
                                    "Quorvane 1 source connection rejected. Bad icy header string [" +
                                    logExcerpt(line) + "]");
    }
    // Older encoders send their station texts in Latin-1.
    m_icyHeaders[stringUtil::toLower(key)] = peerText::toUtf8(value);
    return waitForHeaderLine();
}

// Every check that needs no stream comes before createStreamV1, so a refusal here has no stream to
// give back. The formats are applied first because the stream is created from the finished
// headers.
runnable::timeSliceResult protocol_quorvaneSource::finishHeaders() {
    stopHeadClock();
    const utf8 titleFormat = globalConfig().titleFormat();
    // The lookup creates a missing icy-name as empty text, so the format applies even when the
    // encoder sent no name. The same holds for icy-url below.
    if (!titleFormat.empty())
        m_icyHeaders[utf8("icy-name")] = applyFormat(titleFormat, m_icyHeaders[utf8("icy-name")]);
    const utf8 urlFormat = globalConfig().urlFormat();
    if (!urlFormat.empty())
        m_icyHeaders[utf8("icy-url")] = applyFormat(urlFormat, m_icyHeaders[utf8("icy-url")]);

    if (debugging())
        for (const auto &[key, value] : m_icyHeaders)
            logDebug(m_logPrefix + "icy header [" + logSafeText(key + ":" + value) + "]");

    // The record is copied out of the snapshot. A stream without an entry works with a default
    // record and the path "/", unless the configuration demands an entry.
    const auto configs = globalConfig().streamConfigsSnapshot(true);
    const auto entry = configs->find(m_streamID);
    const bool configured = entry != configs->end();
    const config::streamConfig record = configured ? entry->second : config::streamConfig();

    urlUtils::urlBuilder publicURL;
    publicURL.scheme = "http";
    publicURL.authority.port = stringUtil::tos(sourceStreamSeams::basePort());
    publicURL.path = configured ? record.path : utf8("/");

    if (!configured && globalConfig().requireStreamConfigs()) {
        m_endReported = true;
        throwEx<std::runtime_error>(m_logPrefix + "Source rejected. Stream " + stringUtil::tos(m_streamID) +
                                    " must be defined in config file");
    }

    // The stream's own limit wins, 0 falls back to the general one, and a result of 0 or less
    // means no limit. Limits are in bit/s while icy-br is in kbit/s: 192 becomes 192000 and fails
    // a limit of 128000, while exactly 128 passes.
    const int64_t limit = record.maxBitrate != 0 ? record.maxBitrate : globalConfig().maxBitrate();
    const int64_t detected = icyBitrate() * 1000;
    if (limit > 0 && detected > limit) {
        m_endReported = true;
        throwEx<std::runtime_error>(m_logPrefix + "Source rejected. Only bitrates up to " +
                                    stringUtil::tos(limit) + "bps are allowed - detected " +
                                    stringUtil::tos(detected) + "bps.");
    }

    // From here on m_streamData is set, which makes timeSlice watch the stream and the destructor
    // give it back. A null result means the stream was refused to this source.
    m_streamData = streamData::createStreamV1(
        m_logPrefix, m_streamID, m_djName, record.authHash, m_icyHeaders, m_srcAddress, m_srcPort, publicURL,
        utf8(), record.backupURL.url, record.maxUser, static_cast<unsigned long>(record.maxBitrate),
        record.allowPublicRelay, false);
    if (!m_streamData) {
        m_endReported = true;
        throwEx<std::runtime_error>(m_logPrefix + "Source rejected. A source is already connected.");
    }
    m_streamData->setSourceHost(m_srcHostName);

    m_state = &protocol_quorvaneSource::state_GetStreamData;
    timeSliceResult r;
    r.readSockets.insert(m_socket);
    r.timeoutSeconds = socketIO::inactivityLimit();
    return r;
}

// Reached only after a refusal reply has been sent, so the encoder receives the text before the
// destructor closes the socket.
runnable::timeSliceResult protocol_quorvaneSource::state_CloseConnection() {
    if (debugging())
        logDebug(m_logPrefix + "state_CloseConnection");
    return finished();
}
