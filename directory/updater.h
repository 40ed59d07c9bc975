// updater: the holder of the newest-version notice. The directory client hands the notice out through
// yp2::getUpdateInfo.
#pragma once

#include "foundation/uniString.h"

class updater {
public:
    // The newest-version notice.
    struct updateInfo {
        bool newVersionAvailable = false;
        bool packageDownloaded = false; // a package file has been written completely
        uniString::utf8 version;
        uniString::utf8 packageURL;
        uniString::utf8 changesURL;
    };
};
