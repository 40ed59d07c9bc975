// pages::sendNextSongsXML, sendNextSongsJSON and sendSongTitle, written from one copy of the stream's
// record. The list a stream keeps from a source that has left is not shown.
#include "pages/nextSongs.h"

#include "foundation/ktqxml.h"
#include "foundation/stringUtil.h"
#include "listeners/protocol_HTTPStyle.h"
#include "pages/pageReply.h"
#include "service/cannedReplies.h"
#include "service/textHelpers.h"
#include "streams/browserSafetyHeads.h"
#include "streams/streamData.h"

#include <vector>

using uniString::utf8;

namespace pages {

namespace {

// Answers requests for a stream's titles: each writer takes a copy of the stream's record, builds
// the body as text and hands one finished reply to sendMessageAndClose. The XML and JSON writers
// share shownNextSongs for the list and pageReply for the head, while the plain title reads the
// record itself and brings songTitleHead to pageReplyWithHead. Titles are escaped for XML and JSON
// as they are appended.
const char *const songTitleHead =
    "HTTP/1.1 200 OK\r\nContent-Type:text/plain;charset=utf-8\r\nConnection:close\r\n";

// The upcoming titles, empty unless the stream's source is connected.
std::vector<utf8> shownNextSongs(unsigned long sid) {
    streamData::streamInfo info;
    streamData::extraInfo extra;
    streamData::getStreamInfo(sid, info, extra);
    if (!extra.sourceConnected)
        return {};
    // A member of a local is not moved implicitly on return; std::move saves copying the whole
    // list.
    return std::move(info.nextSongs);
}

bool gzipAccepted(const protocol_HTTPStyle &handler) { return (handler.request().acceptEncoding & 1) != 0; }

} // namespace

void sendNextSongsXML(protocol_HTTPStyle &handler, unsigned long sid, runnable::timeSliceResult &result) {
    utf8 body = xmlDeclaration;
    body += "<QUORVANESERVER><NEXTSONGS>";
    unsigned long seq = 0;
    for (const utf8 &title : shownNextSongs(sid)) {
        body += "<TITLE seq=\"" + stringUtil::tos(++seq) + "\">";
        body += ktqxml::escapeXML(title.toStdString());
        body += "</TITLE>";
    }
    body += "</NEXTSONGS></QUORVANESERVER>";
    handler.sendMessageAndClose(pageReply("text/xml", body, gzipAccepted(handler)), result);
}

void sendNextSongsJSON(protocol_HTTPStyle &handler, unsigned long sid, const utf8 &callback,
                       runnable::timeSliceResult &result) {
    // Checked before anything is built, because the name is copied unescaped in front of the
    // array.
    if (!callback.empty() && !isValidJsonpCallback(callback)) {
        handler.sendMessageAndClose(utf8(std::string(reply400BadRequest)), result);
        return;
    }
    utf8 body = callback.empty() ? utf8() : callback + "(";
    body += "[";
    bool first = true;
    // With callback cb and titles A and B the body becomes cb([{"title":"A"},{"title":"B"}]);
    // without titles it is cb([]).
    for (const utf8 &title : shownNextSongs(sid)) {
        if (!first)
            body += ",";
        first = false;
        body += "{\"title\":\"" + escapeJSON(title) + "\"}";
    }
    body += "]";
    if (!callback.empty())
        body += ")";
    handler.sendMessageAndClose(pageReply(jsonContentType(callback), body, gzipAccepted(handler)), result);
}

void sendSongTitle(protocol_HTTPStyle &handler, unsigned long sid, int which,
                   runnable::timeSliceResult &result) {
    streamData::streamInfo info;
    streamData::extraInfo extra;
    streamData::getStreamInfo(sid, info, extra);
    // The safety lines are added by hand here, since pageReplyWithHead would also write a
    // Content-Length.
    if (!extra.sourceConnected) {
        handler.sendMessageAndClose(utf8(songTitleHead) + browserSafetyHeads::noSniff +
                                        browserSafetyHeads::dataDocument + "\r\n",
                                    result);
        return;
    }
    // Refers into the local info, so it is valid only until this function returns.
    const utf8 &title = which == 0 ? info.currentSong : info.nextSong;
    handler.sendMessageAndClose(pageReplyWithHead(songTitleHead, title, gzipAccepted(handler)), result);
}

} // namespace pages
