// What the admin statistics reports (modes "viewxml" and "viewjson") show of one stream, gathered once per
// request: listener records, listener figures and the stream snapshot in that order, each copied under its
// owner's lock, then what the page needs of the configuration and the metadata queue. Nothing is locked while
// a document is written from it; the XML and JSON writers only render these values.
#pragma once

#include "foundation/ktqxml.h"
#include "foundation/uniString.h"
#include "pages/statsFigures.h"
#include "streams/streamData.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

struct adminStatsReport {
    struct listenerRow {
        uniString::utf8 host; // the name stored at accept time, the address when there is none
        uniString::utf8 userAgent;
        long long connectedFor = 0; // seconds, against one "now" for every row
        int32_t uid = 0;
        int kindBits = 0;
    };
    struct streamConfigRow {
        enum authhash_t { EMPTY, INVALID, VALID };
        unsigned long sid = 0;
        authhash_t authhashState = EMPTY;
        uniString::utf8 authhash;
        uniString::utf8 path;
        uniString::utf8 relayURL;
        uniString::utf8 backupURL;
        unsigned long maxListeners = 0; // 0: the server's limit applies
        int maxBitrate = 0;             // 0 or less: the server's limit applies
        uniString::utf8 publicSetting;
        bool allowRelay = false;
        bool allowPublicRelay = false;
    };

    int page = 0;               // 0, 1, 3, 4, 5 or 6
    pages::statsFields summary; // pages 0 and 1, without VERSION
    std::vector<listenerRow> listeners;
    std::deque<streamData::songHistoryInfo> songs; // newest first
    // Page 5: the trimmed text between the first "<metadata>" and the first "</metadata>" of the newest title
    // metadata; empty without a source, a live stream or either marker.
    uniString::utf8 metadata;
    // Page 6.
    bool requireConfigs = false;
    unsigned long serverMaxListeners = 0;
    int serverMaxBitrate = 0;
    std::vector<streamConfigRow> configs; // ascending ID, moved streams left out

    // Pages outside 0 to 6 show page 0. Page 2 has no document; its caller answers before gathering.
    static int normalisedPage(int page);
    // The text between the markers of the stored title metadata messages, trimmed of ASCII white space.
    static uniString::utf8 songMetadataText(const std::vector<unsigned char> &messages);
    // The metadata text as the children of one root element; null when it is not well-formed XML.
    static std::unique_ptr<ktqxml::node> parseSongMetadata(const uniString::utf8 &text);
};

adminStatsReport gatherAdminStatsReport(unsigned long sid, int page);
