// protocol_mrdx2Source: what follows standby. The reader is armed for the next message as in every phase;
// the handling of audio, metadata, pass-through and file messages is not built yet, so the first message
// after standby ends the connection (the destructor gives the stream back) rather than being dropped unseen.
#include "sources/protocol_mrdx2Source.h"

#include "foundation/systemLogger.h"

runnable::timeSliceResult protocol_mrdx2Source::state_StreamDataGet() {
    debugLine("state_StreamDataGet");
    return readPacketThen(&protocol_mrdx2Source::state_StreamData);
}

runnable::timeSliceResult protocol_mrdx2Source::state_StreamData() {
    debugLine("state_StreamData");
    return finished();
}
