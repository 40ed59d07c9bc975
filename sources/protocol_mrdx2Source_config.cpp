// protocol_mrdx2Source: the configuration phase after the login: one message at a time, each answered, the
// values kept in m_configData, up to the standby that creates the stream. Refusals of malformed or unknown
// messages are counted and keep the phase going until the NAK limit; a bitrate above the limit, a stream
// already fed and the NAK limit end the connection.
#include "sources/protocol_mrdx2Source.h"

#include "config/config.h"
#include "config/streamConfig.h"
#include "foundation/logSafeText.h"
#include "foundation/peerText.h"
#include "foundation/stringUtil.h"
#include "foundation/systemLogger.h"
#include "foundation/urlUtils.h"
#include "framing/framedMessage.h"
#include "sources/sourceStreamSeams.h"
#include "streams/streamData.h"

#include <algorithm>
#include <cstdint>
#include <string>

using uniString::utf8;

namespace {

constexpr int nakLimit = 99; // counted refusals allowed before the next message ends the connection
// Lower end of the payload sizes a source may ask for; framedMessage::maxPayload is the upper end,
// and MSG_MAX_PAYLOAD tests both with one comparison that relies on this being the smaller of the
// two.
constexpr uint32_t minPayloadSize = 256;

// The first "%s" replaced by value; a format without one stands alone.
utf8 applyFormat(const utf8 &format, const utf8 &value) {
    // The value is joined in by concatenation and never used as a format itself, so a percent sign
    // in a name sent by the source stays plain text. The 2 skips the placeholder: "%s - live" with
    // "Jazz" gives "Jazz - live".
    const utf8::size_type at = format.find("%s");
    if (at == utf8::npos)
        return format;
    return format.substr(0, at) + value + format.substr(at + 2);
}

// The two numbers of "a:b"; false without a colon.
bool numberPair(const std::string &text, int &a, int &b) {
    // Splits at the first colon, so "128000:320000" gives 128000 and 320000. Without a colon a and
    // b keep the caller's values, which is why callers start them at 0 and leave on false.
    const std::size_t colon = text.find(':');
    if (colon == std::string::npos)
        return false;
    a = utf8(text.substr(0, colon)).toInt();
    b = utf8(text.substr(colon + 1)).toInt();
    return true;
}

// Folds the aliases into one spelling before the type is stored. The comparison is exact, and an
// unlisted type passes through as sent. An empty type stays empty, which audioMessage() later
// takes as the sign to derive one from the audio itself.
utf8 normalisedMimeType(const utf8 &type) {
    if (type == "mp3" || type == "audio/mp3")
        return utf8("audio/mpeg");
    if (type == "audio/aac")
        return utf8("audio/aacp");
    return type;
}

} // namespace

// Entry of the loop: reads one message, then hands over to state_StreamConfiguration. Acknowledged
// settings and counted refusals alike come back here.
runnable::timeSliceResult protocol_mrdx2Source::state_StreamConfigurationGet() {
    debugLine("state_StreamConfigurationGet");
    return readPacketThen(&protocol_mrdx2Source::state_StreamConfiguration);
}

// Counts the refusal, logs the detailed error and sends the source only the short nak text. It
// does not test the limit itself; that happens when the next message arrives, so this refusal
// still gets its own answer.
runnable::timeSliceResult protocol_mrdx2Source::countedNak(const utf8 &error, const char *nak, int type) {
    ++m_nakCount;
    logError(m_logPrefix + error);
    return reply(nak, type, &protocol_mrdx2Source::state_StreamConfigurationGet);
}

runnable::timeSliceResult protocol_mrdx2Source::state_StreamConfiguration() {
    const bool debug = debugging();
    debugLine("state_StreamConfiguration");
    const int type = packetType();

    // Tested before the type is looked at, so past the limit even a valid setting or a standby is
    // refused. A count of 99 still passes and 100 does not. Accepted messages do not lower the
    // count, so refusals add up over the whole phase.
    if (m_nakCount > nakLimit) {
        m_endReported = true;
        logError(m_logPrefix + "NAK limit reached.");
        return reply("NAK:Sequence Error", type, &protocol_mrdx2Source::state_CloseConnection);
    }

    const state_t configure = &protocol_mrdx2Source::state_StreamConfigurationGet;
    // Names, genres and URLs from older encoders come in Latin-1.
    const std::string text = peerText::toUtf8(payloadText());
    const std::string typeText = stringUtil::tos(type);

    // The settings may come in any order and more than once; a later value replaces the earlier
    // one. Nothing here checks that a setting was sent at all before standby.
    switch (type) {
    case MSG_BITRATE: {
        int avg = 0, max = 0;
        if (!numberPair(text, avg, max))
            return countedNak(utf8("Bad mrdx packet ") + typeText + ". No avg bitrate field.",
                              "NAK:Parse Error", type);
        // Stored before the limit is checked. That has no effect on a refused source, because the
        // refusal goes to state_CloseConnection and not back to the loop that could reach
        // standby().
        m_configData.avgBitrate = avg;
        m_configData.maxBitrate = max;
        // The stream's own limit comes first, and 0 there falls back to the server-wide one. If
        // that is 0 as well, or negative, no limit applies.
        int limit = globalConfig().stream_maxBitrate(m_streamID);
        if (limit == 0)
            limit = globalConfig().maxBitrate();
        // One number above the limit is enough. With a limit of 192000, "128000:320000" is refused
        // because of the 320000, and the log names that larger number; a bitrate equal to the
        // limit passes.
        if (limit > 0 && (limit < avg || limit < max)) {
            m_endReported = true;
            logError(m_logPrefix + "Source rejected. Only bitrates up to " + stringUtil::tos(limit) +
                     "bps are allowed - detected " + stringUtil::tos(std::max(avg, max)) + "bps.");
            return reply("NAK:Bit Rate Error", type, &protocol_mrdx2Source::state_CloseConnection);
        }
        if (debug)
            logDebug(m_logPrefix + "avg bitrate=" + stringUtil::tos(avg) +
                     " max bitrate=" + stringUtil::tos(max));
        return reply("ACK", type, configure);
    }
    case MSG_BUFFERSIZE: {
        int desired = 0, minimum = 0;
        if (!numberPair(text, desired, minimum))
            return countedNak(utf8("Bad mrdx packet ") + typeText + ". No desired buffer size field.",
                              "NAK:Parse Error", type);
        m_configData.desiredBufferSize = desired;
        m_configData.minimumBufferSize = minimum;
        if (debug)
            logDebug(m_logPrefix + "desired buffer size=" + stringUtil::tos(desired) +
                     " min buffer size=" + stringUtil::tos(minimum));
        // Only the desired size is echoed to the source; the minimum is kept in m_configData
        // without being confirmed.
        return reply("ACK:" + stringUtil::tos(desired), type, configure);
    }
    case MSG_STANDBY:
        return standby();
    case MSG_TERMINATE:
        debugLine("Terminate");
        return finished();
    case MSG_FLUSH_METADATA:
        debugLine("Flush cached metadata");
        // The stream is created only at standby, so there is no stream cache to clear yet. The
        // fragments held here go at once, and the flag carries the request over to standby().
        clearMetadataSlots();
        m_flushCachedMetadata = true;
        return reply("ACK", type, configure);
    case MSG_LISTENER_AUTH:
        // Acknowledged although unsupported, so the source carries on with its configuration. The
        // limiter decides whether the warning is written; the answer does not depend on it.
        if (m_complaints.admit(m_logPrefix, "Listener Auth - not supported", complaintLimiter::severity::warning))
            logWarning(m_logPrefix + "Listener Auth - not supported");
        return reply("ACK", type, configure);
    case MSG_MAX_PAYLOAD: {
        int first = 0, second = 0;
        if (!numberPair(text, first, second))
            return countedNak(utf8("Bad mrdx packet ") + typeText + ". Parse error.", "NAK:Parse Error",
                              type);
        if (debug)
            logDebug(m_logPrefix + "max payload size 1=" + stringUtil::tos(first) +
                     " max payload size 2=" + stringUtil::tos(second));
        // As unsigned, so a negative number is larger than any size and refused.
        const uint32_t size = std::max(static_cast<uint32_t>(first), static_cast<uint32_t>(second));
        // One unsigned comparison covers both ends of the range. A size below 256 wraps round to a
        // huge number: 100 - 256 becomes 4294967140, which is above the bound, so it is refused
        // just like a size that is too large.
        if (size - minPayloadSize > framedMessage::maxPayload - minPayloadSize)
            return countedNak(utf8("Bad max payload size of ") + stringUtil::tos(size),
                              "NAK:Payload Size Error", type);
        // Bounds the reader and the replies from here on, this one's own included.
        m_configData.maxPayloadSize = size;
        // Tells the source the agreed size, which is the larger of its two numbers: "300:400" is
        // answered with "ACK:400" if 400 is in range.
        return reply("ACK:" + stringUtil::tos(size), type, configure);
    }
    case MSG_MIMETYPE: {
        // Judged later as a whole: a zero byte inside the type must not end it early and leave a shorter,
        // harmless-looking one.
        const std::string sent = peerText::toUtf8(payloadWholeText());
        if (debug)
            logDebug(m_logPrefix + "original mime type=" + logSafeText(sent));
        // Only the normalised form is kept, so the stream created at standby sees "audio/mpeg" for
        // a source that sent "mp3".
        m_configData.mimeType = normalisedMimeType(utf8(sent));
        if (debug)
            logDebug(m_logPrefix + "mime type=" + logSafeText(m_configData.mimeType));
        return reply("ACK", type, configure);
    }
    case MSG_ICY_NAME: {
        m_configData.icyName = utf8(text);
        const utf8 format = globalConfig().titleFormat();
        // An empty format leaves the name as sent. A format without "%s" replaces the name
        // altogether, because applyFormat then returns the format alone.
        if (!format.empty())
            m_configData.icyName = applyFormat(format, m_configData.icyName);
        if (debug)
            logDebug(m_logPrefix + "icy-name=" + m_configData.icyName);
        return reply("ACK", type, configure);
    }
    case MSG_ICY_GENRE:
        m_configData.icyGenre = utf8(text);
        if (debug)
            logDebug(m_logPrefix + "icy-genre=" + m_configData.icyGenre);
        return reply("ACK", type, configure);
    case MSG_ICY_URL: {
        m_configData.icyURL = utf8(text);
        const utf8 format = globalConfig().urlFormat();
        // Same rule as for the name: no format keeps the source's URL, and a format without "%s"
        // overrides it.
        if (!format.empty())
            m_configData.icyURL = applyFormat(format, m_configData.icyURL);
        if (debug)
            logDebug(m_logPrefix + "icy-url=" + m_configData.icyURL);
        return reply("ACK", type, configure);
    }
    case MSG_ICY_PUB:
        m_configData.icyPub = utf8(text).toInt();
        if (debug)
            logDebug(m_logPrefix + "icy-pub=" + stringUtil::tos(m_configData.icyPub));
        return reply("ACK", type, configure);
    default:
        // Also reached by known types that have no place in this phase, such as a second MSG_LOGIN
        // or a special file start sent before standby.
        return countedNak(utf8("Unknown or out of sequence packet ") + typeText, "NAK:Sequence Error", type);
    }
}

// Turns the collected m_configData into a live stream. Success leads to the data phase; both
// refusals end the connection directly instead of going through countedNak.
runnable::timeSliceResult protocol_mrdx2Source::standby() {
    debugLine("Standby");
    const int type = MSG_STANDBY;
    // A connection gets one stream. Going on would replace the m_streamData it already holds.
    if (m_streamData)
        return reply("NAK:Sequence Error", type, &protocol_mrdx2Source::state_CloseConnection);

    // The map is kept in a local copy because entry points into it; calling find on the temporary
    // would leave the iterator dangling.
    const auto configs = globalConfig().getStreamConfigs(true);
    const auto entry = configs.find(m_streamID);
    const bool configured = entry != configs.end();
    // Without a configured entry the record keeps its defaults and only gains the stream ID, so
    // the password hash, backup URL, listener limit and relay setting passed below are then those
    // defaults.
    config::streamConfig record;
    if (configured)
        record = entry->second;
    else
        record.streamID = m_streamID;

    urlUtils::urlBuilder publicURL;
    publicURL.scheme = "http";
    publicURL.authority.port = stringUtil::tos(sourceStreamSeams::basePort());
    // A configured path wins. Otherwise stream 1 gets "/" and stream 2 gets "/stream/2/".
    if (configured && !record.path.empty())
        publicURL.path = record.path;
    else
        publicURL.path = m_streamID == 1 ? utf8("/") : utf8("/stream/" + stringUtil::tos(m_streamID) + "/");

    // m_userID still holds the bytes as deciphered at login and is converted to UTF-8 only here. A
    // null result means the stream was not granted, so it must be tested before the first use
    // below.
    m_streamData = streamData::createStreamV2(
        m_logPrefix, m_streamID, peerText::toUtf8(m_userID), record.authHash, m_configData, m_srcAddress,
        m_srcPort, publicURL, utf8(), record.backupURL.url, record.maxUser,
        static_cast<unsigned long>(record.maxBitrate), record.allowPublicRelay, false);
    if (!m_streamData) {
        m_endReported = true;
        logError(m_logPrefix + "Source rejected. A source is already connected.");
        return reply("NAK:Stream In Use", type, &protocol_mrdx2Source::state_CloseConnection);
    }
    m_streamData->setSourceHost(m_srcHostName);

    // Carries out a flush asked for during configuration, now that a stream exists and before any
    // data message is read.
    if (m_flushCachedMetadata) {
        m_streamData->clearCachedMetadata();
        clearMetadataSlots();
    }
    m_flushCachedMetadata = false;
    if (debugging())
        logDebug(m_logPrefix + "Stream configuration complete. [\n" + m_configData.toLogString() + "\n]");
    // From here messages are read by state_StreamData, which gives types their data-phase meaning
    // and does not use the NAK count.
    return reply("ACK:Data transfer mode", type, &protocol_mrdx2Source::state_StreamDataGet);
}
