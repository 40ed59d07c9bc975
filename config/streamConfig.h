// One stream's configuration record and its URL parts: plain values, copied out of the configuration by
// config::getStreamConfigs. Nothing here reads options or takes a lock.
#pragma once

#include "config/config.h"
#include "foundation/uniString.h"

struct config::streamConfig {
    // A relay or backup source: the configured text and its parts (config::parseURL). An empty url means
    // the stream has no such source.
    struct urlObj {
        uniString::utf8 url;
        uniString::utf8 server;
        uniString::utf8 path;
        int port = 0;

        urlObj() = default;
        urlObj(const uniString::utf8 &text) { url = config::parseURL(text, server, port, path); }
    };

    unsigned long streamID = 1;
    uniString::utf8 authHash;
    uniString::utf8 path;
    uniString::utf8 adminPassword;
    urlObj relayURL;
    urlObj backupURL;
    unsigned long maxUser = 0; // 0: the global limit applies
    uniString::utf8 password;
    uniString::utf8 publicServer;
    bool allowRelay = true;
    bool allowPublicRelay = true;
    int maxBitrate = 0;  // 0: no limit
    int portLegacy = -1; // -1: no port of its own
};
