// The public "Stream Summary" page ("/index.html" naming no stream): one row per stream on the air, with its
// status, admin and (for a visitor who may listen) listen links. Built afresh on every request.
#pragma once

#include "foundation/uniString.h"
#include "service/runnable.h"

class protocol_HTTPStyle;

namespace pages {

// exactlyOneActive: the router already saw exactly one stream on the air and wants the list anyway; without
// it a single row sends the browser back to "/index.html", where the router forwards it to that stream.
void sendStreamListPage(protocol_HTTPStyle &handler, runnable::timeSliceResult &result,
                        bool exactlyOneActive);

} // namespace pages
