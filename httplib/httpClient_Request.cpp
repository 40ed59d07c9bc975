// httpClient_Request: the request record, its exact request text and its response queue. Nothing here
// checks or normalises the host, port or path: a bad one fails when the request is queued or connected.
#include "httplib/httpClient_Request.h"

#include "foundation/stringUtil.h"

namespace {

void defaultHeaders(std::map<std::string, std::string> &headers, const std::string &host) {
    headers["Accept"] = "*/*";
    headers["Host"] = host; // never a port
}

} // namespace

httpClient_Request::httpClient_Request(const std::string &host, int port, const std::string &requestMethod,
                                       const std::string &path)
    : url(uniString::utf8(host), stringUtil::tos(port), uniString::utf8(path)), method(requestMethod) {
    defaultHeaders(headers, host);
}

httpClient_Request::httpClient_Request(const urlUtils::urlBuilder &requestUrl, const std::string &requestMethod)
    : url(requestUrl), method(requestMethod) {
    defaultHeaders(headers, url.authority.host.toStdString());
}

httpClient_Request::httpClient_Request(const std::string &host, const std::string &path)
    : httpClient_Request(host, 80, "GET", path) {}

httpClient_Request::httpClient_Request(const std::string &host, int port, const std::string &path)
    : httpClient_Request(host, port, "GET", path) {}

std::string httpClient_Request::buildRequestText() const {
    std::string text = method + " " + url.pathAndQuery() + " HTTP/1.1\r\n";
    for (const auto &h : headers) {
        // The length line below is the only one: a second, disagreeing one would let the server read the
        // body differently from what we send.
        if (stringUtil::toLower(h.first) == "content-length")
            continue;
        text += h.first + ": " + h.second + "\r\n";
    }
    text += "Content-Length:" + stringUtil::tos(body.size()) + "\r\n\r\n";
    text += body;
    return text;
}

void httpClient_Request::pushResponse(refPtr<httpClient_RequestResponseEntry> entry) {
    KTQ_namespace::mutexLocker l(responsesLock);
    responses.push_back(entry);
    responseQueued.set();
}

refPtr<httpClient_RequestResponseEntry> httpClient_Request::popResponse() {
    KTQ_namespace::mutexLocker l(responsesLock);
    if (responses.empty())
        return refPtr<httpClient_RequestResponseEntry>();
    refPtr<httpClient_RequestResponseEntry> entry = responses.front();
    responses.pop_front();
    return entry;
}

bool httpClient_Request::hasNoResponses() {
    KTQ_namespace::mutexLocker l(responsesLock);
    return responses.empty();
}
