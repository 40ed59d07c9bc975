// The directory hooks of a stream as its life calls them: add, remove, and the station details lookup.
// Until the directory client exists no stream is ever listed, so these change nothing and report
// "not listed"; they never fake a listing.
#include "streams/streamData.h"

void streamData::_addToDirectory() {}

void streamData::_removeFromDirectory() {}

void streamData::addToDirectory() {
    KTQ_namespace::mutexLocker guard(streamLock);
    _addToDirectory();
}

void streamData::removeFromDirectory() {
    KTQ_namespace::mutexLocker guard(streamLock);
    _removeFromDirectory();
}

int streamData::refreshStationInfo(int &directoryStatus, int & /*lastCode*/) {
    KTQ_namespace::mutexLocker guard(streamLock);
    directoryStatus = 0;
    return 0; // no listing: nothing to copy
}

bool streamData::stationInfoApplied(int &directoryStatus, int &lastCode) {
    return refreshStationInfo(directoryStatus, lastCode) == 2;
}

// Called after every write of source data; there is no listing to refresh until the directory client exists.
void streamData::reportToDirectory() {}

// No directory client yet, so no listing carries a station id.
int streamData::getStnId(unsigned long) { return 0; }
