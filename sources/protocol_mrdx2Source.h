// protocol_mrdx2Source: one encoder feeding a stream over the framed source protocol: the cipher-key
// exchange, the enciphered login, the configuration messages that describe the stream, and the standby that
// creates it. It owns its socket and, once on standby, one reference to its stream; no other thread reaches
// it (the stream's dead flag is read through the stream's own lock).
//
// Files: protocol_mrdx2Source.cpp (construction, cipher exchange, teardown), protocol_mrdx2Source_packet.cpp
// (the packet reader, the reply step and the hand-over to a backup source), protocol_mrdx2Source_login.cpp
// (the login), protocol_mrdx2Source_config.cpp (configuration and standby), protocol_mrdx2Source_data.cpp
// (the data phase: audio, pass-through, intro and backup files, flush, terminate) and
// protocol_mrdx2Source_metadata.cpp (metadata and artwork reassembled from fragments).
#pragma once

#include "foundation/complaintLimiter.h"
#include "foundation/socketOps.h"
#include "foundation/uniString.h"
#include "service/connectionStates.h"
#include "service/preLoginLog.h"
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
#include <string>
#include <vector>

class protocol_mrdx2Source : public runnable, public connectionStates<protocol_mrdx2Source> {
public:
    // Arguments as the connection sniffer hands them over: the first bytes are the whole cipher request. The
    // host name is not used. More than initialPacketLimit bytes close the socket and throw
    // prefix + "Initial data packet too large (N)".
    // firstByteTime is when the cipher request's first byte came (0: now); the cipher exchange and the
    // login must be over within one inactivity limit from then.
    protocol_mrdx2Source(socketOps::tSOCKET s, const uniString::utf8 &hostName,
                         const uniString::utf8 &address, int port, const unsigned char *firstBytes,
                         std::size_t count, long firstByteTime = 0);
    ~protocol_mrdx2Source() override;

    timeSliceResult timeSlice() override;
    uniString::utf8 name() const override;

    static constexpr std::size_t initialPacketLimit = 16384;
    static constexpr std::size_t outBufferSize = 16384;
    // The most one receive of the packet reader asks for.
    static constexpr std::size_t receiveLimit = 32768;
    // Before the login is accepted a receive asks for this much at first, twice as much after every
    // receive that filled what it asked for, up to receiveLimit: a peer that drips its login costs little.
    static constexpr std::size_t firstLoginReceive = 512;
    // The key sent when mrdxcipherkey has no value. Peers share it; it proves nothing about them.
    static constexpr const char *defaultCipherKey = "plomek";

    // Message types of the handshake and the configuration phase.
    enum : uint16_t {
        MSG_LOGIN = 0x1001,
        MSG_BITRATE = 0x1002,
        MSG_BUFFERSIZE = 0x1003,
        MSG_STANDBY = 0x1004,
        MSG_TERMINATE = 0x1005,
        MSG_FLUSH_METADATA = 0x1006,
        MSG_LISTENER_AUTH = 0x1007,
        MSG_MAX_PAYLOAD = 0x1008,
        MSG_CIPHER = 0x1009,
        MSG_MIMETYPE = 0x1040,
        MSG_ICY_NAME = 0x1100,
        MSG_ICY_GENRE = 0x1101,
        MSG_ICY_URL = 0x1102,
        MSG_ICY_PUB = 0x1103,
        MSG_SPECIAL_FILE_START = 0x1050, // an intro or backup file: "word:count"
        MSG_SPECIAL_FILE_DATA = 0x1051,  // a piece of it
    };

    // One fragmented metadata message being collected.
    using metadataEntry_t = metadataFragmentRecord;

private:
    friend class connectionStates<protocol_mrdx2Source>;

    bool debugging() const;
    void debugLine(const char *text) const;

    // ---- construction, cipher exchange, teardown (protocol_mrdx2Source.cpp) ----
    timeSliceResult state_SendCrypto();
    timeSliceResult state_ConfirmPasswordGet();
    timeSliceResult state_CloseConnection();
    // "Out of sequence mrdx packet. Got T but expected E", then the sequence refusal and the close.
    timeSliceResult refuseOutOfSequence(const char *expected);

    // ---- packet reader, reply step, backup hand-over (protocol_mrdx2Source_packet.cpp) ----
    // Collects exactly one framed message in m_recvBuffer, then runs m_nextState.
    timeSliceResult state_GetPacket();
    // The shared buffer sender with this handler's debug line.
    timeSliceResult state_SendBuffer();
    // Frames text and its zero byte as one reply of the type; state_SendBuffer sends it, then next runs.
    void loadAndSendMsg(const std::string &text, int type, state_t next);
    // Queues the reply and returns the slice that waits to write it.
    timeSliceResult reply(const std::string &text, int type, state_t next);
    // Empties m_recvBuffer and reads the next message for next; the wait carries the inactivity time-out.
    // Messages already received are cut at once, until the slice's share is spent.
    timeSliceResult readPacketThen(state_t next);
    // The reader's wait on the socket: the inactivity time-out, or less when the login's time ends sooner.
    timeSliceResult waitForPacket(int limit, long now) const;
    // What one slice may take from the socket: a quarter of the stream's ring once it feeds one, so no read
    // outruns the listeners that keep up.
    std::size_t sliceShare() const;
    // Seconds without a byte after which the reader gives up; 0 or less: never.
    int inactivityLimit() const;
    uint16_t packetType() const;
    // The payload up to its first zero byte, never past its length.
    std::string payloadText() const;
    // The whole payload but the one zero byte that ends its text: zero bytes inside it stay.
    std::string payloadWholeText() const;
    // The encoder closed: hand the stream to its backup source when it has one.
    void handOverToBackup();

    // ---- login (protocol_mrdx2Source_login.cpp) ----
    timeSliceResult state_ConfirmPassword();
    // The ERROR line (kind + rest), m_endReported and the login refusal; the connection closes once it is
    // sent.
    timeSliceResult refuseLogin(const char *kind, const uniString::utf8 &rest, const char *nak);

    // ---- configuration and standby (protocol_mrdx2Source_config.cpp) ----
    timeSliceResult state_StreamConfigurationGet();
    timeSliceResult state_StreamConfiguration();
    timeSliceResult standby();
    // A counted refusal that keeps the phase going.
    timeSliceResult countedNak(const uniString::utf8 &error, const char *nak, int type);

    // ---- data phase (protocol_mrdx2Source_data.cpp) ----
    timeSliceResult state_StreamDataGet();
    // One whole message of m_recvBuffer per pass.
    timeSliceResult state_StreamData();
    // The reply to a start message; the transfer state changes only as the reply says.
    timeSliceResult specialFileStart();
    void specialFilePiece(const unsigned char *bytes, std::size_t length);
    // Into the intro or backup holder that m_specialFileType names, framed as the stream's audio is.
    void storeSpecialFile(const std::vector<unsigned char> &bytes);
    void audioMessage(uint16_t type);

    // ---- metadata reassembly (protocol_mrdx2Source_metadata.cpp) ----
    // One fragment of a title (0x3000-0x3FFF) or artwork (0x4000-0x4FFF) message; never answered.
    void metadataFragment(uint16_t type, const unsigned char *payload, std::size_t length);
    // The slot's fragments joined, handed to the stream and logged; the slot is erased.
    void deliverMetadata(uint16_t type, uint32_t key, uint16_t id);
    // Every slot gone (the flush message).
    void clearMetadataSlots();

    // m_socket, m_lastActivity, m_state and m_nextState live in connectionStates; its m_logPrefix is
    // "[SRC " + address + "] " until the login succeeds, then "[SRC " + address + " sid=" + stream + "] ".
    uniString::utf8 m_srcHostName;
    uniString::utf8 m_srcAddress;
    int m_srcPort;
    std::vector<unsigned char> m_outMessage; // the reply being sent, no larger than it is
    std::vector<unsigned char> m_recvBuffer; // the message being collected, never more than one
    framedMessageCutter m_received;          // bytes received past it, not cut yet
    sliceBudget m_budget;                    // what this slice has taken so far
    long m_loginStarted = 0; // first byte of the cipher request until the login is accepted; then 0
    std::size_t m_loginReceive = firstLoginReceive; // what a receive asks for while m_loginStarted is set
    streamData *m_streamData = nullptr;             // set by standby; holds the source's reference
    uint32_t m_specialFileBytesLeft = 0;
    std::vector<unsigned char> m_specialFileBuffer;
    std::string m_specialFileType;
    int m_nakCount = 0; // counted refusals of the configuration phase
    std::string m_loginVersion;
    unsigned long m_streamID = 0; // 0: no stream named yet
    uniString::utf8 m_userID;     // deciphered; the stream's DJ name
    uniString::utf8 m_password;   // deciphered
    streamData::mrdxConfigData_t m_configData;
    uniString::utf8 m_cipherKey;
    bool m_flushCachedMetadata = false; // a flush arrived before standby
    std::map<unsigned short, std::map<uint32_t, metadataEntry_t>> m_metadataSlots;
    metadataReassemblyLimits m_metadataLimits; // what m_metadataSlots may hold
    bool m_endReported = false;                // the end was reported: no disconnect line, no second backup
    complaintLimiter m_complaints;             // unknown and malformed messages, counted past a few a minute
    preLoginLog m_preLogin;                    // the lines before the login, limited across connections
};
