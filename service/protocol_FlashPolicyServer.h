// protocol_FlashPolicyServer: answers a Flash player's policy request (already read by the sniffer) with the
// cross-domain policy, then closes. It reads nothing from the socket; the NUL the client sends stays unread.
#pragma once

#include "foundation/socketOps.h"
#include "foundation/uniString.h"
#include "service/connectionStates.h"
#include "service/runnable.h"

#include <string>

class protocol_FlashPolicyServer : public runnable, public connectionStates<protocol_FlashPolicyServer> {
public:
    // Owns the socket from the start: a failure here closes it.
    protocol_FlashPolicyServer(socketOps::tSOCKET s, const uniString::utf8 &hostName,
                               const std::string &address, int remotePort);
    ~protocol_FlashPolicyServer() override;

    timeSliceResult timeSlice() override;
    uniString::utf8 name() const override;

    // Sent when no policy text is to be had.
    static constexpr const char *notFoundReply = "HTTP/1.1 404 Not Found\r\nConnection:close\r\n\r\n";

private:
    friend class connectionStates<protocol_FlashPolicyServer>;

    timeSliceResult state_Prepare();
    timeSliceResult state_Send();
    timeSliceResult state_Close();

    uniString::utf8 hostName;
    uniString::utf8 address;
    int remotePort;
};
