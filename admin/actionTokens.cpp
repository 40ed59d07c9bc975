// actionTokens: the run's tokens by credential key, each with the password it was made for, under a lock of
// their own that is never held with another one. Made on first use, so a stream added by a reload gets its
// own as soon as a page needs it.
#include "admin/actionTokens.h"

#include "config/passwordAuthTokens.h"
#include "foundation/ktqMutex.h"
#include "foundation/randomToken.h"

#include <map>

using uniString::utf8;

namespace {

struct issuedToken {
    utf8 password; // of the credential when the token was made
    utf8 token;
};

KTQ_namespace::mutex &tokensLock() {
    static KTQ_namespace::mutex lock;
    return lock;
}
std::map<unsigned long, issuedToken> &tokens() {
    static std::map<unsigned long, issuedToken> byKey;
    return byKey;
}

} // namespace

namespace actionTokens {

utf8 tokenOf(unsigned long key, const utf8 &password) {
    KTQ_namespace::mutexLocker guard(tokensLock());
    issuedToken &issued = tokens()[key];
    if (issued.token.empty() || !(password == issued.password)) {
        issued.token = randomHexToken(16);
        issued.password = password;
    }
    return issued.token;
}

bool matches(unsigned long key, const utf8 &password, const utf8 &presented) {
    if (presented.empty())
        return false;
    return sameSecret(presented, tokenOf(key, password));
}

} // namespace actionTokens
