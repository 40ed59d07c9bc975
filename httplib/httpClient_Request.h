// httpClient_Request: one request of the HTTP client (where it goes, what it sends, how hard the client
// tries) and the queue of entries through which a blocking caller receives its results. The members other
// than the response queue are set before the request is queued and only read afterwards.
// Files: httpClient_Request.cpp (record, request text, response queue), httpClient_Request_execute.cpp (the
// blocking calls and getURL).
#pragma once

#include "foundation/event.h"
#include "foundation/ktqMutex.h"
#include "foundation/urlUtils.h"
#include "httplib/httpClient_RequestResponseEntry.h"
#include "httplib/refCountBaseMT.h"
#include "httplib/refPtr.h"

#include <deque>
#include <map>
#include <string>

class httpClient_Connection;
class httpClient_Runner;

class httpClient_Request : public refCountBaseMT {
public:
    httpClient_Request(const std::string &host, int port, const std::string &method, const std::string &path);
    httpClient_Request(const urlUtils::urlBuilder &url, const std::string &method);
    httpClient_Request(const std::string &host, const std::string &path);
    httpClient_Request(const std::string &host, int port, const std::string &path);
    ~httpClient_Request() override = default;

    // The bytes a connection sends for this request: request line, header lines in map order, the
    // Content-Length line, the empty line, the body.
    std::string buildRequestText() const;

    // Response queue, shared by the runner thread (push) and a blocking caller (pop).
    void pushResponse(refPtr<httpClient_RequestResponseEntry> entry);
    refPtr<httpClient_RequestResponseEntry> popResponse(); // empty reference when there is none
    bool hasNoResponses();

    // Blocking calls, for any thread but a runner's own: on a connection that a runner drives, on a runner
    // (a connection made for the call and removed after it), or on a private runner made for the call. A
    // response comes back whatever its status; the final failure throws its text. The request must be held
    // by a refPtr.
    typedef std::map<std::string, std::string> headerMap;
    void execute(refPtr<httpClient_RequestResponseEntry> &response, httpClient_Connection &connection);
    void execute(refPtr<httpClient_RequestResponseEntry> &response, httpClient_Runner &runner);
    void execute(refPtr<httpClient_RequestResponseEntry> &response);
    void execute(std::string &httpVersion, int &statusCode, headerMap &responseHeaders, std::string &responseBody,
                 httpClient_Connection &connection);
    void execute(std::string &httpVersion, int &statusCode, headerMap &responseHeaders, std::string &responseBody,
                 httpClient_Runner &runner);
    void execute(std::string &httpVersion, int &statusCode, headerMap &responseHeaders, std::string &responseBody);
    void execute(int &statusCode, std::string &responseBody, httpClient_Connection &connection);
    void execute(int &statusCode, std::string &responseBody, httpClient_Runner &runner);
    void execute(int &statusCode, std::string &responseBody);
    void execute(std::string &responseBody, httpClient_Connection &connection);
    void execute(std::string &responseBody, httpClient_Runner &runner);
    void execute(std::string &responseBody);

    // GET of an http:// URL on a private runner.
    static void getURL(const std::string &url, int &statusCode, std::string &responseBody);

    urlUtils::urlBuilder url;
    std::string method;
    int maxAttempts = 1;
    int timeoutMs = 30000; // per phase; 0 means no phase limit
    std::map<std::string, std::string> headers;
    std::string body;

    KTQ_namespace::mutex responsesLock; // guards responses
    std::deque<refPtr<httpClient_RequestResponseEntry>> responses;
    event responseQueued{false}; // automatic reset, set after every push
};
