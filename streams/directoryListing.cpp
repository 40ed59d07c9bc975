// The one decision of a stream's directory standing: the listing first, then the credential and what the
// directory said last.
#include "streams/directoryListing.h"

#include "foundation/authhashForm.h"

directoryListing directoryListingOf(bool streamPublic, int directoryState, int lastDirectoryCode,
                                    const uniString::utf8 &authhash) {
    if (!streamPublic)
        return directoryListing::notPublic;
    if (directoryState == 1)
        return directoryListing::listed;
    if (!authhash.empty() && !isAuthhashForm(authhash))
        return directoryListing::invalidAuthhash;
    // A missing authhash is asked of the directory: while that cannot be reached, that is what holds it.
    if (lastDirectoryCode == -1)
        return directoryListing::unreachable;
    if (authhash.empty())
        return directoryListing::emptyAuthhash;
    switch (lastDirectoryCode) {
    case 0:
    case 200:
        return directoryListing::waiting;
    case 505:
        return directoryListing::maintenance;
    default:
        return directoryListing::refused;
    }
}
