// pages::pageWriters: one line per writer of this folder. A new writer adds its header and its line here.
#include "pages/pageWriters.h"

#include "pages/artwork.h"
#include "pages/keptFiles.h"
#include "pages/nextSongs.h"
#include "pages/playedPage.h"
#include "pages/redirects.h"
#include "pages/songHistory.h"
#include "pages/statsAccessCheck.h"
#include "pages/statsJSON.h"
#include "pages/statsXML.h"
#include "pages/streamListPage.h"
#include "pages/streamStatusPage.h"

namespace pages {

// Fills the table of hooks with the addresses of the writers and returns it by value, so whoever
// holds the table can call a writer without including its header. Each assignment compiles only
// while the writer's parameters fit the type of its hook, so a changed signature has to be changed
// on both sides. No writer runs here, and the order of the assignments has no effect.
pageWriterHooks pageWriters() {
    pageWriterHooks hooks;
    hooks.checkStatsPassword = &checkStatsPassword;
    hooks.sendStatsXML = &sendStatsXML;
    hooks.sendStatsJSON = &sendStatsJSON;
    hooks.sendStreamStatusPage = &sendStreamStatusPage;
    hooks.sendStreamListPage = &sendStreamListPage;
    hooks.sendPlayedPage = &sendPlayedPage;
    hooks.sendPlayedXML = &sendPlayedXML;
    hooks.sendPlayedJSON = &sendPlayedJSON;
    hooks.sendNextSongsXML = &sendNextSongsXML;
    hooks.sendNextSongsJSON = &sendNextSongsJSON;
    hooks.sendSongTitle = &sendSongTitle;
    hooks.sendArtwork = &sendArtwork;
    hooks.sendHomeRedirect = &sendHomeRedirect;
    hooks.sendRedirect = &sendRedirect;
    hooks.sendSWF = &sendSWF;
    hooks.sendCrossDomainXML = &sendCrossDomainXML;
    return hooks;
}

} // namespace pages
