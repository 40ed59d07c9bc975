// The router's calls into the page writers, which live above this folder (pages/): one entry per writer and
// the statistics access check, each taking the request's handler. The executable installs the table once,
// before the service runs; an entry left empty answers "404 Not Found" (a check left empty grants nothing).
#pragma once

#include "foundation/uniString.h"
#include "service/runnable.h"

class protocol_HTTPStyle;

struct pageWriterHooks {
    using self_t = protocol_HTTPStyle;
    using result_t = runnable::timeSliceResult;
    using text_t = uniString::utf8;

    // ---- the access check of hidden outputs ----
    // True only when required and a password matched; passwordMatched says whether one did; fromAdminPage
    // whether the Referer names the admin pages (which grants nothing by itself).
    bool (*checkStatsPassword)(self_t &, unsigned long sid, bool adminOnly, bool &fromAdminPage,
                               bool required, bool &passwordMatched) = nullptr;

    // ---- statistics documents ----
    void (*sendStatsXML)(self_t &, unsigned long sid, bool allStreams, const text_t &streamPath,
                         bool authenticated, result_t &) = nullptr;
    void (*sendStatsJSON)(self_t &, unsigned long sid, bool allStreams, const text_t &streamPath,
                          bool authenticated, const text_t &callback, result_t &) = nullptr;

    // ---- song history, next songs and titles ----
    void (*sendPlayedXML)(self_t &, unsigned long sid, bool authenticated, result_t &) = nullptr;
    void (*sendPlayedJSON)(self_t &, unsigned long sid, bool authenticated, const text_t &callback,
                           result_t &) = nullptr;
    void (*sendNextSongsXML)(self_t &, unsigned long sid, result_t &) = nullptr;
    void (*sendNextSongsJSON)(self_t &, unsigned long sid, const text_t &callback, result_t &) = nullptr;
    void (*sendSongTitle)(self_t &, unsigned long sid, int which, result_t &) = nullptr;

    // ---- HTML pages ----
    void (*sendStreamStatusPage)(self_t &, unsigned long sid, result_t &) = nullptr;
    void (*sendStreamListPage)(self_t &, result_t &, bool exactlyOneActive) = nullptr;
    void (*sendPlayedPage)(self_t &, unsigned long sid, result_t &) = nullptr;

    // ---- artwork, redirects, Flash file and cross-domain policy ----
    void (*sendArtwork)(self_t &, unsigned long sid, int which, result_t &) = nullptr;
    void (*sendHomeRedirect)(self_t &, unsigned long sid, result_t &) = nullptr;
    void (*sendRedirect)(self_t &, unsigned long sid, bool noStreamId, bool statsPage, result_t &) = nullptr;
    void (*sendSWF)(self_t &, result_t &) = nullptr;
    void (*sendCrossDomainXML)(self_t &, result_t &) = nullptr;
};

// Replaces the installed table and returns the previous one. Main thread, before the service runs (tests:
// before their requests).
pageWriterHooks setPageWriterHooks(const pageWriterHooks &hooks);
const pageWriterHooks &installedPageWriterHooks();
