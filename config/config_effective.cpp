// Effective values that combine a stream's option with its global fallback,
// the reply that replaces a hidden page, the service's legacy source port and
// the version text. Pure reads: nothing here changes an option.
#include "config/config.h"

#include "foundation/httpRedirect.h"

#include "foundation/serverIdentity.h"
#include "foundation/stringUtil.h"

// Settles which value applies to a stream: its own option if one was set, otherwise the global
// one. Each public getter makes both lookups under a single hold of the mutex, so a change cannot
// fall between them; the nolock_ forms are for callers that already hold it. Most fallbacks go by
// the set mark alone, but a dump time of 0 and an empty hide setting also count as not set.
// checkHideStats builds on the hide setting to choose between showing a page, redirecting and
// refusing. The port is an atomic outside that mutex and starts at -1.
std::atomic<int> legacySourcePort{-1};

uniString::utf8 getVersionInfo() {
    using namespace serverIdentity;
    static const uniString::utf8 text(stringUtil::tos(versionMajor) + "." + stringUtil::tos(versionMinor) +
                                      "." + stringUtil::tos(versionRevision) + "." +
                                      stringUtil::tos(versionBuild) + versionBuildSuffix);
    return text;
}

int config::nolock_stream_autoDumpSourceTime(unsigned long streamID) const {
    // Stream 0 is answered as stream 1, before the set mark is looked up.
    if (streamID == 0)
        streamID = 1;
    if (isSet_stream_autoDumpTime(streamID)) {
        const int own = nolock_stream_autoDumpTime(streamID);
        // An own 0 falls through to the global value: with own 0 and global 30 the result is 30,
        // so a stream cannot override a non-zero global with 0.
        if (own != 0)
            return own;
    }
    return nolock_autoDumpTime();
}

int config::stream_autoDumpSourceTime(unsigned long streamID) const {
    KTQ_namespace::mutexLocker guard(m_lock);
    return nolock_stream_autoDumpSourceTime(streamID);
}

// Here the mark alone decides, so an own value of 0 is kept, unlike the dump time above.
int config::nolock_effective_stream_songHistory(unsigned long streamID) const {
    if (isSet_stream_songHistory(streamID))
        return fetchMulti(m_stream_songHistory, streamID, default_stream_songHistory());
    return nolock_songHistory();
}

int config::stream_songHistory(unsigned long streamID) const {
    KTQ_namespace::mutexLocker guard(m_lock);
    return nolock_effective_stream_songHistory(streamID);
}

uniString::utf8 config::nolock_effective_stream_hideStats(unsigned long streamID) const {
    if (streamID != 0 && isSet_stream_hideStats(streamID)) {
        const uniString::utf8 own = fetchMulti(m_stream_hideStats, streamID, default_stream_hideStats());
        // An own setting that is present but empty hides nothing by itself; a global "all" then
        // still applies to the stream.
        if (!own.empty())
            return own;
    }
    return nolock_hideStats();
}

uniString::utf8 config::stream_hideStats(unsigned long streamID) const {
    KTQ_namespace::mutexLocker guard(m_lock);
    return nolock_effective_stream_hideStats(streamID);
}

// An own false wins over a global true, since the mark is tested and not the value. The two
// password getters below choose in the same way.
bool config::effective_stream_allowRelay(unsigned long streamID) const {
    KTQ_namespace::mutexLocker guard(m_lock);
    return isSet_stream_allowRelay(streamID) ? nolock_stream_allowRelay(streamID) : nolock_allowRelay();
}

uniString::utf8 config::effective_stream_password(unsigned long streamID) const {
    KTQ_namespace::mutexLocker guard(m_lock);
    return isSet_stream_password(streamID) ? nolock_stream_password(streamID) : nolock_password();
}

uniString::utf8 config::effective_stream_adminPassword(unsigned long streamID) const {
    KTQ_namespace::mutexLocker guard(m_lock);
    return isSet_stream_adminPassword(streamID) ? nolock_stream_adminPassword(streamID)
                                                : nolock_adminPassword();
}

// An empty result tells the caller to serve the page; anything else is the complete reply to send
// in its place.
uniString::utf8 config::checkHideStats(unsigned long streamID, bool statsPage, bool toStreamHome,
                                       bool gzip) const {
    // The target is settled under the mutex; the reply is built after it is released.
    uniString::utf8 target;
    {
        KTQ_namespace::mutexLocker guard(m_lock);
        const uniString::utf8 setting = nolock_effective_stream_hideStats(streamID);
        const bool hideAll = (setting == "all");
        // "stats" hides a page only when the caller says it is a statistics page, while "all"
        // hides whatever is asked for. Any other text hides nothing.
        const bool hideStatsPage = (setting == "stats") && statsPage;
        if (!hideAll && !hideStatsPage)
            return uniString::utf8();

        const uniString::utf8 globalRedirect = nolock_redirectUrl();
        if (streamID == 0) {
            if (!globalRedirect.empty())
                target = globalRedirect;
            else if (hideStatsPage)
                target = "/index.html";
        } else {
            const uniString::utf8 streamRedirect =
                isSet_stream_redirectUrl(streamID) ? nolock_stream_redirectUrl(streamID) : uniString::utf8();
            // The order matters: for stream 2 without its own redirect, "stats" leads to
            // "/index.html" even if a global redirect is set. With "all", toStreamHome gives
            // "/home.html?sid=2", and only without it is the global redirect used.
            if (!streamRedirect.empty())
                target = streamRedirect;
            else if (hideStatsPage)
                target = "/index.html";
            else if (toStreamHome)
                target = "/home.html?sid=" + stringUtil::tos(streamID);
            else if (!globalRedirect.empty())
                target = globalRedirect;
        }
    }
    // Reached with no target only under "all", for example for stream 0 when no global redirect is
    // set.
    if (target.empty())
        return "HTTP/1.1 403 Service Forbidden\r\nConnection:close\r\n\r\n";
    return httpRedirect(target, gzip);
}

// An own time of 0 is returned as it is; only an unset one falls back to the global time.
config::optULONG config::effective_stream_listenerTime(unsigned long subIndex) const {
    KTQ_namespace::mutexLocker guard(m_lock);
    if (isSet_stream_listenerTime(subIndex))
        return nolock_stream_listenerTime(subIndex);
    return nolock_listenerTime();
}
