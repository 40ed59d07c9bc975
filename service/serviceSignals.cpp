// Service events and the signal thread. Every service signal is blocked in every thread, so the sigwait here
// is their only receiver; SIGPIPE is consumed, so a write to a closed socket reports an error instead.
#include "service/serviceSignals.h"

#include <pthread.h>

event stopEvent(true);
event winchEvent(false);
event hupEvent(false);
event usr1Event(false);
event usr2Event(false);

signalThread_t signalThread(&signalThreadMain);

namespace {

sigset_t buildServiceSignalSet() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGPIPE, SIGTERM, SIGTSTP, SIGCHLD, SIGWINCH, SIGUSR1, SIGUSR2})
        sigaddset(&set, sig);
    return set;
}

} // namespace

const sigset_t &serviceSignalSet() {
    static const sigset_t set = buildServiceSignalSet();
    return set;
}

int blockServiceSignals() { return ::pthread_sigmask(SIG_BLOCK, &serviceSignalSet(), nullptr); }

event *eventForSignal(int signalNumber) {
    switch (signalNumber) {
    case SIGHUP:
        return &hupEvent;
    case SIGINT:
    case SIGQUIT:
    case SIGTERM:
    case SIGTSTP:
        return &stopEvent;
    case SIGWINCH:
        return &winchEvent;
    case SIGUSR1:
        return &usr1Event;
    case SIGUSR2:
        return &usr2Event;
    default:
        return nullptr; // PIPE, CHLD: consumed and ignored
    }
}

void signalThreadMain() {
    while (true) {
        try {
            if (stopEvent.syncObjectTimedWait(0))
                return;
        } catch (...) {
            // A failing poll leaves the thread waiting for the next signal.
        }
        int signalNumber = 0;
        if (::sigwait(&serviceSignalSet(), &signalNumber) != 0)
            signalNumber = SIGTERM;
        try {
            if (event *e = eventForSignal(signalNumber))
                e->set();
        } catch (...) {
            // A signal that could not be delivered must not end the only receiver of the others.
        }
    }
}

void startSignalThread() { signalThread.start(); }

void stopSignalThread() {
    if (!signalThread.isStarted())
        return;
    ::pthread_kill(signalThread.handle(), SIGTERM);
    signalThread.join();
}
