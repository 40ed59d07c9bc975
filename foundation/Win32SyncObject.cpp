// Waiting on one or several Win32SyncObject instances by polling. Holds no lock across passes, so a signal
// consumed by another waiter between two polls is simply not seen.
#include "foundation/Win32SyncObject.h"

#include <chrono>
#include <thread>
#include <vector>

int waitForSingleObject(Win32SyncObject *object, int ms) {
    try {
        return object->syncObjectTimedWait(ms) ? 1 : 0;
    } catch (...) {
        return -1;
    }
}

int waitForMultipleObjects(int count, Win32SyncObject **objects, bool waitAll, int passes) {
    try {
        if (passes != -1 && passes < 1)
            return 0;
        std::vector<bool> marked(count > 0 ? static_cast<size_t>(count) : 0, false);
        int markedCount = 0;
        for (int pass = 0; passes == -1 || pass < passes; ++pass) {
            for (int i = 0; i < count; ++i) {
                if (marked[static_cast<size_t>(i)])
                    continue;
                if (!objects[i]->syncObjectTimedWait(0))
                    continue;
                marked[static_cast<size_t>(i)] = true;
                if (!waitAll)
                    return i + 1;
                if (++markedCount == count)
                    return 1;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(1000));
        }
        return 0;
    } catch (...) {
        return -1;
    }
}
