// protocol_relay_quorvane: reads an ICY stream that an upstream server sends back to a relay or backup
// connector and feeds it into the local stream as a live ICY source would: the answer is checked and the
// stream created, then raw audio goes to the stream and the inline metadata blocks become title updates.
// When the upstream goes away it hands the stream to the backup source or starts the next connector.
// Construction, the answer check, the failure state and the end in protocol_relay_quorvane.cpp; audio and
// metadata blocks in protocol_relay_quorvane_data.cpp.
// Runs on one worker for life; it shares only its stream (through streamData and the stream's lock, for the
// dead flag and the takeover mark), the configuration (through its locking getters) and the traffic
// counters.
#pragma once

#include "config/config.h"
#include "foundation/complaintLimiter.h"
#include "foundation/socketOps.h"
#include "foundation/uniString.h"
#include "relays/bitrateLearner.h"
#include "relays/upstreamLoss.h"
#include "service/connectionStates.h"
#include "service/runnable.h"
#include "service/sliceBudget.h"

#include <cstddef>
#include <ctime>
#include <map>

class streamData;

class protocol_relay_quorvane : public runnable, public connectionStates<protocol_relay_quorvane> {
public:
    using headers_t = std::map<uniString::utf8, uniString::utf8>;

    // The connector's answered socket and response headers (lower-case names); logPath is the upstream path
    // as the prefix shows it ("" for "/"). A backup connector passes what the lost source fed (bits per
    // second, content type; 0 and "" skip those checks) and isBackup while it reads the backup URL.
    protocol_relay_quorvane(socketOps::tSOCKET socket, const config::streamConfig &streamConfig,
                            const uniString::utf8 &serverHost, const uniString::utf8 &serverAddress,
                            int serverPort, const uniString::utf8 &logPath, const headers_t &responseHeaders,
                            int expectedBitrate, const uniString::utf8 &expectedContentType, bool isBackup);
    ~protocol_relay_quorvane() override;

    timeSliceResult timeSlice() override;
    uniString::utf8 name() const override;

    // The relay connectors' factory for an ICY answer (relays/relayReaders.h).
    static runnable *make(socketOps::tSOCKET socket, const config::streamConfig &streamConfig,
                          const uniString::utf8 &serverHost, const uniString::utf8 &serverAddress,
                          int serverPort, const uniString::utf8 &logPath, const headers_t &responseHeaders,
                          int expectedBitrate, const uniString::utf8 &expectedContentType, bool isBackup);

    // Bytes of one receive, and the most an inline metadata block can hold (its length byte times 16).
    static constexpr std::size_t receiveBufferSize = 32768;
    static constexpr int maxMetadataBlock = 255 * 16;
    // The largest icy-metaint an upstream may announce.
    static constexpr long maxMetaInterval = 1024 * 1024;

private:
    friend class connectionStates<protocol_relay_quorvane>;

    // ---- protocol_relay_quorvane.cpp: the answer, the end
    timeSliceResult state_Initial();
    timeSliceResult state_CloseConnection();
    timeSliceResult state_Fail();
    // Gives the stream back and closes the socket.
    void cleanup() noexcept;
    // The one release of the stream (a source that took it over keeps it connected); nothing once done.
    void giveStreamBack() noexcept;
    // Creates and schedules a relay connector for this stream; a refused one is deleted.
    void startRelayConnector(int restoring) const;
    // Makes the stream with the upstream's headers and the bitrate it carries (kbit/s); throws when none
    // can be made.
    void createStream(int kbps);
    // The limit rule (`streammaxbitrate`, else `maxbitrate`): the refusal logged and true when over it.
    bool overLimit(int bitrate) const;
    // A returning upstream that names no bitrate takes the one its stream already has (kbit/s), so the
    // stream and its listeners stay; 0 when there is no such stream.
    int bitrateOfWaitingStream() const;

    // ---- protocol_relay_quorvane_data.cpp: audio and metadata
    timeSliceResult state_GetStreamData();
    timeSliceResult state_GetMetadata();
    // The upstream closed in the audio phase: the hand-over to the backup source when this relay has one.
    timeSliceResult upstreamClosed();
    // Throws the time-out when the upstream has been quiet for the stream's source time-out.
    void checkInactivity() const;
    // The wait on the socket for more bytes, with what is left of the time-out.
    timeSliceResult waitForData() const;
    // What one slice may take from the socket: at most a quarter of the stream's ring, so no read outruns
    // the listeners that keep up.
    std::size_t sliceShare() const;
    // One complete block: its title and URL become a title update.
    void takeMetadataBlock();
    // Audio while the bitrate is being learnt: kept, and once it is known the stream made and fed with it.
    // Returns false when the learnt bitrate was refused (the state is then state_CloseConnection).
    bool learnFrom(const unsigned char *data, std::size_t length);

    bool debugging() const;
    int inactivityLimit() const; // the stream's source time-out; 0 or less: none
    unsigned long streamID() const { return m_config.streamID; }
    const char *role() const { return m_isBackup ? "backup" : "relay"; }
    // What the upstream announced, by the shared ICY rules: bits per second, content type.
    int announcedBitrate() const;
    uniString::utf8 announcedContentType() const;

    // m_socket, m_lastActivity, m_logPrefix and m_state live in connectionStates.
    config::streamConfig m_config;
    uniString::utf8 m_srcHost;
    uniString::utf8 m_srcAddress; // kept, not used
    int m_srcPort;
    uniString::utf8 m_srcPath; // as the prefix shows it
    headers_t m_headers;       // the upstream's values
    int m_expectedBitrate;
    uniString::utf8 m_expectedContentType;
    int m_metaInterval = 0; // audio bytes between metadata blocks; 0: none
    int m_bytesSinceMetadata = 0;
    int m_metadataLeft = -1; // -1: the block's length byte is still to come
    sliceBudget m_budget;    // what this slice has taken so far, audio and metadata reads together
    uniString::utf8 m_metadataText;
    streamData *m_stream = nullptr; // holds this reader's reference while set
    bool m_isBackup;
    bool m_handedToBackup = false;
    upstreamLoss m_loss; // when audio began, and the wait before state_Fail
    // An upstream that names no bitrate: its audio until the bitrate is known (m_stream null until then),
    // with the last title that came meanwhile.
    bool m_learning = false;
    bitrateLearner m_learner;
    bool m_learntTitle = false;
    uniString::utf8 m_learntTitleText, m_learntTitleURL;
    complaintLimiter m_complaints; // bad metadata blocks, counted past a few a minute
};
