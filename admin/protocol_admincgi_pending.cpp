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

// The Listeners page's stream information section: nothing yet, and no uptime to count.
int protocol_admincgi::appendStreamInformation(utf8 &, unsigned long, const streamData::streamInfo &,
                                               const streamData::extraInfo &, const listenerFigures &,
                                               streamData *) {
    return 0;
}
