// The public "Recently Played" page ("/played.html"): a stream's kept titles, newest first, with the local
// time each started. The router has already made the access check; this page makes none of its own.
#pragma once

#include "service/runnable.h"

#include <ctime>
#include <string>

class protocol_HTTPStyle;

namespace pages {

// "HH:MM:SS" of the moment in the server's local time.
std::string localTimeOfDay(time_t when);

void sendPlayedPage(protocol_HTTPStyle &handler, unsigned long sid, runnable::timeSliceResult &result);

} // namespace pages
