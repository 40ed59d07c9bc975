// The return targets and list streams of the ban and reserved list actions (see adminListTargets.h).
#include "admin/adminListTargets.h"

#include "config/config.h"
#include "foundation/stringUtil.h"

#include <string>

using uniString::utf8;

namespace adminListTargets {

unsigned long banListStream(unsigned long sid) { return globalConfig().stream_hasOwnBanFile(sid) ? sid : 0; }

unsigned long ripListStream(unsigned long sid) { return globalConfig().stream_hasOwnRipFile(sid) ? sid : 0; }

// The comparison relies on accessRights being ordered, with lesser rights below stream. For stream
// 3 without a ban file banListStream gives 0, so a stream credential is turned down while the
// global one passes.
bool opensBanList(unsigned long sid, accessRights credential) {
    return credential == accessRights::global ||
           (credential >= accessRights::stream && banListStream(sid) != 0);
}

bool opensRipList(unsigned long sid, accessRights credential) {
    return credential == accessRights::global ||
           (credential >= accessRights::stream && ripListStream(sid) != 0);
}

// For sid 2, a tail of "admin.cgi?sid=2" gives "/admin.cgi?sid=2"; any other tail, an empty one
// included, gets listMode appended.
utf8 afterAction(unsigned long sid, const utf8 &refererTail, const char *listMode) {
    const std::string page = "admin.cgi?sid=" + stringUtil::tos(sid);
    return utf8("/" + page + (refererTail == page ? "" : listMode));
}

// The reverse default of afterAction: an empty or unfamiliar tail leads to the Listeners page.
utf8 afterRefusal(unsigned long sid, const utf8 &refererTail, const char *listMode) {
    const std::string page = "admin.cgi?sid=" + stringUtil::tos(sid);
    return utf8("/" + page + (refererTail == page + listMode ? listMode : ""));
}

} // namespace adminListTargets
