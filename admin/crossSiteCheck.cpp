// crossSiteCheck: the site of an Origin, a Referer and a Host header, and their comparison. Pure text work:
// no lock, no log line.
#include "admin/crossSiteCheck.h"

#include <arpa/inet.h>
#include <netinet/in.h>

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
        // A browser's URL parser takes nothing but an IPv6 address in brackets ("[127.0.0.1]" and
        // "[localhost]" are no URL at all), so nothing else there names a site.
        in6_addr address;
        if (::inet_pton(AF_INET6, host.c_str(), &address) != 1)
            return false;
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
    // As a browser reads it: outer spaces and control bytes dropped, tabs and line ends inside removed.
    std::size_t first = 0, last = url.size();
    while (first < last && static_cast<unsigned char>(url[first]) <= 0x20)
        ++first;
    while (last > first && static_cast<unsigned char>(url[last - 1]) <= 0x20)
        --last;
    std::string text;
    for (std::size_t i = first; i < last; ++i)
        if (url[i] != '\t' && url[i] != '\n' && url[i] != '\r')
            text.push_back(url[i]);

    const std::size_t colon = text.find(':');
    if (colon == std::string::npos)
        return false;
    const std::string scheme = lower(text.substr(0, colon));
    int defaultPort = 0;
    if (scheme == "http")
        defaultPort = 80;
    else if (scheme == "https")
        defaultPort = 443;
    else
        return false;
    // In http and https any run of slashes and backslashes leads to the authority, and a backslash ends it
    // like a slash.
    const std::size_t start = text.find_first_not_of("/\\", colon + 1);
    if (start == std::string::npos)
        return false;
    std::string authority = text.substr(start, text.find_first_of("/\\?#", start) - start);
    // Everything up to the last "@" is user info, never the host.
    const std::size_t at = authority.rfind('@');
    if (at != std::string::npos)
        authority = authority.substr(at + 1);
    if (!splitAuthority(authority, defaultPort, out))
        return false;
    out.schemePort = defaultPort;
    if (authority[0] == '[')
        return true; // an IPv6 address, its brackets already checked
    // The host is read percent-decoded; one that still holds a character no host may hold names no site.
    std::string host;
    for (std::size_t i = 0; i < out.host.size(); ++i) {
        const std::string &h = out.host;
        if (h[i] == '%' && i + 2 < h.size() && std::isxdigit(static_cast<unsigned char>(h[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(h[i + 2]))) {
            host.push_back(static_cast<char>(std::stoi(h.substr(i + 1, 2), nullptr, 16)));
            i += 2;
        } else {
            host.push_back(h[i]);
        }
    }
    out.host = lower(host);
    return !out.host.empty() && out.host.find_first_of(" #%/:<>?@[\\]^|") == std::string::npos;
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
    site host;
    if (!hostHeader.empty() && siteOfHost(hostHeader, named.schemePort, host) && host.host == named.host &&
        host.port == named.port)
        return true;
    return !publicAddress.empty() && lower(publicAddress) == named.host && publicPort == named.port;
}

} // namespace crossSiteCheck
