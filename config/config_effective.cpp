// Effective values that combine a stream's option with its global fallback,
// the service's legacy source port and the version text. Pure reads: nothing
// here changes an option.
#include "config/config.h"

#include "foundation/serverIdentity.h"
#include "foundation/stringUtil.h"

std::atomic<int> legacySourcePort{-1};

uniString::utf8 getVersionInfo() {
    using namespace serverIdentity;
    static const uniString::utf8 text(stringUtil::tos(versionMajor) + "." + stringUtil::tos(versionMinor) +
                                      "." + stringUtil::tos(versionRevision) + "." +
                                      stringUtil::tos(versionBuild) + versionBuildSuffix);
    return text;
}

int config::nolock_stream_autoDumpSourceTime(unsigned long streamID) const {
    if (streamID == 0)
        streamID = 1;
    if (isSet_stream_autoDumpTime(streamID)) {
        const int own = nolock_stream_autoDumpTime(streamID);
        if (own != 0)
            return own;
    }
    return nolock_autoDumpTime();
}

int config::stream_autoDumpSourceTime(unsigned long streamID) const {
    KTQ_namespace::mutexLocker guard(m_lock);
    return nolock_stream_autoDumpSourceTime(streamID);
}
