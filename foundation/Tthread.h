// Threads: thread_CORE (started flag and handle), the body types vthread_stub and pointer_to_thread_function,
// and Tthread<T>, which runs T's body in a new thread with the service signal set blocked.
// The owner asks the body to stop before join() or destruction; nothing here logs.
#pragma once

#include <cstdint>
#include <pthread.h>
#include <signal.h>
#include <stdexcept>
#include <utility>

class thread_CORE {
public:
    bool isStarted() const { return started; }

    // Blocks, for the calling thread only, HUP, INT, QUIT, PIPE, TERM, TSTP, CHLD, WINCH, USR1 and USR2, so
    // that only the signal thread (which waits for them synchronously) receives them.
    static void blockServiceSignals();

protected:
    thread_CORE() = default;
    ~thread_CORE() = default;

    bool started = false;
    pthread_t m_thread{};
};

// Body of a thread that is an object: derive, override run() (its result is the thread's exit value).
class vthread_stub {
public:
    virtual int run() = 0;
    virtual ~vthread_stub() = default;
    int operator()() { return run(); }
};

// Body of a thread that is a plain function called without arguments.
class pointer_to_thread_function {
public:
    using intFunction = int (*)();
    using voidFunction = void (*)();
    explicit pointer_to_thread_function(intFunction f) : m_intFunction(f) {}
    explicit pointer_to_thread_function(voidFunction f) : m_voidFunction(f) {}

    int operator()() {
        if (m_intFunction)
            return m_intFunction();
        if (m_voidFunction)
            m_voidFunction();
        return 0;
    }

private:
    intFunction m_intFunction = nullptr;
    voidFunction m_voidFunction = nullptr;
};

// Tthread<T>: T's function-call operator is the thread body (vthread_stub forwards to run()).
// start() throws "thread::start() - Already exists" while started and "thread::start() - Could not start
// thread" when creation fails. join() waits for the end and clears started; the destructor joins a started
// thread, so a class deriving from Tthread<vthread_stub> must stop and join in its own destructor, before its
// members go.
template <typename T> class Tthread : public thread_CORE, public T {
public:
    template <typename... Args> explicit Tthread(Args &&...args) : T(std::forward<Args>(args)...) {}
    ~Tthread() {
        if (started)
            join();
    }
    Tthread(const Tthread &) = delete;
    Tthread &operator=(const Tthread &) = delete;

    void start();
    void join() {
        if (!started)
            return;
        pthread_join(m_thread, nullptr);
        started = false;
    }

private:
    static void *_start_func(void *object) {
        thread_CORE::blockServiceSignals();
        Tthread *self = static_cast<Tthread *>(object);
        int result = (*static_cast<T *>(self))();
        return reinterpret_cast<void *>(static_cast<intptr_t>(result));
    }
};

template <typename T> void Tthread<T>::start() {
    if (started)
        throw std::runtime_error("thread::start() - Already exists");
    if (pthread_create(&m_thread, nullptr, &Tthread::_start_func, this) != 0)
        throw std::runtime_error("thread::start() - Could not start thread");
    started = true;
}
