// refPtr<T>: the intrusive pointer through which every holder (runner lists, request queues, callers) keeps
// a refCountBaseMT object alive. A refPtr variable belongs to one thread; the object may be shared.
#pragma once

#include <cstddef>

template <typename T> class refPtr {
public:
    refPtr() = default;
    refPtr(std::nullptr_t) {}
    refPtr(T *p) : object(p) {
        if (object)
            object->addReference();
    }
    refPtr(const refPtr &other) : object(other.object) {
        if (object)
            object->addReference();
    }
    // A pointer to a derived class converts, as the raw pointers do.
    template <typename U> refPtr(const refPtr<U> &other) : refPtr(other.get()) {}
    ~refPtr() {
        if (object)
            object->releaseReference();
    }

    // The new object gains its reference before the old one loses its own, so `p = p->next` is safe even
    // when p held the only reference to the object that owns next.
    refPtr &operator=(T *p) {
        if (p != object) {
            if (p)
                p->addReference();
            T *old = object;
            object = p;
            if (old)
                old->releaseReference();
        }
        return *this;
    }
    refPtr &operator=(const refPtr &other) { return *this = other.object; }

    T *operator->() const { return object; }
    T &operator*() const { return *object; }
    T *get() const { return object; }
    explicit operator bool() const { return object != nullptr; }
    bool isNull() const { return object == nullptr; }

    bool operator==(const refPtr &other) const { return object == other.object; }
    bool operator!=(const refPtr &other) const { return object != other.object; }

private:
    T *object = nullptr;
};
