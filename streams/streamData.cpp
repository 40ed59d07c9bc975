// The life of one stream object: its members as a new stream starts and its destruction. Building a stream
// from a source's description and registering it belong to the creation code, not here.
#include "streams/streamData.h"

streamData::streamData(unsigned long sid) : info(), streamID(sid), dead(false) {}

streamData::~streamData() {
    try {
        removeFromDirectory();
    } catch (...) {
        // A destructor must not throw; a lock failure here leaves nothing of the listing to protect.
    }
}
