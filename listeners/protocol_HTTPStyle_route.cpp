// protocol_HTTPStyle::state_RouteRequest while no path is served yet: the request is parsed as every route
// will parse it, then answered "404 Not Found" and closed. The request router replaces this file.
#include "listeners/protocol_HTTPStyle.h"

#include "foundation/stringUtil.h"
#include "service/cannedReplies.h"

using uniString::utf8;

runnable::timeSliceResult protocol_HTTPStyle::state_RouteRequest() {
    parseRequestLine();
    parseAcceptEncoding();
    const auto agent = m_request.headers.find(utf8("user-agent"));
    m_userAgent = agent == m_request.headers.end() ? utf8() : stringUtil::toLower(agent->second);

    timeSliceResult result;
    sendMessageAndClose(utf8(std::string(reply404)), result);
    return result;
}
