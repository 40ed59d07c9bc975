// The common base of the waitable objects (mutex, event) and the free functions that wait on one or several
// of them. These waits never throw: a failure of the underlying object becomes the result -1.
#pragma once

class Win32SyncObject {
public:
    // Waits without limit.
    virtual void syncObjectWait() = 0;
    // True when the object was obtained (event found signalled, mutex acquired) before the time-out.
    // -1 waits without limit, 0 polls once.
    virtual bool syncObjectTimedWait(int ms) = 0;
    virtual ~Win32SyncObject() = default;
};

// 1 when obtained, 0 on time-out, -1 when the wait threw (the exception is swallowed).
int waitForSingleObject(Win32SyncObject *object, int ms);

// Polls every object not yet found signalled with a zero time-out, in index order, then pauses 1 ms; repeats
// for `passes` passes (-1: no limit; any other value below 1 gives 0 at once, without polling).
// waitAll false: index + 1 of the first object found signalled. waitAll true: 1 once all were found.
// 0 when the passes ran out, -1 when anything threw. Polling consumes an auto-reset event's signal and
// acquires a mutex; with waitAll the objects obtained in earlier passes stay obtained.
int waitForMultipleObjects(int count, Win32SyncObject **objects, bool waitAll, int passes);
