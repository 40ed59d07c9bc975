// Small resource files the configuration loads once and keeps with a gzip copy: the administrators' style
// sheet, the player file and the cross-domain policy, and the clearing of the kept page resources. Every
// read and fill of the cache members happens under the resource mutex; options are read through the typed
// getters, which take the configuration mutex after it. A reload never touches the cache.
#include "config/config.h"

#include "foundation/gzipUtil.h"
#include "foundation/loadLocalFile.h"
#include "foundation/stringUtil.h"

using uniString::utf8;

namespace {

// The document type of the cross-domain policy format, as policy readers expect it.
const char crossDomainPolicyDoctype[] =
    "<!DOCTYPE cross-domain-policy SYSTEM \"http://www.adobe.com/xml/dtds/cross-domain-policy.dtd\">";

// Stores text as the plain copy and its gzip form as the gzip copy, or no gzip copy when gzip does not
// make it smaller.
void cacheWithGzip(const utf8 &text, utf8 &plain, utf8 &gz) {
    plain = text;
    gz = text;
    if (!gzipCompress(gz))
        gz.clear();
}

} // namespace

utf8 config::getCustomAdminCSS() {
    resourceLock guard(*this);
    return locked_getCustomAdminCSS();
}

utf8 config::locked_getCustomAdminCSS() {
    if (!adminCSSData.empty())
        return adminCSSData;
    const utf8 text = loadLocalFile(adminCSSFile());
    if (!text.empty())
        cacheWithGzip(text, adminCSSData, adminCSSDataGz);
    return text;
}

void config::clearPageResourceCache() {
    resourceLock guard(*this);
    for (utf8 *body :
         {&robotsTxtData, &robotsTxtDataGz, &faviconData, &faviconDataGz, &adminCSSData, &adminCSSDataGz,
          &crossDomainPolicyData, &crossDomainPolicyDataGz, &quorvaneSWFData, &quorvaneSWFDataGz})
        body->clear();
    faviconTime = 0;
    adminCSSTime = 0;
}

utf8 config::getQuorvaneSWF() {
    resourceLock guard(*this);
    if (!quorvaneSWFData.empty())
        return quorvaneSWFData;
    utf8 text = loadLocalFile("quorvane.swf");
    if (text.empty())
        text = quorvaneSWFMissingReply;
    cacheWithGzip(text, quorvaneSWFData, quorvaneSWFDataGz);
    return text;
}

utf8 config::cachedQuorvaneSWFGzip() const {
    resourceLock guard(*this);
    return quorvaneSWFDataGz;
}

utf8 config::cachedCrossDomainPolicyGzip() const {
    resourceLock guard(*this);
    return crossDomainPolicyDataGz;
}

utf8 config::getCrossDomainPolicy() {
    resourceLock guard(*this);
    if (!crossDomainPolicyData.empty())
        return crossDomainPolicyData;
    utf8 text = loadLocalFile(flashPolicyFile());
    if (text.empty()) {
        std::string ports = stringUtil::tos(portBase());
        const int legacy = legacySourcePort.load();
        if (legacy > 0)
            ports += "," + stringUtil::tos(legacy);
        text = "<?xml version=\"1.0\"?>\n";
        text += crossDomainPolicyDoctype;
        text += "\n<cross-domain-policy>\n<allow-access-from domain=\"*\" to-ports=\"";
        text += ports;
        text += "\"/>\n</cross-domain-policy>";
    }
    cacheWithGzip(text, crossDomainPolicyData, crossDomainPolicyDataGz);
    return text;
}
