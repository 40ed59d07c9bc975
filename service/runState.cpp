// Storage of the run state and the setup-completed counter: one atomic integer each, 0 at process start,
// never reset by a configuration reload.
#include "service/runState.h"

#include <atomic>

namespace {
std::atomic<int> runState{0};
std::atomic<int> setupCompleted{0};
} // namespace

int getRunState() { return runState.load(); }
void setRunState(int value) { runState.store(value); }

int getSetupCompleted() { return setupCompleted.load(); }
void setSetupCompleted(int value) { setupCompleted.store(value); }

bool countSummaryView(bool streamsShown) {
    if (streamsShown) {
        setupCompleted.store(0);
        return false;
    }
    int seen = setupCompleted.load();
    while (seen == 1 || seen == 2) {
        if (setupCompleted.compare_exchange_weak(seen, seen + 1))
            return true;
    }
    return false;
}
