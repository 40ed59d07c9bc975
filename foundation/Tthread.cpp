// The non-template part of the thread classes: the service signal mask every new thread blocks first.
#include "foundation/Tthread.h"

void thread_CORE::blockServiceSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGPIPE, SIGTERM, SIGTSTP, SIGCHLD, SIGWINCH, SIGUSR1, SIGUSR2})
        sigaddset(&set, sig);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}
