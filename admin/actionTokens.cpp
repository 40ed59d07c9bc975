// actionTokens: the run's tokens by credential key, under a lock of their own that is never held with
// another one. Made on first use, so a stream added by a reload gets its own as soon as a page needs it.
#include "admin/actionTokens.h"

#include "config/passwordAuthTokens.h"
#include "foundation/ktqMutex.h"
#include "foundation/randomToken.h"

#include <map>

using uniString::utf8;

namespace {

KTQ_namespace::mutex &tokensLock() {
    static KTQ_namespace::mutex lock;
    return lock;
}
std::map<unsigned long, utf8> &tokens() {
    static std::map<unsigned long, utf8> byKey;
    return byKey;
}

} // namespace

namespace actionTokens {

utf8 tokenOf(unsigned long key) {
    KTQ_namespace::mutexLocker guard(tokensLock());
    utf8 &token = tokens()[key];
    if (token.empty())
        token = randomHexToken(16);
    return token;
}

bool matches(unsigned long key, const utf8 &presented) {
    if (presented.empty())
        return false;
    return sameSecret(presented, tokenOf(key));
}

} // namespace actionTokens
