// The writers and hand-off targets of the router whose own code is not in this build yet. Each answers
// "404 Not Found" and closes, and the password check grants nothing, so no request is served as if they were
// there. A writer's real code replaces its body here.
#include "listeners/protocol_HTTPStyle.h"

#include "service/cannedReplies.h"

using uniString::utf8;

namespace {
const utf8 notFound{std::string(reply404)};
} // namespace

void protocol_HTTPStyle::sendStreamStatusPage(unsigned long, timeSliceResult &result) {
    sendMessageAndClose(notFound, result);
}
void protocol_HTTPStyle::sendStreamListPage(timeSliceResult &result, bool) {
    sendMessageAndClose(notFound, result);
}
void protocol_HTTPStyle::sendHomeRedirect(unsigned long, timeSliceResult &result) {
    sendMessageAndClose(notFound, result);
}
void protocol_HTTPStyle::sendCrossDomainXML(timeSliceResult &result) {
    sendMessageAndClose(notFound, result);
}
void protocol_HTTPStyle::sendSWF(timeSliceResult &result) { sendMessageAndClose(notFound, result); }
void protocol_HTTPStyle::sendSongTitle(unsigned long, int, timeSliceResult &result) {
    sendMessageAndClose(notFound, result);
}
void protocol_HTTPStyle::sendNextSongsXML(unsigned long, timeSliceResult &result) {
    sendMessageAndClose(notFound, result);
}
void protocol_HTTPStyle::sendNextSongsJSON(unsigned long, const utf8 &, timeSliceResult &result) {
    sendMessageAndClose(notFound, result);
}
void protocol_HTTPStyle::sendArtwork(unsigned long, int, timeSliceResult &result) {
    sendMessageAndClose(notFound, result);
}
void protocol_HTTPStyle::sendStatsXML(unsigned long, bool, const utf8 &, bool, timeSliceResult &result) {
    sendMessageAndClose(notFound, result);
}
void protocol_HTTPStyle::sendStatsJSON(unsigned long, bool, const utf8 &, bool, const utf8 &,
                                       timeSliceResult &result) {
    sendMessageAndClose(notFound, result);
}
void protocol_HTTPStyle::sendPlayedXML(unsigned long, bool, timeSliceResult &result) {
    sendMessageAndClose(notFound, result);
}
void protocol_HTTPStyle::sendPlayedJSON(unsigned long, bool, const utf8 &, timeSliceResult &result) {
    sendMessageAndClose(notFound, result);
}
void protocol_HTTPStyle::sendPlayedPage(unsigned long, timeSliceResult &result) {
    sendMessageAndClose(notFound, result);
}
void protocol_HTTPStyle::sendRedirect(unsigned long, bool, bool, timeSliceResult &result) {
    sendMessageAndClose(notFound, result);
}
bool protocol_HTTPStyle::checkStatsPassword(unsigned long, bool, bool &fromAdminPage, bool,
                                            bool &passwordMatched) {
    fromAdminPage = false;
    passwordMatched = false;
    return false;
}
