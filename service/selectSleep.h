// selectSleep: a pause for the main thread's waits and the worker's idle pause. Never use it to delay one
// client: a worker serves many connections, so a per-client delay is that client's own timer state.
#pragma once

// Waits the given time in select with no descriptors; returns what select returned (0, or -1 when a signal
// cut the wait short).
int selectSleep(int seconds, int microseconds);
