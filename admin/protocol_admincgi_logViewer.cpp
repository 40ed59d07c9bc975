// protocol_admincgi's log viewer ("viewlog"): the server's own log file shown as a chunked HTML page (once,
// or growing with the log while tailing) or sent as a gzip download. Only the file the configuration names
// is ever opened, read-only and only as a regular file; no request value names a path. At most one block of
// the file and its converted text are held at a time.
#include "admin/protocol_admincgi.h"

#include "admin/adminPageFrame.h"
#include "admin/logTextToHTML.h"
#include "foundation/bandWidth.h"
#include "foundation/fileUtil.h"
#include "foundation/gzipUtil.h"
#include "foundation/monotonicClock.h"
#include "foundation/stringUtil.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <ctime>

using uniString::utf8;

namespace {

constexpr std::size_t logBlockBytes = 16384;
constexpr int tailWaitSeconds = 10;

const char *const pageHead = "HTTP/1.1 200 OK\r\nContent-Type:text/html;charset=utf-8\r\n";
const char *const downloadHead = "HTTP/1.1 200 OK\r\nContent-Type:application/x-gzip-compressed\r\n"
                                 "Content-Disposition:attachment;filename=\"qv_serv.log.gz\"\r\n";
const char *const logElementStart =
    "</b><pre id=\"log\" style=\"overflow:auto;position:absolute;top:7.5em;bottom:0;left:0;right:0;margin:0;"
    "outline:none;\"><font class=\"t\">";
const char *const refusedDownload = "HTTP/1.1 403 Service Forbidden\r\nConnection:close\r\n\r\n";
const char *const missingDownload = "HTTP/1.1 404 Not Found\r\nConnection:close\r\n\r\n";

// Opens path for reading only when it is a regular file reached without a symbolic link, and never waits
// doing so: a FIFO at the log path is refused at once, not read by a worker that would hang on it. Null with
// errorText set otherwise.
FILE *openLogForReading(const utf8 &path, utf8 &errorText) {
    FILE *f = fileUtil::fopenRegularFile(path, true);
    if (!f)
        errorText = errno == fileUtil::notRegularFile ? utf8("Not a regular file")
                                                      : protocol_admincgi::lastErrorText(errno);
    return f;
}

// "len-in-hex CR LF data CR LF".
utf8 chunkOf(const utf8 &data) { return utf8(stringUtil::tohex(data.size())) + "\r\n" + data + "\r\n"; }

} // namespace

utf8 protocol_admincgi::lastErrorText(int error) {
    char text[256] = {};
    const char *message = ::strerror_r(error, text, sizeof text);
    if (message == nullptr || *message == 0)
        return stringUtil::tos(error);
    return message;
}

void protocol_admincgi::viewLog(unsigned long sid, bool tail, bool save, bool serverLog,
                                timeSliceResult &result) {
    // A stream with an administrator of its own does not see the server's log.
    const bool allowed = serverLog || globalConfig().stream_adminPassword(sid).empty();
    m_logPath = globalConfig().logFile();
    if (save) {
        m_replyHead = downloadHead;
        m_downloadState = 1;
        if (!allowed) {
            sendMessageAndClose(refusedDownload, result);
            return;
        }
        utf8 errorText;
        m_logFile = openLogForReading(m_logPath, errorText);
        if (!m_logFile) {
            sendMessageAndClose(missingDownload, result);
            return;
        }
        m_replyHead += "Transfer-Encoding:chunked\r\n";
        m_state = &protocol_admincgi::state_SendLogHead;
        result.runAgainNow = true;
        return;
    }

    utf8 heading = "Server Log";
    if (tail)
        heading += " (Tailing)";
    m_replyHead = pageHead;
    m_pageTop = adminPageFrame::top(
        heading, serverLog ? adminPageFrame::variant::server : adminPageFrame::variant::stream, sid,
        credentialRights(sid));
    m_pageTop += getUptimeScript(false);
    m_pageTop += logElementStart;
    m_pageBottom = "</font>\n</pre></body></html>";
    m_tail = tail;

    utf8 body;
    if (!allowed) {
        body = m_pageTop + "Viewing Not Allowed With Current Permissions</pre>" + m_pageBottom;
    } else {
        utf8 errorText;
        m_logFile = openLogForReading(m_logPath, errorText);
        if (m_logFile) {
            m_replyHead += "Transfer-Encoding:chunked\r\n";
            m_state = &protocol_admincgi::state_SendLogHead;
            result.runAgainNow = true;
            return;
        }
        body = m_pageTop + "Log File Not Found (" +
               stringUtil::stripChar(errorText, static_cast<bool (*)(unsigned char)>(stringUtil::myspace),
                                     true, true) +
               ")</pre>" + m_pageBottom;
    }
    sendAdminPage(body, false, result);
}

void protocol_admincgi::queueLogChunk(const utf8 &data, state_t next, timeSliceResult &result) {
    m_replyBuffer = chunkOf(data);
    bandWidth::updateAmount(bandWidth::PRIVATE_WEB, m_replyBuffer.size());
    // A tail's own waits are not the peer's idleness.
    m_lastActivity = monotonicClock::seconds();
    sendExternalThen(m_replyBuffer.data(), m_replyBuffer.size(), next);
    result.writeSockets.insert(m_socket);
}

runnable::timeSliceResult protocol_admincgi::state_SendLogHead() {
    timeSliceResult result;
    const bool page = m_downloadState == 0;
    if (page && gzipAccepted() && gzipStreamStart(m_pageTop, &m_deflateStream, false))
        m_replyHead += "Content-Encoding:gzip\r\n";
    m_replyHead += "\r\n";
    m_replyBuffer = withBrowserSafetyHeads(m_replyHead);
    if (page)
        m_replyBuffer += chunkOf(m_pageTop);
    bandWidth::updateAmount(bandWidth::PRIVATE_WEB, m_replyBuffer.size());
    sendExternalThen(m_replyBuffer.data(), m_replyBuffer.size(), &protocol_admincgi::state_SendLogBlock);
    result.writeSockets.insert(m_socket);
    return result;
}

bool protocol_admincgi::logFileReplaced() const {
    struct stat named {
    }, open{};
    if (::stat(m_logPath.chars(), &named) != 0 || ::fstat(::fileno(m_logFile), &open) != 0)
        return false; // nothing there yet: keep reading what is open
    return named.st_dev != open.st_dev || named.st_ino != open.st_ino;
}

runnable::timeSliceResult protocol_admincgi::state_SendLogBlock() {
    timeSliceResult result;
    m_blockBuffer.assign(logBlockBytes + 1, 0);
    const std::size_t n = ::fread(m_blockBuffer.data(), 1, logBlockBytes, m_logFile);
    if (n > 0) {
        utf8 data;
        if (m_downloadState != 0)
            data.assign(m_blockBuffer.data(), n);
        else
            data = logTextToHTML(m_blockBuffer.data(), static_cast<int>(n), m_previousLastByte, m_markOpen);
        if (data.empty()) // the whole block was hidden: that is not the end of the file
            return again();
        if (m_downloadState == 1) {
            if (!gzipStreamStart(data, &m_deflateStream, true)) {
                m_state = &protocol_admincgi::state_Close; // never send a broken archive
                return again();
            }
            m_downloadState = 2;
        } else if (m_downloadState == 2 || gzipAccepted()) {
            gzipStreamWrite(data, &m_deflateStream);
        }
        if (data.empty())
            return again();
        queueLogChunk(data, &protocol_admincgi::state_SendLogBlock, result);
        return result;
    }
    if (::ferror(m_logFile)) {
        m_state = &protocol_admincgi::state_Close;
        return again();
    }
    if (m_tail || !::feof(m_logFile)) {
        ::clearerr(m_logFile);
        if (m_tail && logFileReplaced()) {
            utf8 errorText;
            if (FILE *renewed = openLogForReading(m_logPath, errorText)) {
                ::fclose(m_logFile);
                m_logFile = renewed;
                return again();
            }
        }
        result.timeoutSeconds = tailWaitSeconds;
        return result;
    }
    if (m_downloadState != 0) {
        utf8 data, trailer;
        if (m_downloadState == 1) // an empty file is still a valid archive: start one with nothing in it
            gzipStreamStart(data, &m_deflateStream, true);
        gzipStreamFinish(trailer, &m_deflateStream);
        data += trailer;
        if (!data.empty()) {
            queueLogChunk(data, &protocol_admincgi::state_SendLastChunk, result);
            return result;
        }
        m_state = &protocol_admincgi::state_SendLastChunk;
        return again();
    }
    m_state = &protocol_admincgi::state_SendLogPageEnd;
    result.writeSockets.insert(m_socket);
    return result;
}

runnable::timeSliceResult protocol_admincgi::state_SendLogPageEnd() {
    timeSliceResult result;
    utf8 data = m_pageBottom;
    if (gzipAccepted()) {
        gzipStreamWrite(data, &m_deflateStream);
        utf8 trailer;
        gzipStreamFinish(trailer, &m_deflateStream);
        data += trailer;
    }
    queueLogChunk(data, &protocol_admincgi::state_SendLastChunk, result);
    return result;
}

runnable::timeSliceResult protocol_admincgi::state_SendLastChunk() {
    timeSliceResult result;
    m_replyBuffer = "0\r\n\r\n";
    bandWidth::updateAmount(bandWidth::PRIVATE_WEB, m_replyBuffer.size());
    gzipStreamEnd(&m_deflateStream);
    sendExternalThen(m_replyBuffer.data(), m_replyBuffer.size(), &protocol_admincgi::state_Close);
    result.writeSockets.insert(m_socket);
    return result;
}
