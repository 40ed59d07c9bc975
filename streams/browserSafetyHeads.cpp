// browserSafetyHeads::withHeadLines: header lines slipped in after the status line of a finished reply.
#include "streams/browserSafetyHeads.h"

#include <string_view>

namespace browserSafetyHeads {

std::string withHeadLines(std::string reply, const char *lines) {
    if (reply.compare(0, 5, "HTTP/") != 0)
        return reply;
    const std::size_t statusEnd = reply.find("\r\n");
    if (statusEnd == std::string::npos)
        return reply;
    const std::size_t headEnd = reply.find("\r\n\r\n", statusEnd);
    const std::string_view head(reply.data(), headEnd == std::string::npos ? reply.size() : headEnd + 2);
    std::string added;
    for (std::string_view rest(lines); !rest.empty();) {
        const std::size_t end = rest.find("\r\n");
        const std::string_view line = rest.substr(0, end == std::string_view::npos ? rest.size() : end + 2);
        rest.remove_prefix(line.size());
        const std::string field = "\r\n" + std::string(line.substr(0, line.find(':') + 1));
        if (head.find(field) == std::string_view::npos)
            added += line;
    }
    reply.insert(statusEnd + 2, added);
    return reply;
}

} // namespace browserSafetyHeads
