// protocol_quorvaneSource: one encoder feeding a stream over the line-based ICY source protocol: its
// password line, the short reply, the icy- header lines, then raw audio into the stream until it leaves.
// The stream is chosen by the listening port alone; nothing the encoder sends selects it.
// Login and headers live in protocol_quorvaneSource.cpp, the audio phase and the end in
// protocol_quorvaneSource_data.cpp.
#pragma once

#include "foundation/socketOps.h"
#include "foundation/uniString.h"
#include "service/connectionStates.h"
#include "service/preLoginLog.h"
#include "service/runnable.h"

#include <cstdint>
#include <map>

class streamData;

class protocol_quorvaneSource : public runnable, public connectionStates<protocol_quorvaneSource> {
public:
    // Arguments as the connection sniffer hands them over; the host name (found at accept time) is stored
    // with the stream for the pages.
    protocol_quorvaneSource(socketOps::tSOCKET s, const uniString::utf8 &hostName,
                            const uniString::utf8 &address, int peerPort, int listenPort,
                            const uniString::utf8 &password);
    ~protocol_quorvaneSource() override;

    timeSliceResult timeSlice() override;
    uniString::utf8 name() const override;

    // Bytes of one receive in the audio phase.
    static constexpr std::size_t receiveBufferSize = 32768;

private:
    friend class connectionStates<protocol_quorvaneSource>;

    protocol_quorvaneSource(socketOps::tSOCKET s, const uniString::utf8 &address, int peerPort,
                            const uniString::utf8 &password, unsigned long streamID);

    // The lowest stream whose legacy source port is this listening port, else 1.
    static unsigned long streamForListenPort(int listenPort);

    timeSliceResult state_ConfirmPassword();
    timeSliceResult state_GetIcyHeaders();
    timeSliceResult state_AnalyzeIcyHeaders();
    timeSliceResult state_GetStreamData();
    timeSliceResult state_CloseConnection();

    // Arms the next header line read; the wait carries the inactivity time-out, or what is left of the
    // header section's overall time when that is less.
    timeSliceResult waitForHeaderLine();
    // The blank line: formats, limits, then the stream.
    timeSliceResult finishHeaders();
    // The encoder closed: hand the stream to its backup source when it has one.
    void handOverToBackup();
    bool debugging() const;
    // The shared send and line steps trace their names with quorvanesourcedebug too.
    bool traceSharedStates() const { return debugging(); }
    // icy-br in kbit/s as sent, clamped to 0 ... 2147483 so that its thousandfold fits an int.
    int64_t icyBitrate() const;

    // m_socket, m_lastActivity, m_lineBuffer, m_state and m_nextState live in connectionStates; its
    // m_logPrefix is "[SRC " + address + " sid=" + stream + "] ".
    uniString::utf8 m_srcAddress;
    uniString::utf8 m_srcHostName; // empty when made without one (tests)
    int m_srcPort;
    uniString::utf8 m_password; // the first line, trimmed
    unsigned long m_streamID;
    uniString::utf8 m_djName;                                // the user name of a "user:password" line
    std::map<uniString::utf8, uniString::utf8> m_icyHeaders; // by lower-cased key
    streamData *m_streamData = nullptr;                      // the stream fed; holds the source's reference
    bool m_endReported = false; // the end was reported: no disconnect line, no second backup
    preLoginLog m_preLogin;     // the lines before the password is accepted, limited across connections
};
