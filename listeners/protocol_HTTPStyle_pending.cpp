// The page writers and the password check the router calls, whose code lives above this folder (pages/).
// Each calls its entry in the installed page-writer table (installed by the executable); an empty entry
// answers "404 Not Found" and closes, and an empty password check grants nothing, so no request is served
// as if its writer were there.
#include "listeners/protocol_HTTPStyle.h"

#include "listeners/pageWriterHooks.h"
#include "service/cannedReplies.h"

using uniString::utf8;

namespace {
// Passes each page request, and the statistics password check, to the function installed for it in
// the page-writer table. Every method has the same shape: fetch the entry, call it with this
// connection and the caller's arguments, and return at once. Only an empty entry lets control
// reach the fallback, which sends the shared 404 text or, for the password check, denies. The
// table is asked for again on each call, and nothing is remembered here between requests.
const utf8 notFound{std::string(reply404)};
const pageWriterHooks &hooks() { return installedPageWriterHooks(); }
} // namespace

void protocol_HTTPStyle::sendStreamStatusPage(unsigned long sid, timeSliceResult &result) {
    // The entry is copied into a local, so the one tested is the one called. Once it is called,
    // the reply and the timing in result are the writer's business; the return keeps the 404 from
    // being sent on top of its answer.
    if (const auto write = hooks().sendStreamStatusPage)
        return write(*this, sid, result);
    sendMessageAndClose(notFound, result);
}
void protocol_HTTPStyle::sendStreamListPage(timeSliceResult &result, bool exactlyOneActive) {
    // The entry takes result before the flag, the same order as this method but unlike the entries
    // where result comes last.
    if (const auto write = hooks().sendStreamListPage)
        return write(*this, result, exactlyOneActive);
    sendMessageAndClose(notFound, result);
}
void protocol_HTTPStyle::sendHomeRedirect(unsigned long sid, timeSliceResult &result) {
    if (const auto write = hooks().sendHomeRedirect)
        return write(*this, sid, result);
    sendMessageAndClose(notFound, result);
}
void protocol_HTTPStyle::sendCrossDomainXML(timeSliceResult &result) {
    if (const auto write = hooks().sendCrossDomainXML)
        return write(*this, result);
    sendMessageAndClose(notFound, result);
}
void protocol_HTTPStyle::sendSWF(timeSliceResult &result) {
    if (const auto write = hooks().sendSWF)
        return write(*this, result);
    sendMessageAndClose(notFound, result);
}
void protocol_HTTPStyle::sendSongTitle(unsigned long sid, int which, timeSliceResult &result) {
    // The value of which is not range-checked here, so the writer has to cope with whatever number
    // the router hands over.
    if (const auto write = hooks().sendSongTitle)
        return write(*this, sid, which, result);
    sendMessageAndClose(notFound, result);
}
void protocol_HTTPStyle::sendNextSongsXML(unsigned long sid, timeSliceResult &result) {
    if (const auto write = hooks().sendNextSongsXML)
        return write(*this, sid, result);
    sendMessageAndClose(notFound, result);
}
void protocol_HTTPStyle::sendNextSongsJSON(unsigned long sid, const utf8 &callback, timeSliceResult &result) {
    if (const auto write = hooks().sendNextSongsJSON)
        return write(*this, sid, callback, result);
    sendMessageAndClose(notFound, result);
}
void protocol_HTTPStyle::sendArtwork(unsigned long sid, int which, timeSliceResult &result) {
    if (const auto write = hooks().sendArtwork)
        return write(*this, sid, which, result);
    sendMessageAndClose(notFound, result);
}
void protocol_HTTPStyle::sendStatsXML(unsigned long sid, bool allStreams, const utf8 &streamPath,
                                      bool authenticated, timeSliceResult &result) {
    // The authenticated flag is the caller's finding and is passed on untested. The caller must
    // have settled it before this call, since no password check happens on this path.
    if (const auto write = hooks().sendStatsXML)
        return write(*this, sid, allStreams, streamPath, authenticated, result);
    sendMessageAndClose(notFound, result);
}
void protocol_HTTPStyle::sendStatsJSON(unsigned long sid, bool allStreams, const utf8 &streamPath,
                                       bool authenticated, const utf8 &callback, timeSliceResult &result) {
    // The streamPath and callback arguments stay the caller's strings and are passed on unchanged;
    // they are handed over for this call, ahead of result.
    if (const auto write = hooks().sendStatsJSON)
        return write(*this, sid, allStreams, streamPath, authenticated, callback, result);
    sendMessageAndClose(notFound, result);
}
void protocol_HTTPStyle::sendPlayedXML(unsigned long sid, bool authenticated, timeSliceResult &result) {
    if (const auto write = hooks().sendPlayedXML)
        return write(*this, sid, authenticated, result);
    sendMessageAndClose(notFound, result);
}
void protocol_HTTPStyle::sendPlayedJSON(unsigned long sid, bool authenticated, const utf8 &callback,
                                        timeSliceResult &result) {
    if (const auto write = hooks().sendPlayedJSON)
        return write(*this, sid, authenticated, callback, result);
    sendMessageAndClose(notFound, result);
}
void protocol_HTTPStyle::sendPlayedPage(unsigned long sid, timeSliceResult &result) {
    if (const auto write = hooks().sendPlayedPage)
        return write(*this, sid, result);
    sendMessageAndClose(notFound, result);
}
void protocol_HTTPStyle::sendRedirect(unsigned long sid, bool noStreamId, bool statsPage,
                                      timeSliceResult &result) {
    // Both flags travel as given: whether a stream id was named, and which kind of page was asked
    // for, are weighed by the writer alone.
    if (const auto write = hooks().sendRedirect)
        return write(*this, sid, noStreamId, statsPage, result);
    sendMessageAndClose(notFound, result);
}
// Hands the password decision to the installed check, which reports through the return value and
// the two reference arguments. With a check installed, nothing here presets those two, so their
// values afterwards are whatever it leaves in them.
bool protocol_HTTPStyle::checkStatsPassword(unsigned long sid, bool adminOnly, bool &fromAdminPage,
                                            bool required, bool &passwordMatched) {
    if (const auto check = hooks().checkStatsPassword)
        return check(*this, sid, adminOnly, fromAdminPage, required, passwordMatched);
    // Both outputs are cleared as well as returning false, so a caller that looks at them after a
    // refusal cannot act on values left over from before the call.
    fromAdminPage = false;
    passwordMatched = false;
    return false;
}
