// protocol_admincgi's directory status reports (mode "ypstatus"), XML and JSON/JSONP: every stream the server
// knows, whatever stream the request names. The report itself is ypStatusReport; this only answers.
#include "admin/protocol_admincgi.h"
#include "admin/ypStatusReport.h"

#include "pages/pageReply.h"
#include "service/cannedReplies.h"
#include "service/textHelpers.h"

#include <string>

using uniString::utf8;

void protocol_admincgi::sendYPStatusXML(timeSliceResult &result) {
    sendOnePieceReply("HTTP/1.1 200 OK\r\nContent-Type:text/xml\r\n",
                      ypStatusReport::xmlDocument(ypStatusReport::gather()), result);
}

void protocol_admincgi::sendYPStatusJSON(const utf8 &callback, timeSliceResult &result) {
    if (!callback.empty() && !isValidJsonpCallback(callback)) {
        sendMessageAndClose(utf8(std::string(reply400BadRequest)), result);
        return;
    }
    // JSONP goes as a script, as the public documents do: the saved login never opens it (only pass= does).
    sendOnePieceReply("HTTP/1.1 200 OK\r\nContent-Type:" + utf8(pages::jsonContentType(callback)) + "\r\n",
                      ypStatusReport::jsonDocument(ypStatusReport::gather(), callback), result);
}
