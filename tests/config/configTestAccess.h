// Test-only window into config's private storage and lock, shared by the tests of this folder (one class,
// so every test file sees the same definition).
#pragma once

#include "config/config.h"

class configTestAccess {
public:
    static const config::slotMap_t &streamIdSets(const config &c) { return c.m_stream_ID_sets; }
    static const config::slotMap_t &maxUserSets(const config &c) { return c.m_stream_maxUser_sets; }
    static const config::slotMap_t &relayUrlSets(const config &c) { return c.m_stream_relayURL_sets; }
    static const config::slotMap_t &banFileSets(const config &c) { return c.m_stream_banFile_sets; }
    static const config::slotMap_t &songHistorySets(const config &c) { return c.m_stream_songHistory_sets; }
    static const config::slotMap_t &introFileSets(const config &c) { return c.m_stream_introFile_sets; }
    static const config::slotMap_t &passwordSets(const config &c) { return c.m_stream_password_sets; }
    // True when nobody holds the object's mutex (a try-lock that is given back at once).
    static bool unlocked(const config &c) {
        if (!c.m_lock.syncObjectTimedWait(0))
            return false;
        c.m_lock.unlock();
        return true;
    }
};
