// pages::sendHomeRedirect and sendRedirect. Targets from a source go through linkTarget, so no scheme but
// http:// and https:// reaches a Location; httpRedirect keeps control bytes out of the head.
#include "pages/redirects.h"

#include "config/config.h"
#include "foundation/httpRedirect.h"
#include "foundation/linkTarget.h"
#include "foundation/serverLinks.h"
#include "foundation/stringUtil.h"
#include "listeners/protocol_HTTPStyle.h"
#include "streams/streamData.h"

using uniString::utf8;

namespace pages {

namespace {

// Chooses a redirect target and sends the reply that httpRedirect builds from it. The home
// redirect passes the stream's URL through homeTarget; the general one first asks the
// configuration for a replacement and turns to the number of active streams only when that comes
// back empty.
bool gzipAccepted(const protocol_HTTPStyle &handler) { return (handler.request().acceptEncoding & 1) != 0; }

utf8 streamURLOf(unsigned long sid) {
    streamData::streamInfo info;
    streamData::extraInfo extra;
    streamData::getStreamInfo(sid, info, extra);
    return info.streamURL;
}

} // namespace

utf8 homeTarget(const utf8 &streamURL) {
    return streamURL.empty() ? utf8(serverLinks::homePageURL) : linkTarget(streamURL);
}

void sendHomeRedirect(protocol_HTTPStyle &handler, unsigned long sid, runnable::timeSliceResult &result) {
    handler.sendMessageAndClose(httpRedirect(homeTarget(streamURLOf(sid)), gzipAccepted(handler)), result);
}

void sendRedirect(protocol_HTTPStyle &handler, unsigned long sid, bool noStreamId, bool statsPage,
                  runnable::timeSliceResult &result) {
    const bool gzip = gzipAccepted(handler);
    // Looked up with the given sid even when noStreamId is set; only the first argument below
    // changes to 0.
    const bool toStreamHome = !streamURLOf(sid).empty();
    const utf8 hidden = globalConfig().checkHideStats(noStreamId ? 0 : sid, statsPage, toStreamHome, gzip);
    if (!hidden.empty()) {
        // The replacement is already a complete reply, so it does not pass through httpRedirect.
        handler.sendMessageAndClose(hidden, result);
        return;
    }
    unsigned long lastActive = 0;
    const unsigned active = streamData::totalActiveStreams(lastActive);
    // lastActive is used only when exactly one stream is active: with id 3 the target is
    // "/index.html?sid=3", while none or two active give "/index.html".
    const utf8 target = active == 1 ? "/index.html?sid=" + stringUtil::tos(lastActive) : utf8("/index.html");
    handler.sendMessageAndClose(httpRedirect(target, gzip), result);
}

} // namespace pages
