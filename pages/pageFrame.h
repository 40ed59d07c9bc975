// The frame the public HTML pages share: the document start with its logo, version and menu rows (one form
// for a stream's pages, one for the stream list), and the sending of a finished page. Holds no state.
#pragma once

#include "foundation/uniString.h"
#include "service/runnable.h"

class protocol_HTTPStyle;

namespace pages {

// The page text up to and with the stream menu. The menu leaves out Song History when the stream keeps no
// history and Listen when the visitor may not listen to the stream (a silent check).
uniString::utf8 streamPageTop(protocol_HTTPStyle &handler, unsigned long sid, const uniString::utf8 &title);
// The page text up to and with the list page's menu.
uniString::utf8 streamListPageTop();
// A 200 "text/html;charset=utf-8" reply of the finished page, gzip only when accepted and smaller; then the
// connection closes.
void sendHtmlReply(protocol_HTTPStyle &handler, uniString::utf8 page, runnable::timeSliceResult &result);

} // namespace pages
