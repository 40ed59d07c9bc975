// browserSafetyHeads: the stream type listeners may be given, and header lines slipped in after the status
// line of a finished reply.
#include "streams/browserSafetyHeads.h"

#include <cctype>
#include <string_view>

namespace browserSafetyHeads {

std::string streamContentType(const std::string &sourceType) {
    std::string type;
    for (const char c : sourceType.substr(0, sourceType.find(';')))
        type.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    const bool media = type.rfind("audio/", 0) == 0 || type.rfind("video/", 0) == 0 ||
                       type.rfind("application/", 0) == 0;
    for (const char *page : {"html", "xml", "script", "svg", "json"})
        if (type.find(page) != std::string::npos)
            return "application/octet-stream";
    return media ? sourceType : "application/octet-stream";
}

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
