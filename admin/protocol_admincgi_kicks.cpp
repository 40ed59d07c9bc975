// protocol_admincgi's kicks: "kicksrc" drops the stream's source (a running relay is asked to stop first),
// "kickdst" marks the listed listeners of the stream. Neither logs nor refuses: what names nobody kicks
// nobody, and both answer with a redirect back to the page the request came from.
#include "admin/protocol_admincgi.h"

#include "foundation/httpRedirect.h"
#include "foundation/stringUtil.h"
#include "streams/stats.h"
#include "streams/streamData.h"

#include <cstdlib>

using uniString::utf8;

utf8 protocol_admincgi::returnTarget(unsigned long sid, const utf8 &refererTail) {
    const bool fromSummary = refererTail == "admin.cgi" || refererTail == "admin.cgi?sid=0";
    return utf8("/admin.cgi?sid=") + stringUtil::tos(fromSummary ? 0UL : sid);
}

void protocol_admincgi::kickListedClients(unsigned long sid, const utf8 &kickList) {
    if (kickList == "all") {
        stats::kickAllClients(sid);
        return;
    }
    for (const utf8 &piece : stringUtil::tokenizer_if(kickList, [](unsigned char c) { return c == ','; })) {
        if (piece.find('.') != utf8::npos)
            stats::kickClientByAddress(sid, piece);
        else
            stats::kickClientByUID(sid, std::atoi(piece.chars()));
    }
}

void protocol_admincgi::kickSource(unsigned long sid, const utf8 &refererTail, timeSliceResult &result) {
    streamData::killSource(sid);
    sendMessageAndClose(httpRedirect(returnTarget(sid, refererTail), gzipAccepted()), result);
}

void protocol_admincgi::kickListeners(unsigned long sid, const utf8 &refererTail, const utf8 &kickList,
                                      timeSliceResult &result) {
    kickListedClients(sid, kickList);
    sendMessageAndClose(httpRedirect(returnTarget(sid, refererTail), gzipAccepted()), result);
}
