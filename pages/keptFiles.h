// The two files the configuration keeps in memory: the player file "/quorvane.swf" and the cross-domain
// policy "/crossdomain.xml", each served plain or as its kept gzip copy.
#pragma once

#include "service/runnable.h"

class protocol_HTTPStyle;

namespace pages {

// Without the file (missing or empty) the reply is the kept "404 Not Found" alone.
void sendSWF(protocol_HTTPStyle &handler, runnable::timeSliceResult &result);
void sendCrossDomainXML(protocol_HTTPStyle &handler, runnable::timeSliceResult &result);

} // namespace pages
