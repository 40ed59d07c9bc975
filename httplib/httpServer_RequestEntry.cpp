// httpServer_RequestEntry: the entry's wake-up pipe, header look-ups and the reply texts every action uses.
#include "httplib/httpServer_RequestEntry.h"

#include "foundation/stringUtil.h"
#include "httplib/httpServer_Actions.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace {

const std::string emptyHeader;

} // namespace

httpServer_RequestEntry::httpServer_RequestEntry() : responseReady(false) {}

void httpServer_RequestEntry::openResponsePipe() {
    if (responsePipe[0] != -1)
        return;
    // Both ends stay blocking: the connection reads the byte only once the event said it is there.
    if (::pipe2(responsePipe, O_CLOEXEC) != 0) {
        responsePipe[0] = responsePipe[1] = -1;
        throw std::runtime_error(std::string("httpServer_RequestEntry") + " error creating response pipe");
    }
}

httpServer_RequestEntry::~httpServer_RequestEntry() {
    for (int &fd : responsePipe) {
        if (fd != -1) {
            ::shutdown(fd, SHUT_RDWR); // a pipe is no socket: this only fails, as it may
            ::close(fd);
            fd = -1;
        }
    }
}

bool httpServer_RequestEntry::hasHeader(const std::string &key) const { return headers.count(key) != 0; }

const std::string &httpServer_RequestEntry::getHeader(const std::string &key) const {
    const auto it = headers.find(key);
    return it == headers.end() ? emptyHeader : it->second;
}

void httpServer_RequestEntry::setResponse(const char *body, unsigned long length,
                                          const std::string &contentType) {
    response = httpServer_okReply(contentType, body, length);
    signalResponseReady();
}

void httpServer_RequestEntry::signalResponseReady() {
    responseReady.set();
    if (responsePipe[1] == -1)
        return; // answered from a callback: nobody waits on a pipe
    const char byte = 0x13;
    ssize_t n;
    do
        n = ::write(responsePipe[1], &byte, 1);
    while (n < 0 && errno == EINTR);
}

std::string httpServer_okReply(const std::string &contentType, const char *body, std::size_t length) {
    std::string reply = "HTTP/1.1 200 OK\r\nContent-Type:" + contentType +
                        "\r\nContent-Length:" + stringUtil::tos(length) + "\r\n\r\n";
    if (length)
        reply.append(body, length);
    return reply;
}

std::string httpServer_notFoundReply() {
    return notFoundStatusLine +
           "Content-Type:text/html;charset=utf-8\r\nContent-Length:" + stringUtil::tos(notFoundPage.size()) +
           "\r\n\r\n" + notFoundPage;
}

std::string httpServer_versionNotSupportedReply() {
    return "HTTP/1.1 505 HTTP Version Not Supported\r\nContent-Length:0\r\nConnection:close\r\n\r\n";
}
