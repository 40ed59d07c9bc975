// The complete 302 reply that pages, the admin interface and hidden-page rules send. It builds a text and
// nothing else: no socket, no lock, no log.
#pragma once

#include "foundation/uniString.h"

// "HTTP/1.1 302 Found" with Location, Content-Length and a small HTML body linking to url. Control bytes but
// TAB never reach the Location line, and the body shows url escaped. With gzip the body is compressed when
// that makes it smaller (and only then is "Content-Encoding:gzip" sent).
uniString::utf8 httpRedirect(const uniString::utf8 &url, bool gzip);
