// The public "Recently Played" page ("/played.html"): a stream's kept titles, newest first, with the local
// time each started. The router has already made the access check; this page makes none of its own.
#pragma once

#include "service/runnable.h"

class protocol_HTTPStyle;

namespace pages {

void sendPlayedPage(protocol_HTTPStyle &handler, unsigned long sid, runnable::timeSliceResult &result);

} // namespace pages
