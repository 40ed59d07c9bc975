// pages::checkStatsPassword, on the handler's own admin credential check (the server-wide rule of
// config/accessRights): the passwords are read through the configuration's lock, so none is held here and
// no secret leaves this function.
#include "pages/statsAccessCheck.h"

#include "listeners/protocol_HTTPStyle.h"

using uniString::utf8;

namespace pages {

bool checkStatsPassword(protocol_HTTPStyle &handler, unsigned long sid, bool adminOnly, bool &fromAdminPage,
                        bool required, bool &passwordMatched) {
    const protocol_HTTPStyle::HTTPRequestInfo &request = handler.request();
    const auto referer = request.headers.find(utf8("referer"));
    fromAdminPage = referer != request.headers.end() && referer->second.find("/admin.cgi") != utf8::npos;

    passwordMatched = handler.hasAdminCredential(sid, adminOnly);
    return passwordMatched && required;
}

} // namespace pages
