// trigger: what one call of a state function asks of the runner that drives the machine: to drop it, to
// call it again at once, or to wait until one of the named sockets is ready.
#pragma once

#include <vector>

struct trigger {
    bool done = false;     // finished: the runner drops the machine (this wins over runAgain)
    bool runAgain = false; // call the current state again without waiting
    std::vector<int> readSockets;
    std::vector<int> writeSockets;

    trigger() = default;
    explicit trigger(bool again) : runAgain(again) {}
};
