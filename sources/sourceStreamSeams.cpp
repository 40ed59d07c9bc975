// Interim stand-ins for the source protocols (see the header).
#include "sources/sourceStreamSeams.h"

#include "config/config.h"

namespace sourceStreamSeams {

int basePort() { return globalConfig().portBase(); }

} // namespace sourceStreamSeams
