// Whether an admin action comes from the server's own pages: every action is a GET that a browser sends with
// the administrator's saved credentials, so a page of another site could trigger one through an image tag.
// A browser names the page a request comes from in Origin and Referer, and whether it is this site in
// Sec-Fetch-Site; encoders, scripts and curl send none of them.
#pragma once

#include <string>

namespace crossSiteCheck {

// A host (lower case; an IPv6 address without its brackets) and a port.
struct site {
    std::string host;
    int port = 0;
    int schemePort = 0; // of a URL: 80 for http, 443 for https
};

// The site an Origin value or a Referer URL names, read as a browser's URL parser reads it: an http or https
// URL (scheme and host in any case, any run of "/" and "\" after the scheme, the authority ended by "/",
// "\", "?" or "#", everything up to its last "@" user info, the host percent-decoded, the port the scheme's
// own when none is given). False for anything else, "null" among them.
bool siteOfURL(const std::string &url, site &out);

// The site a Host header names; without a port, defaultPort.
bool siteOfHost(const std::string &hostHeader, int defaultPort, site &out);

// True when the Origin or Referer value names the request's own Host (the default port of the value's
// scheme when Host gives none) or the server's public address and port. A reverse proxy that rewrites Host
// keeps working through the second.
bool namesThisServer(const std::string &originOrReferer, const std::string &hostHeader,
                     const std::string &publicAddress, int publicPort);

} // namespace crossSiteCheck
