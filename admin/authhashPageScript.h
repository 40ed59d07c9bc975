// The registration page's script: the create, update and remove kinds' details script (directory lists,
// form checks, the POST and the polling) and the manual kind's authhash script, plus the JavaScript string
// escape every value written into them goes through. Pure text; the page adds it after "</body></html>".
#pragma once

#include "foundation/uniString.h"

namespace authhashPageScript {

// Inside a double- or single-quoted script string: backslash, both quotes, CR, LF, U+2028/U+2029 escaped,
// and "</" written "<\/" so that no value can end the script element.
uniString::utf8 jsString(const uniString::utf8 &text);

struct detailsValues {
    int kind = 0; // 0 create, 1 update, 2 remove
    unsigned long sid = 0;
    uniString::utf8 actionToken;   // the page's, sent with every admin.cgi request of the script
    uniString::utf8 firstId;       // T1
    uniString::utf8 secondId;      // T2 (update only)
    uniString::utf8 streamGenre;   // the stream's own genre, the list's first guess
    uniString::utf8 directoryBase; // "http://" host ":" port "/"
    uniString::utf8 directoryLink; // markup linking the directory host, for the list error message
};

// The whole script element.
uniString::utf8 detailsScript(const detailsValues &v);
// The whole script element of the manual kind; withExisting when the page has the "existing" list.
uniString::utf8 manualScript(unsigned long sid, const uniString::utf8 &actionToken,
                             const uniString::utf8 &firstId, const uniString::utf8 &original,
                             bool withExisting);

} // namespace authhashPageScript
