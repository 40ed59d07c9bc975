// protocol_admincgi: what a request's credential opens. The global administrator opens everything; a stream's
// own admin password opens that stream; a stream's source password opens only its metadata update. A
// Referer grants nothing, an empty password matches nothing, and no secret is ever logged.
#include "admin/protocol_admincgi.h"

#include "config/config.h"
#include "config/passwordAuthTokens.h"

using uniString::utf8;

protocol_admincgi::rights protocol_admincgi::credentialRights(unsigned long sid) const {
    const config &cfg = globalConfig();
    // Only the stream's own admin password: the token map's entry for the stream may have been filled from
    // its source password.
    const utf8 streamAdmin = cfg.stream_adminPassword(sid);

    if (!m_pass.empty()) {
        // `pass` may carry the password itself or its Basic credential text.
        if (sameSecret(m_pass, cfg.adminPassword()) || authTokenMatches(adminPasswordAuthTokens, 0, m_pass))
            return rights::global;
        if (sameSecret(m_pass, streamAdmin) || sameSecret(m_pass, passwordAuthToken(streamAdmin)))
            return rights::stream;
        utf8 source = cfg.stream_password(sid);
        if (source.empty())
            source = cfg.password();
        if (sameSecret(m_pass, source) || sameSecret(m_pass, passwordAuthToken(source)))
            return rights::source;
        return rights::none;
    }
    // The header counts only without `pass`; a source password never opens anything through it.
    if (!m_authToken.empty()) {
        if (authTokenMatches(adminPasswordAuthTokens, 0, m_authToken))
            return rights::global;
        if (sameSecret(m_authToken, passwordAuthToken(streamAdmin)))
            return rights::stream;
    }
    return rights::none;
}
