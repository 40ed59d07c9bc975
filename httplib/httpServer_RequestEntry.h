// httpServer_RequestEntry: one request read by a server connection, with the reply it gets. The connection
// fills the request fields on the runner thread; a queued request then belongs to the application from
// popRequest until signalResponseReady, and the connection reads response only after seeing responseReady.
// The wake-up pipe is made only for a queued request, so an idle connection costs its socket alone.
#pragma once

#include "foundation/event.h"
#include "foundation/urlUtils.h"
#include "httplib/refCountBaseMT.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

class httpServer_RequestEntry : public refCountBaseMT {
public:
    httpServer_RequestEntry();
    ~httpServer_RequestEntry() override;

    bool hasHeader(const std::string &key) const;               // keys are lower case
    const std::string &getHeader(const std::string &key) const; // an empty string when absent

    // response = the 200 reply with that body (any bytes) and content type; then signalResponseReady.
    void setResponse(const char *body, unsigned long length, const std::string &contentType);
    // The event first, then the byte (when there is a pipe): the connection looks at the event and only
    // then reads the byte.
    void signalResponseReady();
    // Makes responsePipe unless it exists; throws std::runtime_error when it cannot (no descriptors left).
    // The connection calls it before handing the entry to the application's queue.
    void openResponsePipe();

    event responseReady;            // auto-reset
    int responsePipe[2] = {-1, -1}; // read end, write end; a byte wakes the runner's wait; queued only
    std::string response;           // status line, header lines, empty line, body
    uint32_t bytesSent = 0;
    int actionTag = 0;
    bool queued = false; // runner thread only

    std::string uri;         // the request target as received
    std::string method;      // a token as received, never examined
    std::string httpVersion; // the rest of the request line after the target: "HTTP/" digit "." digit
    std::string path;        // the key looked up in the action table; not decoded
    std::vector<urlUtils::urlQueryEntry> query;
    std::map<std::string, std::string> headers;  // lower-case names, stripped values; the head's only;
                                                 // Connection lines joined by ", ", others last wins
    std::map<std::string, std::string> trailers; // a chunked body's trailer fields, in the same form, less
                                                 // those only a head may carry
    std::string body;
    int bodyCount = 0; // while a body is read: its length, or the current chunk's size
    std::string remoteAddress;
    int remotePort = 0;
};

// The 200 reply: status line, Content-Type and Content-Length (no space after either colon), the body.
std::string httpServer_okReply(const std::string &contentType, const char *body, std::size_t length);
// The 404 reply with the library's page.
std::string httpServer_notFoundReply();
// The reply to a request of a version other than HTTP/1.0 and HTTP/1.1, which the connection then closes.
std::string httpServer_versionNotSupportedReply();
