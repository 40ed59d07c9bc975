// What a request's credential opens, for one stream: the one rule behind the admin pages, the outputs that
// hidestats hides and the admin resources a banned client may still load. The global administrator opens
// everything; a stream's own admin password opens that stream only (never a document of every stream); a
// source password opens only its stream's metadata update. A Referer grants nothing, an empty password
// matches nothing, and no secret is logged.
#pragma once

#include "foundation/uniString.h"

#include <map>

// Lowest first, so a need is met by any value at or above it.
enum class accessRights { none, source, stream, global };

// The credential as a request presents it: `pass` after its first ':' (the password itself or its Basic
// credential text), and the Authorization header's second word (the scheme word is not looked at; a header
// of one word counts as none). Only `pass` counts when it is not empty. A request that asks for JSONP (a
// `callback` that is not empty) presents no header credential at all.
struct presentedCredential {
    uniString::utf8 pass;
    uniString::utf8 token;

    // From a parsed request: the URL-decoded query values and the headers with lower-case keys.
    static presentedCredential of(const std::map<uniString::utf8, uniString::utf8> &query,
                                  const std::map<uniString::utf8, uniString::utf8> &headers);
};

// What the credential opens for stream sid. Reads the passwords through the configuration's lock and holds
// none when it returns. Through the header a source password opens nothing.
accessRights accessRightsOf(const presentedCredential &credential, unsigned long sid);
