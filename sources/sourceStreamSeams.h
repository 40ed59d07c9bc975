// What the source protocols need from parts of the server that are not built yet, in one place: the
// service's base port. Each entry names the value it stands for and gives the nearest one there is.
#pragma once

#include "foundation/uniString.h"

namespace sourceStreamSeams {

// Stands for the base port the service records at start-up: the portbase value.
int basePort();

} // namespace sourceStreamSeams
