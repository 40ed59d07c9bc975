// The shared attach step: lookup, moved stream, reserved list, admission. Takes the registry, the reserved
// list and the listener table one at a time, each through its own accessor; never two locks at once.
#include "listeners/listenerAdmission.h"

#include "config/config.h"
#include "service/userAgents.h"
#include "streams/ripList.h"
#include "streams/stats.h"

using uniString::utf8;

listenerAdmission admitListener(unsigned long streamID, clientProtocol *listener, const utf8 &hostName,
                                const utf8 &address, int port, const utf8 &userAgent, int clientType,
                                streamData *&stream) {
    listenerAdmission a;
    // Decided once, so the listener table and the listener agree on whether a record exists.
    a.trusted = isTrustedServicePeer(address.toStdString());
    a.movedURL = globalConfig().stream_movedUrl(streamID);

    bool sourceConnected = false;
    stream = streamData::accessStreamWithStatus(streamID, sourceConnected);
    a.streamFound = stream != nullptr;
    if (!stream || !sourceConnected) {
        if (stream)
            stream->getAllInfo(a.info);
        a.outcome = listenerAdmission::notAvailable;
        return a;
    }
    if (!a.movedURL.empty()) {
        a.outcome = listenerAdmission::moved;
        return a;
    }

    const unsigned long ripID = globalConfig().stream_hasOwnRipFile(streamID) ? streamID : 0;
    const bool reserved = ripListInstance.find(address, ripID);
    const bool admitted = stats::addClient(streamID, listener, hostName, address, port, userAgent, reserved,
                                           static_cast<streamData::source_t>(clientType), a.trusted);
    a.outcome = admitted ? listenerAdmission::admitted : listenerAdmission::refused;
    stream->getAllInfo(a.info);
    return a;
}
