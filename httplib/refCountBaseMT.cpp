// The reference count of the HTTP library's shared objects: one mutex per object, held for one change.
// Deleting happens outside the lock, since the mutex is a member of what is deleted.
#include "httplib/refCountBaseMT.h"

void refCountBaseMT::addReference() {
    KTQ_namespace::mutexLocker l(refCountLock);
    ++refCount;
}

void refCountBaseMT::releaseReference() {
    bool last;
    {
        KTQ_namespace::mutexLocker l(refCountLock);
        last = (refCount-- == 1);
    }
    if (last)
        delete this;
}

int32_t refCountBaseMT::referenceCount() {
    KTQ_namespace::mutexLocker l(refCountLock);
    return refCount;
}
