// microConnection: a newly accepted connection whose protocol is not known yet. It looks at the first bytes a
// block at a time and takes them out of the socket only up to the byte that decides, then hands the socket
// to the handler those bytes and the port's flags call for; anything else is closed without a word. It
// never answers the peer itself.
#pragma once

#include "foundation/socketOps.h"
#include "foundation/uniString.h"
#include "service/microServer.h"
#include "service/runnable.h"

#include <ctime>
#include <string>

class microConnection : public runnable {
public:
    microConnection(socketOps::tSOCKET s, const std::string &hostName, const std::string &address,
                    int remotePort, int localPort, microServer::allowConnect_t flags);
    ~microConnection() override;

    microConnection(const microConnection &) = delete;
    microConnection &operator=(const microConnection &) = delete;

    timeSliceResult timeSlice() override;
    uniString::utf8 name() const override;

private:
    enum class verdict { undecided, handedOver, closed };
    enum class handler { none, framedSource, HTTPStyle, quorvaneSource, flashPolicy, refused };
    // Applies the tests to what has been read so far, in their order of precedence.
    handler decide() const;
    // Hands the socket to the handler decided on (refused: closes it).
    verdict handTo(handler h);
    // The framed message read so far is still incomplete: its line feeds are length or payload bytes.
    bool insideFramedMessage() const noexcept;

    verdict handToFramedSource();
    verdict handToHTTPStyle();
    verdict handToQuorvaneSource();
    verdict handToFlashPolicy();

    // Takes the socket out of this object (which then closes nothing) and schedules the handler; a handler
    // no worker takes is deleted, which closes the socket.
    socketOps::tSOCKET takeSocket() noexcept;
    static void scheduleHandler(runnable *handler);

    std::string hostName;
    std::string address;
    int remotePort;
    socketOps::tSOCKET socket;
    uniString::utf8 received;
    time_t lastActivity;      // monotonic seconds, as firstByteTime
    time_t firstByteTime = 0; // the first line must be complete within one inactivity time from here
    uniString::utf8 logPrefix;
    int localPort;
    microServer::allowConnect_t allowConnect;
};
