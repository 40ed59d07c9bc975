// A private temporary folder per test with small file helpers, removed with everything in it: the shared
// kit, with the folder as a plain member as the foundation tests read it.
#pragma once

#include "testKit/tempDir.h"

#include <string>

struct testDir : testKit::tempDir {
    const std::string path = testKit::tempDir::path();
};
