// protocol_quorvane1Client: the time slice entry and the states after the response head. The accepted head
// hands over to state_InitiateStream; the sending loops of the stream, intro and backup files follow it.
// Nothing here decides admission: that is settled before the head is sent.
#include "listeners/protocol_quorvane1Client.h"

#include "config/config.h"
#include "foundation/systemLogger.h"

runnable::timeSliceResult protocol_quorvane1Client::timeSlice() { return runState(); }

// The hand-over point of an accepted listener. Until the ring is streamed the listener ends here, after its
// head; the stream reference and the listener record are given back by the destructor.
runnable::timeSliceResult protocol_quorvane1Client::state_InitiateStream() {
    if (globalConfig().quorvane1ClientDebug())
        logDebug(m_logPrefix + "state_InitiateStream");
    m_state = &protocol_quorvane1Client::state_Close;
    return again();
}

runnable::timeSliceResult protocol_quorvane1Client::state_Close() {
    if (globalConfig().quorvane1ClientDebug())
        logDebug(m_logPrefix + "state_Close");
    return finished();
}
