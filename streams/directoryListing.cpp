// The one decision of a stream's directory standing: the listing first, then the credential, then what the
// directory said last.
#include "streams/directoryListing.h"

#include "foundation/authhashForm.h"

directoryListing directoryListingOf(bool streamPublic, int directoryState, int lastDirectoryCode,
                                    const uniString::utf8 &authhash) {
    if (!streamPublic)
        return directoryListing::notPublic;
    if (directoryState == 1)
        return directoryListing::listed;
    if (!isAuthhashForm(authhash))
        return authhash.empty() ? directoryListing::emptyAuthhash : directoryListing::invalidAuthhash;
    switch (lastDirectoryCode) {
    case 0:
    case 200:
        return directoryListing::waiting;
    case -1:
        return directoryListing::unreachable;
    case 505:
        return directoryListing::maintenance;
    default:
        return directoryListing::refused;
    }
}
