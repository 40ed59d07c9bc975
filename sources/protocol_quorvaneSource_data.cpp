// protocol_quorvaneSource: the audio phase (everything received goes to the stream unchanged), the hand-over
// to a backup source when the encoder leaves, and the destructor that ends every attachment exactly once.
// Nothing is ever sent to the encoder here.
#include "sources/protocol_quorvaneSource.h"
#include "sources/sourceStreamRelease.h"

#include "config/config.h"
#include "foundation/bandWidth.h"
#include "foundation/exceptions.h"
#include "foundation/monotonicClock.h"
#include "foundation/stringUtil.h"
#include "foundation/systemLogger.h"
#include "service/sliceBudget.h"
#include "service/socketIO.h"
#include "sources/backupSourceStarter.h"
#include "sources/icyHeaderRules.h"
#include "streams/streamData.h"

#include <sys/socket.h>
#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

using uniString::utf8;

runnable::timeSliceResult protocol_quorvaneSource::state_GetStreamData() {
    const bool debug = debugging();
    if (debug)
        logDebug(m_logPrefix + "state_GetStreamData");

    // Stream 1's inactivity time-out for every ICY source, whatever stream it feeds.
    const long limit = socketIO::inactivityLimit();
    unsigned char buffer[receiveBufferSize];
    const long now = monotonicClock::seconds();

    // Drain what the socket holds, so no data waits while the worker sleeps, but at most one share per
    // slice (see sliceBudget::shareOfRing): the rest is read on the worker's next pass, after the other
    // connections had theirs. The limit is checked only when the socket holds nothing: bytes that arrived in
    // time are never dropped with the source.
    const std::size_t share = sliceBudget::shareOfRing(m_streamData->getBufferSize());
    sliceBudget budget;
    for (;;) {
        if (budget.spent(share)) {
            timeSliceResult r;
            r.readSockets.insert(m_socket);
            r.timeoutSeconds = static_cast<int>(limit);
            return budget.yield(r);
        }
        const ssize_t n = ::recv(m_socket, buffer, std::min(sizeof(buffer), budget.left(share)), 0);
        if (n > 0) {
            budget.take(static_cast<std::size_t>(n));
            bandWidth::updateAmount(bandWidth::SOURCE_V1_RECV, static_cast<uint64_t>(n));
            m_lastActivity = monotonicClock::seconds();
            m_streamData->writeV1SourceData(buffer, static_cast<int>(n));
            continue;
        }
        if (n == 0)
            break;
        const int e = errno;
        if (e == EINTR)
            continue;
        if (e == EAGAIN || e == EWOULDBLOCK) {
            if (now - m_lastActivity >= limit) {
                // A hung encoder is lost as surely as one that left: its backup takes over.
                handOverToBackup();
                if (debug)
                    throwEx<std::runtime_error>(m_logPrefix + "Timeout waiting for stream data (" +
                                                stringUtil::tos(now) + " " + stringUtil::tos(m_lastActivity) +
                                                " [" + stringUtil::tos(now - m_lastActivity) + "] )");
                throwEx<std::runtime_error>(utf8());
            }
            timeSliceResult r;
            r.readSockets.insert(m_socket);
            const long left = limit - (now - m_lastActivity);
            r.timeoutSeconds = static_cast<int>(left < 1 ? 1 : left);
            return r;
        }
        // A connection torn down under it is lost like one closed: its backup takes over.
        handOverToBackup();
        if (debug)
            throwEx<std::runtime_error>(utf8("Socket error while waiting for stream data. ") +
                                        socketErrString(e));
        throwEx<std::runtime_error>(utf8());
    }

    handOverToBackup();
    if (debug)
        throwEx<std::runtime_error>(m_logPrefix + "Remote socket closed while waiting for stream data.");
    throwEx<std::runtime_error>(utf8());
}

void protocol_quorvaneSource::handOverToBackup() {
    if (m_endReported || !backupSourceStarter::available())
        return;
    const auto backups = globalConfig().getBackupConfigs(m_streamID);
    if (backups.empty())
        return;

    m_endReported = true;
    if (m_streamData)
        m_streamData->clearCachedMetadata();
    sourceStreamRelease::giveStreamBack(m_logPrefix, m_streamData);
    logInfo(m_logPrefix + "Quorvane 1 source disconnected - trying source backup.");

    // The backup source is told the type as the stream itself normalises it.
    startBackupSource(backups.front(), static_cast<int>(icyBitrate() * 1000),
                      icyHeaderRules::contentType(m_icyHeaders));
}

protocol_quorvaneSource::~protocol_quorvaneSource() {
    if (debugging())
        logDebug(m_logPrefix + "~protocol_quorvaneSource");
    sourceStreamRelease::giveStreamBack(m_logPrefix, m_streamData);
    socketOps::closeAndInvalidate(m_socket);
    if (!m_endReported)
        logInfo(m_logPrefix + "Quorvane 1 source disconnected.");
}
