// The admin pages' action tokens: one random secret per admin credential (key 0 the global administrator,
// key N stream N's own admin password), made afresh in every run and never derived from a password. The
// pages write a credential's token into their action links and forms; a browser request riding its saved
// Basic login is taken only with the token of the credential it presents, which a page of another site
// cannot know. A credential whose password a reload changed is another credential: its token is made anew,
// so whoever held the old password cannot lend its token to the new holder's browser. Safe from any thread;
// no token is ever logged.
#pragma once

#include "foundation/uniString.h"

namespace actionTokens {

// The token of the credential key whose password is now password (128 random bits as 32 lower-case hex
// digits), made the first time it is asked for in this run and again whenever the password is another one
// than the token was made for. Throws std::runtime_error when the system has no randomness to give.
uniString::utf8 tokenOf(unsigned long key, const uniString::utf8 &password);

// presented is the token of key under password, compared in constant time; an empty presented text matches
// nothing.
bool matches(unsigned long key, const uniString::utf8 &password, const uniString::utf8 &presented);

} // namespace actionTokens
