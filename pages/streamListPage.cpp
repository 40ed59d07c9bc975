// pages::sendStreamListPage: the stream list inside the public list frame. The streams come from one
// snapshot of the registry's IDs, so a stream that dies meanwhile drops out without hiding the ones after
// it; each row reads its own copy of the stream's record.
#include "pages/streamListPage.h"

#include "config/config.h"
#include "foundation/httpRedirect.h"
#include "foundation/stringUtil.h"
#include "listeners/protocol_HTTPStyle.h"
#include "pages/pageFrame.h"
#include "service/listenIcon.h"
#include "service/textHelpers.h"
#include "streams/streamData.h"

using uniString::utf8;

namespace pages {

namespace {

// The handler is needed because the listen link depends on the asking client, while the status and
// admin links appear in every row.
utf8 streamRow(protocol_HTTPStyle &handler, unsigned long sid, const streamData::streamInfo &info) {
    const std::string id = stringUtil::tos(sid);
    utf8 row = "<tr><td colspan=\"2\" align=\"center\" class=\"tnl\"><a href=\"index.html?sid=" + id +
               "\" title=\"" + codecLabel(info.contentType) + " @ " + stringUtil::tos(info.bitrate) +
               " kbps\">Stream #" + id + "</a> <a href=\"admin.cgi?sid=" + id + "\">(Admin Login)</a>";
    // Permission is asked per stream, so one visitor can see the listen icon on some rows and not
    // on others.
    if (handler.isClientAllowed(sid, utf8(), 0))
        row += " <a href=\"listen.pls?sid=" + id +
               "\"><img border=\"0\" title=\"Listen to Stream\" alt=\"Listen to Stream\" "
               "style=\"vertical-align:middle\" src=\"data:image/png;base64," +
               listenIconPNG + "\"></a>";
    row += "</td></tr>";
    return row;
}

} // namespace

void sendStreamListPage(protocol_HTTPStyle &handler, runnable::timeSliceResult &result,
                        bool exactlyOneActive) {
    // Stream 0 stands for the server-wide setting here. Only the value "all" hides the list, and
    // the check comes before any page is built.
    if (globalConfig().stream_hideStats(0) == "all") {
        handler.sendRedirect(0, true, false, result);
        return;
    }
    utf8 page = streamListPageTop();

    // The rows are collected apart from the page because the heading above them shows the count,
    // which is known only after the loop.
    utf8 rows;
    unsigned active = 0;
    for (const auto &[sid, id] : streamData::getStreamIds()) {
        // Both records are declared inside the loop, so a stream that is gone by now leaves fresh
        // defaults and is skipped, rather than showing the previous stream's values.
        streamData::streamInfo info;
        streamData::extraInfo extra;
        streamData::getStreamInfo(sid, info, extra);
        if (!extra.sourceConnected)
            continue;
        rows += streamRow(handler, sid, info);
        // The count rises only with a row added, so the number in the heading always matches the
        // table.
        ++active;
    }

    // The flag stops the browser from being sent back and forth when the router wants the list for
    // a single stream. With no active stream the page is still sent, showing "Available Streams:
    // 0".
    if (active == 1 && !exactlyOneActive) {
        handler.sendMessageAndClose(httpRedirect("/index.html", (handler.request().acceptEncoding & 1) != 0),
                                    result);
        return;
    }
    page +=
        "<br><table cellpadding=\"5\" cellspacing=\"0\" border=\"0\" width=\"100%\"><tr><td class=\"tsp\" "
        "colspan=\"2\" align=\"center\">Available Streams: " +
        stringUtil::tos(active) +
        "</td></tr></table><br><table cellpadding=\"5\" cellspacing=\"0\" border=\"0\" width=\"100%\">";
    page += rows;
    page += "</tr></table></body></html>";
    sendHtmlReply(handler, std::move(page), result);
}

} // namespace pages
