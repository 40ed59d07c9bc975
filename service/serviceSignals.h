// The five process-wide service events, the service signal set and the signal thread that turns signals into
// events. The events are only set here (and by the frame's cleanup); the server's main loop waits on them.
// Nothing here starts a thread during static initialisation: the set must be blocked before any thread
// exists.
#pragma once

#include "foundation/Tthread.h"
#include "foundation/event.h"

#include <signal.h>

extern event stopEvent;  // manual reset: shutdown requested, or the service has finished
extern event winchEvent; // auto reset: SIGWINCH (reload the reserved lists)
extern event hupEvent;   // auto reset: SIGHUP (rotate the logs)
extern event usr1Event;  // auto reset: SIGUSR1 (reload the configuration)
extern event usr2Event;  // auto reset: SIGUSR2 (forced configuration reload)

// HUP, INT, QUIT, PIPE, TERM, TSTP, CHLD, WINCH, USR1 and USR2.
const sigset_t &serviceSignalSet();

// Blocks the service signal set in the calling thread; the result of pthread_sigmask, 0 on success.
int blockServiceSignals();

// The event a signal sets: HUP, INT/QUIT/TERM/TSTP (stop), WINCH, USR1, USR2; null for PIPE, CHLD and any
// other number.
event *eventForSignal(int signalNumber);

// Body of the signal thread: until stopEvent is set, waits in sigwait for a service signal and sets its
// event. A failed sigwait counts as TERM.
void signalThreadMain();

// The signal thread's object; the handle is what SIGTERM is sent to at the end.
class signalThread_t : public Tthread<pointer_to_thread_function> {
public:
    using Tthread<pointer_to_thread_function>::Tthread;
    pthread_t handle() const { return m_thread; }
};
extern signalThread_t signalThread;

// Starts signalThread (throws "thread::start() - Already exists" / "... Could not start thread").
void startSignalThread();

// Sends SIGTERM to the signal thread, joins it and clears its started flag. The caller has set stopEvent
// (the frame's cleanup does), so the thread ends after that one signal. Nothing when it is not running.
void stopSignalThread();
