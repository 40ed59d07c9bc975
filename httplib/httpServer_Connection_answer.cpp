// httpServer_Connection: answering a complete request through the listener's action table (texts, files,
// callbacks, the application's queue, socket hand-offs), sending the reply and the keep-alive decision.
// Callbacks and socket handlers run here, on the runner thread, under the runner's list lock.
#include "httplib/httpServer_Connection.h"

#include "foundation/fileUtil.h"
#include "foundation/httpFieldList.h"
#include "foundation/stringUtil.h"
#include "httplib/httpServer_SocketListener.h"
#include "httplib/phaseClock.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <stdexcept>
#include <vector>

namespace {

const char *const completeSignature =
    "trigger httpServer_Connection::requestCompleteState(const httpServer_Connection::message_t&)";
const char *const sendSignature =
    "trigger httpServer_Connection::sendResponseState(const httpServer_Connection::message_t&)";

} // namespace

// A file that cannot be served is no failure of the connection: it gets the same 404 as an unknown path.
void httpServer_Connection::serveFile() {
    std::string &response = request->response;
    try {
        const uniString::utf8 filePath(currentAction.content.c_str()); // up to a NUL byte
        if (!fileUtil::fileExists(filePath) || fileUtil::fileSize(filePath) == 0) {
            response = httpServer_notFoundReply();
            return;
        }
        const std::size_t size = fileUtil::fileSize(filePath);
        FILE *f = fileUtil::fopen(filePath, "rb");
        if (!f) {
            response = httpServer_notFoundReply();
            return;
        }
        std::vector<char> bytes(size);
        const std::size_t got = std::fread(bytes.data(), 1, size, f);
        std::fclose(f);
        // A file that shrank since its size was read: the bytes it still had.
        response = httpServer_okReply(currentAction.contentType, bytes.data(), got);
    } catch (...) {
        response = httpServer_notFoundReply();
    }
}

trigger httpServer_Connection::answerQueued() {
    httpServer_RequestEntry &rq = *request;
    trigger t(false);
    if (!rq.queued) {
        rq.openResponsePipe(); // before the application can hold the entry
        rq.queued = true;
        t.readSockets.push_back(rq.responsePipe[0]);
        listener.pushRequest(request);
        return t;
    }
    const int seen = waitForSingleObject(&rq.responseReady, 0);
    if (seen < 0)
        throw std::runtime_error("Event object abandonded");
    if (seen == 0) {
        t.readSockets.push_back(rq.responsePipe[0]);
        return t;
    }
    // The byte follows the event at once; the pipe is blocking, so this waits only for that write.
    char byte;
    ssize_t n;
    do
        n = ::read(rq.responsePipe[0], &byte, 1);
    while (n < 0 && errno == EINTR);
    trans(&httpServer_Connection::sendResponseState);
    return trigger(true);
}

trigger httpServer_Connection::answer() {
    // A version written as one that we do not speak: no action sees the request, and nothing after it is
    // read as ours.
    if (request->httpVersion != "HTTP/1.1" && request->httpVersion != "HTTP/1.0") {
        request->response = httpServer_versionNotSupportedReply();
        m_closeAfterReply = true;
        trans(&httpServer_Connection::sendResponseState);
        return trigger(true);
    }
    // Chosen once per request: a table changed meanwhile affects only later requests.
    if (!m_actionChosen) {
        currentAction = listener.actions.lookup(request->path);
        request->actionTag = currentAction.tag;
        m_actionChosen = true;
    }
    switch (currentAction.kind) {
    case httpServer_Actions::NO_ACTION:
        request->response = httpServer_notFoundReply();
        break;
    case httpServer_Actions::TEXT_ACTION:
        request->response = httpServer_okReply(currentAction.contentType, currentAction.content.data(),
                                               currentAction.content.size());
        break;
    case httpServer_Actions::FILE_ACTION:
        serveFile();
        break;
    case httpServer_Actions::CALLBACK_ACTION:
        // Not finished: called again at once, without a wait, until it is.
        if (!currentAction.callback(request))
            return trigger(true);
        break;
    case httpServer_Actions::QUEUED_ACTION:
        return answerQueued();
    case httpServer_Actions::HANDOFF_ACTION:
        currentAction.socketHandler(request, connectionSocket);
        connectionSocket = -1; // the handler's now: neither sent on nor closed here
        trans(&httpServer_Connection::closingState);
        return trigger(true);
    default:
        throw std::logic_error("Unknown action kind " + stringUtil::tos(currentAction.kind));
    }
    trans(&httpServer_Connection::sendResponseState);
    return trigger(true);
}

trigger httpServer_Connection::requestCompleteState(const message_t &m) {
    if (m == ENTER_MESSAGE) {
        request->response.clear();
        request->bytesSent = 0;
        m_actionChosen = false;
    }
    if (m != RUN_MESSAGE)
        return trigger(true);
    try {
        return answer();
    } catch (...) {
        return fail(completeSignature, true, " - Unknown exception");
    }
}

trigger httpServer_Connection::sendResponseState(const message_t &m) {
    if (m == ENTER_MESSAGE) {
        request->bytesSent = 0;
        m_lastActivity = nowMilliseconds();
    }
    if (m != RUN_MESSAGE)
        return trigger(true);
    try {
        trigger t(false);
        t.writeSockets.push_back(connectionSocket);
        httpServer_RequestEntry &rq = *request;
        if (rq.bytesSent < rq.response.size()) {
            const std::size_t offered = rq.response.size() - rq.bytesSent;
            ssize_t n;
            do
                n = ::send(connectionSocket, rq.response.data() + rq.bytesSent, offered, MSG_NOSIGNAL);
            while (n < 0 && errno == EINTR);
            if (n < 0) {
                const int code = socketOps::errCode();
                if (code != EAGAIN && code != EWOULDBLOCK && code != EINPROGRESS)
                    throw std::runtime_error(socketOps::errMsg(code));
                checkIdle();
                return t;
            }
            if (static_cast<std::size_t>(n) > offered)
                throw std::runtime_error("Impossible socket send() error");
            rq.bytesSent += static_cast<uint32_t>(n);
            if (n > 0)
                m_lastActivity = nowMilliseconds();
            return t; // decided at the next slice, once the socket is writable again
        }
        // Connection is a list of options: "close" among them closes, whatever else it names; an HTTP/1.0
        // peer keeps the connection only when it names "keep-alive".
        const std::string &options = rq.getHeader("connection");
        bool keep;
        if (m_closeAfterReply || httpFieldList::hasElement(options, "close"))
            keep = false;
        else if (rq.httpVersion == "HTTP/1.0")
            keep = httpFieldList::hasElement(options, "keep-alive");
        else
            keep = true;
        if (keep)
            trans(&httpServer_Connection::readRequestLineState);
        else
            trans(&httpServer_Connection::closingState);
        t.runAgain = true;
        return t;
    } catch (...) {
        return fail(sendSignature, true, " - Unknown exception");
    }
}
