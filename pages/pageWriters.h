// The table of every page writer that pages/ holds, for the executable to install (setPageWriterHooks).
#pragma once

#include "listeners/pageWriterHooks.h"

namespace pages {

// Entries whose writer is not in this folder yet stay empty (the router then answers 404).
pageWriterHooks pageWriters();

} // namespace pages
