// maskAuthhashElements: the one masking of authhash values in logged directory texts.
#include "foundation/authhashMask.h"

#include "foundation/logSafeText.h"

std::string maskAuthhashElements(std::string_view in) {
    std::string text(in);
    static const std::string open = "<authhash>", close = "</authhash>";
    for (std::size_t at = text.find(open); at != std::string::npos; at = text.find(open, at)) {
        at += open.size();
        const std::size_t end = text.find(close, at);
        // An element cut off by the end of the text hides everything after its start.
        text.replace(at, end == std::string::npos ? std::string::npos : end - at, "*****");
    }
    return logSafeText(text);
}
