// Storage of the process-wide start-up values declared in serviceFlags.h.
// Nothing here decides them; the service start-up does.
#include "config/serviceFlags.h"

std::atomic<bool> daemonMode{false};
std::atomic<int> basePort{0};
