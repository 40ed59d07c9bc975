// Small resource files the configuration loads once and keeps with a gzip copy: the administrators' style
// sheet, the player file and the cross-domain policy. Every read and fill of the cache members happens under
// the configuration mutex; a reload never touches them.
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
    KTQ_namespace::mutexLocker guard(m_lock);
    if (!adminCSSData.empty())
        return adminCSSData;
    const utf8 text = loadLocalFile(nolock_adminCSSFile());
    if (!text.empty())
        cacheWithGzip(text, adminCSSData, adminCSSDataGz);
    return text;
}

utf8 config::getQuorvaneSWF() {
    KTQ_namespace::mutexLocker guard(m_lock);
    if (!quorvaneSWFData.empty())
        return quorvaneSWFData;
    utf8 text = loadLocalFile("quorvane.swf");
    if (text.empty())
        text = "HTTP/1.1 404 Not Found\r\nConnection:close\r\n\r\n";
    cacheWithGzip(text, quorvaneSWFData, quorvaneSWFDataGz);
    return text;
}

utf8 config::getCrossDomainPolicy() {
    KTQ_namespace::mutexLocker guard(m_lock);
    if (!crossDomainPolicyData.empty())
        return crossDomainPolicyData;
    utf8 text = loadLocalFile(nolock_flashPolicyFile());
    if (text.empty()) {
        std::string ports = stringUtil::tos(nolock_portBase());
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
