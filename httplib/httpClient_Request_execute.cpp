// The blocking client calls: queue the request with the callbacks that fill its response queue, then wait
// on its event and drain the queue at every wake-up until the response or the final failure. On a runner a
// connection is made for the call and removed after it on every path; a private runner lives for one call.
#include "httplib/httpClient_Request.h"

#include "httplib/httpClient_Connection.h"
#include "httplib/httpClient_Runner.h"
#include "httplib/httpClient_addressLookup.h"

#include <cstdlib>
#include <stdexcept>

namespace {

const httpClient_Runner::selectTimeouts privateRunnerTimeouts{1000, 100, 100};

// A dotted address is taken as it is: a host that starts with a digit and holds a ".".
std::string addressOf(const std::string &host, int port) {
    if (!host.empty() && host[0] >= '0' && host[0] <= '9' && host.find('.') != std::string::npos)
        return host;
    std::string address;
    // Either sign of failure counts, a nonzero result or an empty address. The throw comes before
    // the caller has made a connection, so nothing is left to remove.
    if (httpClient_addressLookup::getLookup()(address, host, port) != 0 || address.empty())
        throw std::runtime_error("Could not resolve address for " + host);
    return address;
}

// The waiting thread would be the one that has to push the response, so the wait would never end.
// A logic_error sets this misuse apart from the runtime_error of a failed request.
void refuseOwnThread() {
    throw std::logic_error("httpClient_Request::execute() - Blocking call on the thread of the runner that would "
                           "answer it");
}

} // namespace

void httpClient_Request::execute(refPtr<httpClient_RequestResponseEntry> &response, httpClient_Connection &connection) {
    // Both checks come before the request is queued, so a refused call leaves nothing behind on
    // the connection.
    if (connection.drivenByCallingThread())
        refuseOwnThread();
    // With a count of 0, the refPtr built from this below would be the first holder, and its
    // release could destroy the request while this call still uses it.
    if (referenceCount() < 1)
        throw std::logic_error("httpClient_Request::execute() - The request is not held by a refPtr");
    connection.queueRequest(refPtr<httpClient_Request>(this));
    for (;;) {
        // The event resets itself and does not count: two pushes before the wait give one wake-up,
        // hence the inner loop until the queue is empty. An entry pushed during that loop may be
        // taken at once and leave the event set; the next wait then returns to an empty queue and
        // simply waits again.
        responseQueued.wait();
        while (!hasNoResponses()) {
            // The emptiness test and the pop lock separately, so this relies on one consumer per
            // request: a second could take the entry in between and leave an empty reference here.
            // On a throw, response still holds the error entry.
            response = popResponse();
            if (response->type == httpClient_RequestResponseEntry::ERROR_ENTRY)
                throw std::runtime_error(response->text);
            // An entry of neither type, such as progress, is passed over and the loop goes on.
            if (response->type == httpClient_RequestResponseEntry::RESPONSE_ENTRY)
                return;
        }
    }
}

void httpClient_Request::execute(refPtr<httpClient_RequestResponseEntry> &response, httpClient_Runner &runner) {
    if (runner.calledFromOwnThread())
        refuseOwnThread();
    const int port = std::atoi(url.authority.port.c_str());
    const std::string host = url.authority.host.toStdString();
    // Resolved before the connection is created, outside the try block, as there is nothing to
    // undo yet.
    const std::string address = addressOf(host, port);
    httpClient_Runner::connectionRef connection = runner.createConnection({host, socketOps::endpoint(address, port)});
    try {
        execute(response, *connection);
    } catch (...) {
        // The runner would otherwise keep the connection after a failed call; the same exception
        // then goes on to the caller.
        runner.removeConnection(connection);
        throw;
    }
    runner.removeConnection(connection);
}

void httpClient_Request::execute(refPtr<httpClient_RequestResponseEntry> &response) {
    httpClient_Runner runner(privateRunnerTimeouts);
    execute(response, runner);
}

namespace {

// Place is a connection or a runner and picks the matching execute overload. The outputs are
// assigned only after that call returns, so a failure leaves the caller's variables as they were.
template <typename Place>
void executeFields(httpClient_Request &request, std::string &httpVersion, int &statusCode,
                   httpClient_Request::headerMap &headers, std::string &body, Place &place) {
    refPtr<httpClient_RequestResponseEntry> response;
    request.execute(response, place);
    httpVersion = response->httpVersion;
    statusCode = response->statusCode;
    headers = response->headers;
    body = response->body;
}

} // namespace

void httpClient_Request::execute(std::string &httpVersion, int &statusCode, headerMap &responseHeaders,
                                 std::string &responseBody, httpClient_Connection &connection) {
    executeFields(*this, httpVersion, statusCode, responseHeaders, responseBody, connection);
}

void httpClient_Request::execute(std::string &httpVersion, int &statusCode, headerMap &responseHeaders,
                                 std::string &responseBody, httpClient_Runner &runner) {
    executeFields(*this, httpVersion, statusCode, responseHeaders, responseBody, runner);
}

void httpClient_Request::execute(std::string &httpVersion, int &statusCode, headerMap &responseHeaders,
                                 std::string &responseBody) {
    httpClient_Runner runner(privateRunnerTimeouts);
    executeFields(*this, httpVersion, statusCode, responseHeaders, responseBody, runner);
}

void httpClient_Request::execute(int &statusCode, std::string &responseBody, httpClient_Connection &connection) {
    std::string version;
    headerMap fields;
    execute(version, statusCode, fields, responseBody, connection);
}

void httpClient_Request::execute(int &statusCode, std::string &responseBody, httpClient_Runner &runner) {
    std::string version;
    headerMap fields;
    execute(version, statusCode, fields, responseBody, runner);
}

void httpClient_Request::execute(int &statusCode, std::string &responseBody) {
    httpClient_Runner runner(privateRunnerTimeouts);
    execute(statusCode, responseBody, runner);
}

void httpClient_Request::execute(std::string &responseBody, httpClient_Connection &connection) {
    // Needs no initial value: it is written on success and never read here. The caller gets the
    // body of a 404 just like that of a 200.
    int status;
    execute(status, responseBody, connection);
}

void httpClient_Request::execute(std::string &responseBody, httpClient_Runner &runner) {
    int status;
    execute(status, responseBody, runner);
}

void httpClient_Request::execute(std::string &responseBody) {
    httpClient_Runner runner(privateRunnerTimeouts);
    execute(responseBody, runner);
}

void httpClient_Request::getURL(const std::string &text, int &statusCode, std::string &responseBody) {
    const std::string scheme = "http://";
    // The match is case-sensitive, and text shorter than the scheme compares unequal, so the
    // substr below stays in range.
    if (text.compare(0, scheme.size(), scheme) != 0)
        throw std::runtime_error("Not an http url");
    std::string rest = text.substr(scheme.size());
    std::size_t slash = rest.find('/');
    // A bare "h" becomes "h/" with slash at 1, giving authority "h" and path "/".
    if (slash == std::string::npos) {
        rest += "/";
        slash = rest.size() - 1;
    }
    const std::string authority = rest.substr(0, slash);
    std::string path = rest.substr(slash);
    std::string host = authority;
    int port = 80;
    // "h:8080" splits into host "h" and port 8080; without a colon the port stays 80.
    const std::size_t colon = authority.find(':');
    if (colon != std::string::npos) {
        host = authority.substr(0, colon);
        port = std::atoi(authority.c_str() + colon + 1);
    }
    if (host.empty())
        throw std::runtime_error("Address is blank");
    // A query goes into the URL's query list, so its "?" is not escaped into the path.
    std::string query;
    // For "/a?x=1" the mark is at 2: query becomes "x=1" and path "/a".
    const std::size_t question = path.find('?');
    if (question != std::string::npos) {
        query = path.substr(question + 1);
        path.erase(question);
    }
    // Held by a refPtr because the blocking call refuses a request that nobody holds.
    refPtr<httpClient_Request> request(new httpClient_Request(host, port, path));
    if (!query.empty())
        urlUtils::parseQuery(query, request->url.query);
    request->execute(statusCode, responseBody);
}
