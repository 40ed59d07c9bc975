// protocol_mrdx2Source: the login "2.1:" + stream + ":" + user as XTEA hex + ":" + password as XTEA hex,
// checked field by field in a fixed order; every refusal is logged, answered and ends the connection. The
// text is read within the message's payload length, whatever its bytes claim.
#include "sources/protocol_mrdx2Source.h"

#include "config/config.h"
#include "config/streamConfig.h"
#include "foundation/logSafeText.h"
#include "foundation/stringUtil.h"
#include "foundation/systemLogger.h"
#include "framing/xteaCipher.h"
#include "service/logPrefix.h"

#include <string>

using uniString::utf8;

namespace {

// Passes both lengths explicitly, so neither the field nor the key has to end in a zero byte.
// Callers first make sure that the field is a whole number of 16-digit blocks.
utf8 decipher(const std::string &hex, const utf8 &key) {
    return xteaDecipherHex(reinterpret_cast<const unsigned char *>(hex.data()), hex.size(), key.data(),
                           key.size());
}

} // namespace

// Common exit for login refusals. kind is a fixed text, while whatever varies with the login goes
// into rest. Callers return its result at once, so no later field is examined after a refusal.
runnable::timeSliceResult protocol_mrdx2Source::refuseLogin(const char *kind, const utf8 &rest,
                                                            const char *nak) {
    m_endReported = true;
    m_preLogin.line(preLoginLog::severity::error, m_logPrefix, kind, rest);
    return reply(nak, MSG_LOGIN, &protocol_mrdx2Source::state_CloseConnection);
}

runnable::timeSliceResult protocol_mrdx2Source::state_ConfirmPassword() {
    debugLine("state_ConfirmPassword");
    if (packetType() != MSG_LOGIN)
        return refuseOutOfSequence("4097");

    // The first three colons cut the fields. In "2.1:1:" followed by 16 digits, a colon and the
    // password, they stand at 3, 5 and 22, and the password starts at 23.
    const std::string text = payloadText();
    const std::size_t first = text.find(':');
    if (first == std::string::npos)
        return refuseLogin("Bad mrdx packet 4097. No version field.", utf8(), "NAK:2.1:Parse Error");

    m_loginVersion = stringUtil::stripChar(text.substr(0, first), stringUtil::myspace, true, true);
    // Compared as text, not as a number, so "2.10" is refused too. The version is the peer's own
    // text and is logged only as an excerpt.
    if (m_loginVersion != "2.1")
        return refuseLogin("Mrdx version of type",
                           " " + logExcerpt(utf8(m_loginVersion)) + " is not accepted. Expecting 2.1",
                           "NAK:2.1:Version Error");

    const std::size_t second = text.find(':', first + 1);
    if (second == std::string::npos)
        return refuseLogin("Bad mrdx packet 4097. No SID field.", utf8(), "NAK:2.1:Parse Error");

    // Saturating, so a huge number stays a large stream ID instead of wrapping below 1.
    const int sid = utf8(text.substr(first + 1, second - first - 1)).toInt();
    // Refuses "0" and negative numbers, which also keeps the cast to unsigned below from turning a
    // negative number into a huge stream ID.
    if (sid < 1)
        return refuseLogin("Bad Stream ID",
                           " (" + stringUtil::tos(sid) +
                               "). Stream ID cannot be below 1 or above 2147483647.",
                           "NAK:2.1:Stream ID Error");
    const unsigned long streamID = static_cast<unsigned long>(sid);

    // A moved stream is turned away before its ID is stored and before any credentials are
    // deciphered.
    if (!globalConfig().stream_movedUrl(streamID).empty())
        return refuseLogin("Source rejected. Stream is configured as having moved.", utf8(), "NAK:2.1:Deny");

    // Set before the remaining checks because they look up the configuration and the password by
    // it; standby() and the metadata keys use it later.
    m_streamID = streamID;
    // Only enforced when the configuration demands it. Otherwise an unlisted stream may log in,
    // and standby() builds a default record for it.
    if (globalConfig().requireStreamConfigs()) {
        const auto configs = globalConfig().getStreamConfigs(true);
        if (configs.find(m_streamID) == configs.end())
            return refuseLogin("Source rejected. Stream",
                               " " + stringUtil::tos(m_streamID) + " must be defined in config file.",
                               "NAK:2.1:Stream ID Error");
    }

    const std::size_t third = text.find(':', second + 1);
    if (third == std::string::npos)
        return refuseLogin("Bad mrdx packet 4097. No UID field.", utf8(), "NAK:2.1:Parse Error");

    // Each field is whole 16-digit cipher blocks.
    const std::string userField = text.substr(second + 1, third - second - 1);
    // A field of 20 digits is refused, as 20 % 16 leaves 4. An empty field passes, so a login may
    // come without a user name.
    if (userField.size() % 16 != 0)
        return refuseLogin(
            "Bad username format. Field length is not a whole number of 16-digit cipher blocks.", utf8(),
            "NAK:2.1:Parse Error");
    m_userID = decipher(userField, m_cipherKey);

    // A further ':' belongs to the password.
    const std::string passwordField = text.substr(third + 1);
    // An empty field passes this test as well; an empty password is turned away by the comparison
    // further down.
    if (passwordField.size() % 16 != 0)
        return refuseLogin(
            "Bad password format. Field length is not a whole number of 16-digit cipher blocks.", utf8(),
            "NAK:2.1:Parse Error");
    m_password = decipher(passwordField, m_cipherKey);

    // The stream's own password takes precedence, and the server-wide one is used only when the
    // stream has none.
    utf8 expected = globalConfig().stream_password(m_streamID);
    if (expected.empty())
        expected = globalConfig().password();

    // An empty expected password matches nothing, so no login gets in without a configured password.
    if (!m_password.empty() && !expected.empty() && m_password == expected) {
        if (debugging())
            logDebug(m_logPrefix + "Password accepted. Stream id is " + stringUtil::tos(m_streamID));
        m_preLogin.loggedIn();
        // Lines logged through m_logPrefix from here on carry the stream number as well as the
        // address, so this has to follow the setting of m_streamID.
        m_logPrefix = srcStreamAddrLogString(m_srcAddress, m_srcPort, m_streamID);
        m_loginStarted = 0;
        return reply("ACK:2.1:Allow", MSG_LOGIN, &protocol_mrdx2Source::state_StreamConfigurationGet);
    }

    // The precise reason goes to the log only; the source gets the same "NAK:2.1:Deny" in either
    // case.
    const char *reason = m_password.empty() ? "Empty password not allowed." : "Bad password.";
    return refuseLogin("Quorvane 2 source connection denied",
                       (m_userID.empty() ? utf8() : utf8(" for user (") + logSafeText(m_userID) + ")") +
                           " on stream #" + stringUtil::tos(m_streamID) + ". " + reason,
                       "NAK:2.1:Deny");
}
