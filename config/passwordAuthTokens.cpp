// Storage of the credential maps, their comparison and the encoder of credential texts. Nothing here logs:
// a credential never reaches a log line.
#include "config/passwordAuthTokens.h"

#include "foundation/base64.h"

#include <cstring>

std::map<unsigned long, uniString::utf8> passwordAuthTokens;
std::map<unsigned long, uniString::utf8> adminPasswordAuthTokens;

// The function-local static is built on the first call, so initialisers in other files can take
// the lock whatever the start-up order.
KTQ_namespace::mutex &authTokensLock() {
    static KTQ_namespace::mutex lock;
    return lock;
}

bool authTokenMatches(const std::map<unsigned long, uniString::utf8> &tokens, unsigned long streamID,
                      const uniString::utf8 &presented) {
    if (presented.empty())
        return false;
    // Copied under the lock and compared after its release, so a rebuild replacing the map cannot
    // pull the text away mid-comparison.
    uniString::utf8 expected;
    {
        KTQ_namespace::mutexLocker guard(authTokensLock());
        const auto found = tokens.find(streamID);
        if (found == tokens.end())
            return false;
        expected = found->second;
    }
    return sameSecret(presented, expected);
}

bool sameSecret(const uniString::utf8 &presented, const uniString::utf8 &expected) {
    // Equal lengths also keep presented[i] in range below.
    if (expected.empty() || expected.size() != presented.size())
        return false;
    // Collects differing bits without an early exit: 'a' against 'c' leaves 0x02 set, whatever
    // follows.
    unsigned char difference = 0;
    for (std::size_t i = 0; i < expected.size(); ++i)
        difference |= static_cast<unsigned char>(expected[i] ^ presented[i]);
    return difference == 0;
}

uniString::utf8 passwordAuthToken(const uniString::utf8 &password) {
    if (password.empty())
        return uniString::utf8();
    // "admin:" is 6 bytes, two whole base64 groups without padding, so joining equals encoding the
    // whole: "abc" gives "YWRtaW46YWJj".
    return "YWRtaW46" + base64::encode(password);
}

void base64EncodeText(const char *text, char *out) {
    if (!out)
        return;
    // A null text leaves out as an empty string.
    const uniString::utf8 encoded = text ? base64::encode(text, std::strlen(text)) : uniString::utf8();
    std::memcpy(out, encoded.data(), encoded.size());
    out[encoded.size()] = '\0';
}
