// The admin handlers whose own code is not in this build yet. Each answers "404 Not Found" and closes, so no
// request is answered as if the page or action were there. A handler's real code replaces its body here,
// moving to a file of its own.
#include "admin/protocol_admincgi.h"

#include "service/cannedReplies.h"

#include <string>

using uniString::utf8;

namespace {
const utf8 notFound{std::string(reply404)};
} // namespace

void protocol_admincgi::sendListenersPage(unsigned long, int, timeSliceResult &result) {
    sendMessageAndClose(notFound, result);
}
