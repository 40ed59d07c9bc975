// httpClient_RequestResponseEntry: a response read by a client connection, or a message about a request
// (progress or failure) on the request's response queue. Filled on the runner thread; read by whoever holds
// it after it was handed over.
#pragma once

#include "httplib/refCountBaseMT.h"

#include <map>
#include <string>

class httpClient_RequestResponseEntry : public refCountBaseMT {
public:
    enum { STATUS_ENTRY = 0, ERROR_ENTRY = 1, RESPONSE_ENTRY = 2 };

    int type = STATUS_ENTRY;  // set by whoever queues the entry; the connection never reads it
    std::string text;         // the reason phrase of a response, else the message
    std::string httpVersion;  // the status line's first word as received
    int statusCode = 0;       // set when the status line is read
    std::map<std::string, std::string> headers;  // the head's fields, trimmed, case kept, last wins
    std::map<std::string, std::string> trailers; // a chunked body's trailer fields in the same form, less
                                                 // those only a head may carry
    std::string body;         // chunks joined

    httpClient_RequestResponseEntry() = default;
    httpClient_RequestResponseEntry(int entryType, const std::string &message) : type(entryType), text(message) {}
};
