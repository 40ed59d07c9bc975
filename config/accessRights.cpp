// accessRightsOf and the reading of a request's credential. Every comparison is sameSecret's, so its time
// says nothing of how much of a guess was right; the Basic texts are worked out from the passwords as they
// are now, so a reload never leaves a stale one.
#include "config/accessRights.h"

#include "config/config.h"
#include "config/passwordAuthTokens.h"
#include "foundation/stringUtil.h"

using uniString::utf8;

presentedCredential presentedCredential::of(const std::map<utf8, utf8> &query,
                                            const std::map<utf8, utf8> &headers) {
    presentedCredential c;
    const auto pass = query.find(utf8("pass"));
    if (pass != query.end()) {
        c.pass = pass->second;
        const utf8::size_type colon = c.pass.find(':');
        if (colon != utf8::npos)
            c.pass = c.pass.substr(colon + 1);
    }
    // A JSONP reply runs as a script in whatever page loads it, and a browser sends its saved login with a
    // script of another site as readily as with its own pages: only a "pass" put in the URL by the page's
    // author may open a hidden figure there.
    const auto callback = query.find(utf8("callback"));
    if (callback != query.end() && !callback->second.empty())
        return c;
    const auto auth = headers.find(utf8("authorization"));
    if (auth != headers.end()) {
        const auto words = stringUtil::tokenizer_if(auth->second, [](unsigned char ch) { return ch == ' '; });
        if (words.size() >= 2)
            c.token = words[1];
    }
    return c;
}

accessRights accessRightsOf(const presentedCredential &credential, unsigned long sid) {
    const config &cfg = globalConfig();
    // Only the stream's own admin password: the token map's entry for the stream may have been filled from
    // its source password.
    const utf8 streamAdmin = cfg.stream_adminPassword(sid);
    const utf8 globalAdmin = cfg.adminPassword();

    if (!credential.pass.empty()) {
        const utf8 &pass = credential.pass;
        if (sameSecret(pass, globalAdmin) || sameSecret(pass, passwordAuthToken(globalAdmin)))
            return accessRights::global;
        if (sameSecret(pass, streamAdmin) || sameSecret(pass, passwordAuthToken(streamAdmin)))
            return accessRights::stream;
        utf8 source = cfg.stream_password(sid);
        if (source.empty())
            source = cfg.password();
        if (sameSecret(pass, source) || sameSecret(pass, passwordAuthToken(source)))
            return accessRights::source;
        return accessRights::none;
    }
    if (!credential.token.empty()) {
        if (sameSecret(credential.token, passwordAuthToken(globalAdmin)))
            return accessRights::global;
        if (sameSecret(credential.token, passwordAuthToken(streamAdmin)))
            return accessRights::stream;
    }
    return accessRights::none;
}
