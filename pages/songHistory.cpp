// pages::sendPlayedXML and sendPlayedJSON: the song history as XML and JSON, written from one copy of the
// stream's record. The stream's source state plays no part: a stream whose source left keeps its history.
#include "pages/songHistory.h"

#include "foundation/ktqxml.h"
#include "foundation/stringUtil.h"
#include "listeners/protocol_HTTPStyle.h"
#include "pages/pageReply.h"
#include "service/cannedReplies.h"
#include "service/textHelpers.h"
#include "streams/streamData.h"

using uniString::utf8;

namespace pages {

namespace {

using history_t = std::deque<streamData::songHistoryInfo>;

// The history to list: empty unless the requester passes the stream's admission lists or is
// authenticated. The admission test is asked either way, so whatever it records happens every time.
history_t shownHistory(protocol_HTTPStyle &handler, unsigned long sid, bool authenticated) {
    streamData::streamInfo info;
    streamData::extraInfo extra;
    streamData::getStreamInfo(sid, info, extra);
    const bool allowed = handler.isClientAllowed(sid, utf8(), 0);
    if (!allowed && !authenticated)
        return {};
    return std::move(info.songHistory);
}

bool gzipAccepted(const protocol_HTTPStyle &handler) { return (handler.request().acceptEncoding & 1) != 0; }

} // namespace

void sendPlayedXML(protocol_HTTPStyle &handler, unsigned long sid, bool authenticated,
                   runnable::timeSliceResult &result) {
    utf8 body = xmlDeclaration;
    body += "<QUORVANESERVER><SONGHISTORY>";
    for (const streamData::songHistoryInfo &song : shownHistory(handler, sid, authenticated)) {
        body += "<SONG><PLAYEDAT>" + stringUtil::tos(static_cast<long long>(song.playedAt)) +
                "</PLAYEDAT><TITLE>";
        body += ktqxml::escapeXML(song.title.toStdString());
        body += "</TITLE></SONG>";
    }
    body += "</SONGHISTORY></QUORVANESERVER>";
    handler.sendMessageAndClose(pageReply("text/xml", body, gzipAccepted(handler)), result);
}

void sendPlayedJSON(protocol_HTTPStyle &handler, unsigned long sid, bool authenticated, const utf8 &callback,
                    runnable::timeSliceResult &result) {
    if (!callback.empty() && !isValidJsonpCallback(callback)) {
        handler.sendMessageAndClose(utf8(std::string(reply400BadRequest)), result);
        return;
    }
    utf8 body = callback.empty() ? utf8() : callback + "(";
    body += "[";
    bool first = true;
    for (const streamData::songHistoryInfo &song : shownHistory(handler, sid, authenticated)) {
        if (!first)
            body += ",";
        first = false;
        body += "{\"playedat\":" + stringUtil::tos(static_cast<long long>(song.playedAt)) + ",\"title\":\"";
        body += escapeJSON(song.title);
        body += "\"}";
    }
    body += "]";
    if (!callback.empty())
        body += ")";
    handler.sendMessageAndClose(pageReply(jsonContentType(callback), body, gzipAccepted(handler)), result);
}

} // namespace pages
