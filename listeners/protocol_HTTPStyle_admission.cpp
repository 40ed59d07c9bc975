// protocol_HTTPStyle: admission of a request's client under the ban list, the reserved list and the
// reserved-only rule, the administrator credential that lets a banned client see the admin's resources, and
// the delayed 403. Nothing here blocks the worker: a refusal's pause is the connection's own timer state.
#include "listeners/protocol_HTTPStyle.h"

#include "config/accessRights.h"
#include "config/config.h"
#include "foundation/stringUtil.h"
#include "foundation/systemLogger.h"
#include "service/cannedReplies.h"
#include "service/preLoginLog.h"
#include "streams/banList.h"
#include "streams/ripList.h"

using uniString::utf8;

namespace {

// The exemption covers the host's own two loopback names, exactly as written.
bool isLocalHost(const utf8 &address) { return address == "127.0.0.1" || address == "127.0.1.1"; }

} // namespace

bool protocol_HTTPStyle::hasAdminCredential(unsigned long sid, bool allStreams) const {
    // A JSONP request presents only its "pass" (presentedCredential::of), so a page of another site that
    // loads a document as a script never rides the browser's saved login into hidden figures.
    const presentedCredential credential =
        presentedCredential::of(m_request.queryParameters, m_request.headers);
    const accessRights have = accessRightsOf(credential, sid);
    return have >= (allStreams ? accessRights::global : accessRights::stream);
}

bool protocol_HTTPStyle::isClientAllowed(unsigned long sid, const utf8 &address, int listenerFlag) {
    // A user agent exempts nobody here: the product's own tools pass the lists like any other client.
    const utf8 &checked = address.empty() ? m_address : address;

    const config &cfg = globalConfig();
    const unsigned long banID = cfg.stream_hasOwnBanFile(sid) ? sid : 0;
    const unsigned long ripID = cfg.stream_hasOwnRipFile(sid) ? sid : 0;
    const bool ripOnly = cfg.effective_stream_ripOnly(sid);
    const bool banned = banListInstance.isBanned(checked, banID);

    if (!ripOnly && !banned)
        return true;
    if (ripListInstance.find(checked, ripID))
        return true;
    if (isLocalHost(m_address))
        return true;

    if (ripOnly) {
        if (listenerFlag == 0)
            return false;
    } else if (listenerFlag == 0 || m_request.url == "/index.css") {
        // The admin pages pull the style sheet with the page's credential; a Referer alone opens nothing.
        return hasAdminCredential(sid);
    }

    // The name found at accept time, when there is one: a refusal never waits for another look-up.
    const bool hostForm = cfg.nameLookups() && !m_hostName.empty() && !(m_hostName == m_address);
    const std::string sidText = stringUtil::tos(sid);
    const utf8 peer = hostForm ? utf8("[") + m_hostName + " (" + m_address + ") sid=" + sidText + "] "
                               : utf8("[") + m_address + " sid=" + sidText + "] ";
    // Limited across connections, since a refused client may come back at once, again and again.
    using level = preLoginLog::severity;
    const char *tag = preLoginLog::frontDoorTag;
    if (ripOnly)
        preLoginLog::lineFrom(tag, m_address, level::warning, peer,
                              hostForm ? "Host not in reserved list - disconnecting."
                                       : "IP not in reserved list - disconnecting.");
    else
        preLoginLog::lineFrom(tag, m_address, level::info, peer,
                              hostForm ? "Host in banned list - disconnecting."
                                       : "IP in banned list - disconnecting.");
    m_refusalLogged = true;
    return false;
}

void protocol_HTTPStyle::sendForbiddenAndClose(timeSliceResult &result) {
    if (!m_refusalLogged) {
        sendMessageAndClose(utf8(std::string(reply403Forbidden)), result);
        return;
    }
    // A refused client that reconnects at once is slowed down, without holding up the worker.
    m_refusalPauseEnd = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    m_state = &protocol_HTTPStyle::state_RefusalPause;
    result.timeoutSeconds = 1;
    result.timeoutMicroseconds = 0;
}

runnable::timeSliceResult protocol_HTTPStyle::state_RefusalPause() {
    // The worker slices every runnable on each pass, so an early call only asks for the time left.
    timeSliceResult result;
    const auto left = m_refusalPauseEnd - std::chrono::steady_clock::now();
    if (left > std::chrono::steady_clock::duration::zero()) {
        const auto us = std::chrono::duration_cast<std::chrono::microseconds>(left).count() + 1;
        result.timeoutSeconds = static_cast<int>(us / 1000000);
        result.timeoutMicroseconds = static_cast<int>(us % 1000000);
        return result;
    }
    m_refusalLogged = false;
    sendMessageAndClose(utf8(std::string(reply403Forbidden)), result);
    return result;
}
