// pages::checkStatsPassword. The passwords are read through the configuration's effective accessors and the
// credential maps' own comparison, so no lock of either is held here and no secret leaves this function.
#include "pages/statsAccessCheck.h"

#include "config/config.h"
#include "config/passwordAuthTokens.h"
#include "listeners/protocol_HTTPStyle.h"

using uniString::utf8;

namespace pages {

namespace {

utf8 valueOf(const std::map<utf8, utf8> &values, const char *key) {
    const auto it = values.find(utf8(key));
    return it == values.end() ? utf8() : it->second;
}

} // namespace

bool checkStatsPassword(protocol_HTTPStyle &handler, unsigned long sid, bool adminOnly, bool &fromAdminPage,
                        bool required, bool &passwordMatched) {
    const protocol_HTTPStyle::HTTPRequestInfo &request = handler.request();
    fromAdminPage = valueOf(request.headers, "referer").find("/admin.cgi") != utf8::npos;
    passwordMatched = false;

    utf8 pass = valueOf(request.queryParameters, "pass");
    if (!required && pass.empty())
        return false;
    // "user:password" is compared as the password alone.
    const utf8::size_type colon = pass.find(':');
    if (colon != utf8::npos)
        pass = pass.substr(colon + 1);

    // sameSecret and authTokenMatches skip an empty expected text, so an empty "pass" matches nothing.
    const config &cfg = globalConfig();
    passwordMatched = (!adminOnly && sameSecret(pass, cfg.effective_stream_password(sid))) ||
                      sameSecret(pass, cfg.effective_stream_adminPassword(sid)) ||
                      (!adminOnly && authTokenMatches(passwordAuthTokens, 0, pass)) ||
                      authTokenMatches(adminPasswordAuthTokens, 0, pass);
    return passwordMatched && required;
}

} // namespace pages
