// Shared helpers for end-to-end tests: run the built qv_serv and collect
// what it prints.
#pragma once

#include <string>
#include <vector>

namespace e2e {

struct processResult {
    int exitCode = -1;
    std::string out;
    std::string err;
};

// Runs qv_serv with the given arguments to completion.
processResult runServer(const std::vector<std::string> &args);

} // namespace e2e
