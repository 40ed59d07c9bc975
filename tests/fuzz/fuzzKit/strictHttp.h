// strictHttp: an independent reference reader of HTTP/1.1 message framing for the HTTP library's fuzz
// targets: where each message of a byte stream ends, its fields, its body and its trailers. Written apart
// from the library on purpose; whatever the library accepts must read the same here.
#pragma once

#include <cstddef>
#include <map>
#include <string>

namespace strictHttp {

struct message {
    std::string version;                         // request: the rest after the target; reply: the first word
    int status = 0;                              // replies only
    std::map<std::string, std::string> fields;   // lower-case names, last wins
    std::map<std::string, std::string> trailers; // lower-case names, last wins, every trailer field
    std::string body;
    bool bodyToTheEnd = false; // a reply body without length or chunking: it runs to the close
};

enum class outcome { complete, incomplete, malformed };

// One request from bytes at `at`; complete moves `at` past it.
outcome readRequest(const std::string &bytes, std::size_t &at, message &m);
// One reply (interim 1xx heads passed over) from bytes at `at`, the stream ending after them; head says
// the request was a HEAD.
outcome readReply(const std::string &bytes, std::size_t &at, bool head, message &m);

} // namespace strictHttp
