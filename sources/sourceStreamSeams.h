// What the source protocols need from parts of the server that are not built yet, in one place: the
// service's base port and the stream's metadata reset. Each entry names the call it stands for and does
// only what can be done without it; none invents a result.
#pragma once

#include "foundation/uniString.h"

class streamData;

namespace sourceStreamSeams {

// Stands for the base port the service records at start-up: the portbase value.
int basePort();
// Stands for streamData::clearCachedMetadata; the stream holds no metadata queues yet, so nothing to empty.
void clearCachedMetadata(streamData *stream);

} // namespace sourceStreamSeams
