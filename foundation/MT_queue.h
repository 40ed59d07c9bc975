// MT_queue<T>: an unbounded first-in first-out queue that any number of threads fill and one thread drains.
// Producers hold the lock only for one append; they never wait for the consumer.
#pragma once

#include "foundation/conditionVariable.h"
#include "foundation/ktqMutex.h"

#include <cstddef>
#include <deque>
#include <utility>

template <typename T> class MT_queue {
public:
    MT_queue() = default;
    MT_queue(const MT_queue &) = delete;
    MT_queue &operator=(const MT_queue &) = delete;

    // Appends a copy and wakes the consumer. Mutex and signal failures reach the caller.
    void push(const T &value) {
        KTQ_namespace::mutexLocker l(lock);
        items.push_back(value);
        nonEmpty.signal();
    }

    // Consumer side: sleeps while the queue is empty, then takes the oldest value.
    T pop() {
        KTQ_namespace::mutexLocker l(lock);
        while (items.empty())
            nonEmpty.wait(lock);
        T value = std::move(items.front());
        items.pop_front();
        return value;
    }

    // Non-waiting forms, for a consumer that polls: a copy of the oldest value, its removal, emptiness.
    bool front(T &out) {
        KTQ_namespace::mutexLocker l(lock);
        if (items.empty())
            return false;
        out = items.front();
        return true;
    }
    bool popFront() {
        KTQ_namespace::mutexLocker l(lock);
        if (items.empty())
            return false;
        items.pop_front();
        return true;
    }
    bool empty() {
        KTQ_namespace::mutexLocker l(lock);
        return items.empty();
    }

    size_t size() {
        KTQ_namespace::mutexLocker l(lock);
        return items.size();
    }

private:
    std::deque<T> items;
    KTQ_namespace::mutex lock; // guards items
    conditionVariable nonEmpty;
};
