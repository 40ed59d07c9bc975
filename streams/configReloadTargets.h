// The reload's hook table filled with what streams/ and service/ provide: the stream registry, the W3C logs,
// the ban and reserved lists and the public address. main.cpp installs it; relays are added there once they
// are part of the build.
#pragma once

#include "config/configReloadHooks.h"

configReloadHooks configReloadTargets();
