// listenerOptions: the options a listener's slices read on every pass, kept per listener and read again
// only when the configuration changed (its generation moved), so a pass takes no configuration lock.
#pragma once

#include <cstdint>

struct listenerOptions {
    uint64_t generation = 0;          // of the configuration the values below come from; 0: never read
    uint64_t listenerTimeMinutes = 0; // the stream's effective listener time limit (0: none)
    int inactivityTime = 0;           // the stream's inactivity time in seconds (0 or less: none)
    bool v1Debug = false;             // quorvane1clientdebug
    bool v2Debug = false;             // quorvane2clientdebug
    bool w3cEnable = false;           // w3cenable

    // From the start of a slice: reads the values for streamID when the configuration changed.
    void refresh(unsigned long streamID);
};
