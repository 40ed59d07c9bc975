// The HTTP Basic credential texts of the server (key 0) and of every stream, built by config::setupPasswords,
// and the one comparison every reader uses. The maps have a mutex of their own, never held with another lock.
#pragma once

#include "foundation/ktqMutex.h"
#include "foundation/uniString.h"

#include <map>

// Base64 of "admin:" and the effective source / administrator password. A stream without a password has no
// entry. Replaced whole by each rebuild; guarded by authTokensLock().
extern std::map<unsigned long, uniString::utf8> passwordAuthTokens;
extern std::map<unsigned long, uniString::utf8> adminPasswordAuthTokens;
KTQ_namespace::mutex &authTokensLock();

// True only when the map holds a non-empty text for the stream and the presented text (the base64 part of an
// Authorization "Basic" value) equals it. An empty text, a missing entry or empty input match nothing.
bool authTokenMatches(const std::map<unsigned long, uniString::utf8> &tokens, unsigned long streamID,
                      const uniString::utf8 &presented);

// True only when expected is not empty and presented equals it byte for byte. Every byte is looked at, so the
// time taken does not tell how much of a guess was right.
bool sameSecret(const uniString::utf8 &presented, const uniString::utf8 &expected);

// "YWRtaW46" (base64 of "admin:") followed by base64 of the password; empty for an empty password.
uniString::utf8 passwordAuthToken(const uniString::utf8 &password);

// Base64 of the bytes of text up to its first NUL, written into out with a final NUL. out must hold
// 4 * ceil(n / 3) + 1 bytes for a text of n bytes.
void base64EncodeText(const char *text, char *out);
