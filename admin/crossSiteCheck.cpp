// crossSiteCheck: the site of an Origin, a Referer and a Host header, and their comparison. Pure text work:
// no lock, no log line.
#include "admin/crossSiteCheck.h"

#include <cctype>
#include <cstdlib>

namespace crossSiteCheck {

namespace {

std::string lower(std::string text) {
    for (char &c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// "host", "host:port", "[v6]" or "[v6]:port".
bool splitAuthority(const std::string &authority, int defaultPort, site &out) {
    std::string host;
    std::string port;
    if (!authority.empty() && authority[0] == '[') {
        const std::size_t close = authority.find(']');
        if (close == std::string::npos)
            return false;
        host = authority.substr(1, close - 1);
        const std::string rest = authority.substr(close + 1);
        if (!rest.empty()) {
            if (rest[0] != ':')
                return false;
            port = rest.substr(1);
        }
    } else {
        const std::size_t colon = authority.rfind(':');
        host = authority.substr(0, colon);
        if (colon != std::string::npos)
            port = authority.substr(colon + 1);
    }
    if (host.empty())
        return false;
    out.host = lower(host);
    out.port = defaultPort;
    if (!port.empty()) {
        if (port.size() > 5)
            return false;
        for (char c : port)
            if (!std::isdigit(static_cast<unsigned char>(c)))
                return false;
        out.port = std::atoi(port.c_str());
    }
    return out.port > 0 && out.port <= 65535;
}

} // namespace

bool siteOfURL(const std::string &url, site &out) {
    const std::string l = lower(url.substr(0, 8));
    std::size_t start = 0;
    int defaultPort = 0;
    if (l.rfind("http://", 0) == 0) {
        start = 7;
        defaultPort = 80;
    } else if (l.rfind("https://", 0) == 0) {
        start = 8;
        defaultPort = 443;
    } else {
        return false;
    }
    std::string authority = url.substr(start, url.find_first_of("/?#", start) - start);
    const std::size_t at = authority.rfind('@');
    if (at != std::string::npos)
        authority = authority.substr(at + 1);
    return splitAuthority(authority, defaultPort, out);
}

bool siteOfHost(const std::string &hostHeader, int defaultPort, site &out) {
    std::string text = hostHeader;
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.pop_back();
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.erase(0, 1);
    return splitAuthority(text, defaultPort, out);
}

bool namesThisServer(const std::string &originOrReferer, const std::string &hostHeader,
                     const std::string &publicAddress, int publicPort) {
    site named;
    if (!siteOfURL(originOrReferer, named))
        return false;
    // A Host without a port is on the default port of the scheme the page was loaded with.
    const int schemePort = lower(originOrReferer.substr(0, 6)) == "https:" ? 443 : 80;
    site host;
    if (!hostHeader.empty() && siteOfHost(hostHeader, schemePort, host) && host.host == named.host &&
        host.port == named.port)
        return true;
    return !publicAddress.empty() && lower(publicAddress) == named.host && publicPort == named.port;
}

} // namespace crossSiteCheck
