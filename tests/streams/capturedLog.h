// Kept for the tests that still include the capture from here: the one kit is testKit/capturedLog.h.
#pragma once

#include "testKit/capturedLog.h"

using testKit::capturedLog;
