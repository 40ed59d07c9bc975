// protocol_relay_mrdx: the framed stream reader of a relay or backup connection. It takes the connector's
// answered socket and response head, refuses an unsuitable stream with a NAK, creates the stream, then feeds
// it the upstream's framed audio, pass-through messages and reassembled metadata like a live framed source.
// Files: protocol_relay_mrdx.cpp (construction, the response head, stream creation, NAK replies),
// protocol_relay_mrdx_packet.cpp (the time slice, the packet loop, failure, hand-over and cleanup) and
// protocol_relay_mrdx_metadata.cpp (metadata and artwork fragments).
// Runs on one worker; other threads reach it only through its stream (dead flag and takeover code under the
// stream's lock) and the configuration.
#pragma once

#include "config/config.h"
#include "foundation/complaintLimiter.h"
#include "foundation/socketOps.h"
#include "foundation/uniString.h"
#include "relays/upstreamLoss.h"
#include "service/connectionStates.h"
#include "service/runnable.h"
#include "service/sliceBudget.h"
#include "sources/framedMessageCutter.h"
#include "sources/metadataFragmentRecord.h"
#include "sources/metadataReassemblyLimits.h"
#include "streams/streamData.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

class protocol_relay_mrdx : public runnable, public connectionStates<protocol_relay_mrdx> {
public:
    using headers_t = std::map<uniString::utf8, uniString::utf8>;

    // Takes the socket. srcPath is "" for "/"; expectedBitrate (bit/s) and expectedContentType describe the
    // source a backup stands in for (0 and "" when there is none to match).
    protocol_relay_mrdx(socketOps::tSOCKET socket, const config::streamConfig &streamConfig,
                        const uniString::utf8 &serverHost, const uniString::utf8 &serverAddress,
                        int serverPort, const uniString::utf8 &logPath, const headers_t &responseHeaders,
                        int expectedBitrate, const uniString::utf8 &expectedContentType, bool isBackup);
    ~protocol_relay_mrdx() override;

    timeSliceResult timeSlice() override;
    uniString::utf8 name() const override;

    // The connectors' factory (relayReaders::factory_t).
    static runnable *make(socketOps::tSOCKET s, const config::streamConfig &config,
                          const uniString::utf8 &srcHost, const uniString::utf8 &srcAddress, int srcPort,
                          const uniString::utf8 &srcPath, const headers_t &headers, int expectedBitrate,
                          const uniString::utf8 &expectedContentType, bool isBackup);

    static constexpr std::size_t outBufferSize = 16384;
    // One recv takes up to this much; frames are cut from what it holds.
    static constexpr std::size_t receiveBlock = 16384;

    // One metadata message being collected from its fragments.
    using metadataEntry_t = metadataFragmentRecord;

private:
    friend class connectionStates<protocol_relay_mrdx>;

    bool debugging() const;
    void debugLine(const char *text) const;
    const char *role() const { return m_isBackup ? "backup" : "relay"; }
    int bitrate() const;

    // ---- protocol_relay_mrdx.cpp: response head, stream creation, replies
    timeSliceResult state_Initial();
    // Frames text and its zero byte as one message of the type; sent by state_SendBuffer, then next runs.
    template <std::size_t N> void loadAndSendMsg(const char (&text)[N], uint16_t type, state_t next);
    // The refusal of a stream: the ERROR line, then the NAK and the close, no retry.
    template <std::size_t N> timeSliceResult refuseStream(const uniString::utf8 &error, const char (&nak)[N]);
    // The header's text cut before "<BR>" and without a leading "Meridax/2.1 ", forced in as the source's
    // user agent; nothing for an absent or empty header.
    void updateUserAgentFromHeader(const char *header);
    uniString::utf8 header(const char *name) const;

    // ---- protocol_relay_mrdx_packet.cpp: the packet loop, failure, cleanup
    timeSliceResult state_StreamDataGet();
    timeSliceResult state_GetPacket();
    timeSliceResult state_ProcessPacket();
    timeSliceResult state_SendBuffer();
    timeSliceResult state_CloseConnection();
    timeSliceResult state_Fail();
    // Empties m_packet and waits for the next message; one already received is cut at once, until the
    // slice's share is spent.
    timeSliceResult nextPacket();
    // The reader's wait on the socket, with the inactivity time-out.
    timeSliceResult waitForPacket() const;
    // What one slice may take from the socket: at most a quarter of the stream's ring.
    std::size_t sliceShare() const;
    // The upstream closed: true when a relay reader handed its stream to the backup source.
    bool handOverToBackup();
    void cleanup() noexcept;
    // The stream's one release: the disconnect line (not after a hand-over), then a plain release when its
    // own source has taken it back, else the source-lost release. Nothing once it is done.
    void giveStreamBack() noexcept;
    int inactivityLimit() const;
    int sendInactivityLimit() const { return inactivityLimit(); }
    bool traceSharedStates() const { return false; }

    // ---- protocol_relay_mrdx_metadata.cpp
    void metadataFragment(uint16_t type, const unsigned char *payload, std::size_t length);
    void deliverMetadata(uint16_t type, uint32_t key, uint16_t id);

    // m_socket, m_lastActivity, m_logPrefix, m_state, m_nextState and the send step's m_outData / m_outCount
    // live in connectionStates.
    config::streamConfig m_config;
    uniString::utf8 m_srcHost;
    uniString::utf8 m_srcAddress; // kept, not used
    int m_srcPort;
    uniString::utf8 m_srcPath; // "" for "/"
    headers_t m_headers;       // lower-case names
    bool m_isBackup;
    bool m_handedToBackup = false;
    int m_expectedBitrate;
    uniString::utf8 m_expectedContentType;
    std::unique_ptr<unsigned char[]> m_outBufferStorage; // the NAK being sent
    framedMessageCutter m_received;                      // bytes read, not yet cut into messages
    sliceBudget m_budget;                                // what this slice has taken so far
    std::vector<unsigned char> m_packet;                 // the message being collected
    std::map<uint32_t, metadataEntry_t> m_metadataEntries;
    metadataReassemblyLimits m_metadataLimits; // what m_metadataEntries may hold
    streamData *m_stream = nullptr;            // one reference, from state_Initial until cleanup
    streamData::mrdxConfigData_t m_streamConfigData;
    unsigned long m_sid;
    upstreamLoss m_loss; // when audio began, and the wait before state_Fail
    complaintLimiter m_complaints; // unknown and malformed messages, counted past a few a minute
};

// The three refusal texts, with their zero bytes; made in protocol_relay_mrdx.cpp.
extern template void protocol_relay_mrdx::loadAndSendMsg<19>(const char (&)[19], uint16_t, state_t);
extern template void protocol_relay_mrdx::loadAndSendMsg<26>(const char (&)[26], uint16_t, state_t);
extern template void protocol_relay_mrdx::loadAndSendMsg<28>(const char (&)[28], uint16_t, state_t);
