// Masking of credentials in request texts bound for the log; the original texts are never changed.
#include "listeners/requestLogText.h"

#include "foundation/stringUtil.h"
#include "foundation/urlUtils.h"

namespace requestLogText {

namespace {

// Passwords, the admin pages' action token and the setup token.
bool isSecretName(const std::string &rawName) {
    // The name is decoded and lowercased before the comparison, so "PASS" counts as secret too;
    // names added to the list must be in lower case.
    const std::string name = stringUtil::toLower(urlUtils::unescapeString(rawName).toStdString());
    return name == "pass" || name == "password" || name == "tk" || name == "token";
}

} // namespace

// Cuts the query at each '&' and copies the pieces in order: "a=1&pass=x&b" gives
// "a=1&pass=*****&b".
std::string maskQuery(const std::string &query) {
    std::string out;
    std::size_t start = 0;
    for (;;) {
        const std::size_t amp = query.find('&', start);
        const std::string piece =
            query.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
        const std::size_t eq = piece.find('=');
        // Only the first '=' splits a piece, so "pass=a=b" is masked whole after "pass=". A piece
        // without '=' has no value to hide.
        if (eq != std::string::npos && isSecretName(piece.substr(0, eq)))
            out += piece.substr(0, eq + 1) + maskedSecret;
        else
            out += piece;
        // Tested after the piece is copied, so the last piece is kept and "a=1&" retains its
        // trailing '&'.
        if (amp == std::string::npos)
            break;
        out += '&';
        start = amp + 1;
    }
    return out;
}

std::string maskRequestLine(const std::string &line) {
    std::string out;
    std::size_t i = 0;
    while (i < line.size()) {
        // Spaces are copied one by one, so runs of them survive in the log.
        if (line[i] == ' ') {
            out += line[i++];
            continue;
        }
        // The last token has no space after it; the minimum turns npos into the line's end, which
        // finishes the loop.
        const std::size_t end = std::min(line.find(' ', i), line.size());
        const std::string token = line.substr(i, end - i);
        const std::size_t q = token.find('?');
        out += q == std::string::npos ? token : token.substr(0, q + 1) + maskQuery(token.substr(q + 1));
        i = end;
    }
    return out;
}

uniString::utf8 maskHeaderValue(const uniString::utf8 &key, const uniString::utf8 &value) {
    const std::string name = stringUtil::toLower(key.toStdString());
    if (name == "authorization")
        return uniString::utf8(maskedSecret);
    if (name == "referer") {
        const std::string text = value.toStdString();
        const std::size_t q = text.find('?');
        if (q != std::string::npos)
            return uniString::utf8(text.substr(0, q + 1) + maskQuery(text.substr(q + 1)));
    }
    return value;
}

} // namespace requestLogText
