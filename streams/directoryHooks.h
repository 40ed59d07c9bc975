// The calls by which a stream reaches the directory client (directory/ sits above streams/): add, update and
// remove a listing, read its station details and ids, and run the automatic authhash creation. main.cpp
// installs them; until then every call answers as when there is no directory client (nothing listed).
// The records are this folder's own copies of what the directory client hands out.
#pragma once

#include "foundation/uniString.h"
#include "foundation/urlUtils.h"

#include <map>
#include <utility>
#include <vector>

struct directoryHooks {
    // The directory's details of one listing.
    struct stationInfo {
        uniString::utf8 name;
        uniString::utf8 genre;
        uniString::utf8 url;
        uniString::utf8 irc;
        uniString::utf8 pxw;
        uniString::utf8 kvl;
        int updateFrequency = 0;
        uniString::utf8 backupServer;
        std::vector<uniString::utf8> backupServers;
        uniString::utf8 publicIP;
    };
    // One authhash request's outcome: replyCode 0 while pending, -1 once given up, else the HTTP status.
    struct authhashResult {
        int cmd = 0;
        int replyCode = 0;
        uniString::utf8 replyBody;
        bool requestFailed = false; // its last attempt failed in transport; another may follow
    };
    // The newest-version notice.
    struct updateInfo {
        bool newVersionAvailable = false;
        bool packageDownloaded = false;
        uniString::utf8 version;
        uniString::utf8 packageURL;
        uniString::utf8 changesURL;
    };

    std::pair<unsigned int, bool> (*add)(unsigned int key, const uniString::utf8 &authhash,
                                         unsigned long streamId, int bitrate,
                                         const urlUtils::urlBuilder &publicURL, unsigned long maxClients,
                                         const uniString::utf8 &mimeType, const uniString::utf8 &relayURL,
                                         const uniString::utf8 &metadata, const uniString::utf8 &source,
                                         int autoAuthhashState) = nullptr;
    std::pair<int, bool> (*update)(unsigned int key, const uniString::utf8 &authhash, unsigned long listeners,
                                   long avgListenTime, unsigned long newSessions, unsigned long connects,
                                   const urlUtils::urlBuilder &publicURL, const uniString::utf8 &metadata,
                                   const uniString::utf8 &source) = nullptr;
    void (*remove)(unsigned int key, const uniString::utf8 &authhash,
                   const urlUtils::urlBuilder &publicURL) = nullptr;
    // Returns the listing state (2 listed); out is written only for a listed (or update-failed) listing.
    int (*getStationInfo)(unsigned int key, stationInfo &out, int &directoryStatus, int &lastCode) = nullptr;
    int (*getStnId)(unsigned int key) = nullptr;
    int (*getServerId)(unsigned int key) = nullptr;
    bool (*getUpdateInfo)(updateInfo &out) = nullptr;
    // The stream's automatic authhash creation, in a slot of the stream's own that no administrator's
    // request reaches: false when nothing was queued. Erasing the result also drops a creation still
    // waiting (its reply is then not used).
    bool (*runAuthHashAction)(unsigned long streamId,
                              const std::map<uniString::utf8, uniString::utf8> &params) = nullptr;
    bool (*getAuthHashResult)(unsigned long streamId, authhashResult &out, bool erase) = nullptr;
};

// Replaces the installed set and returns the previous one. Main thread, before the service runs (tests
// between their cases).
directoryHooks setDirectoryHooks(const directoryHooks &hooks);
const directoryHooks &installedDirectoryHooks();
