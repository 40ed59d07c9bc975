// One stream's directory standing as each page and report words it: the public status page, the Server
// Summary, the Listeners page and the directory status report must tell the same story for the same facts
// (listed, waiting, unable to connect, maintenance, refused, an authhash problem).
#include "admin/protocol_admincgi.h"
#include "admin/serverSummaryBlocks.h"
#include "admin/ypStatusReport.h"
#include "pages/streamStatusPage.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using uniString::utf8;
using ypStatusReport::outcome;

const std::string validHash = "abcdefghij0123456789";

bool has(const utf8 &text, const char *part) { return text.toStdString().find(part) != std::string::npos; }

TEST(DirectoryStanding, EveryPageTellsTheSameStandingForTheSameFacts) {
    struct Case {
        int state;
        int code;
        std::string authhash;
        outcome report;
        const char *publicPage, *summary, *listeners;
    };
    const Case cases[] = {
        {1, 404, validHash, outcome::listed, "public", "Public", "public"},
        {0, 200, validHash, outcome::waiting, "waiting on a Directory", "Waiting on a Directory",
         "waiting on a Directory"},
        {0, 0, validHash, outcome::waiting, "waiting on a Directory", "Waiting on a Directory",
         "waiting on a Directory"},
        {2, 200, validHash, outcome::waiting, "waiting on a Directory", "Waiting on a Directory",
         "waiting on a Directory"},
        {0, -1, validHash, outcome::directoryNotFound, "unable to connect", "Unable to connect",
         "unable to connect"},
        {2, -1, validHash, outcome::directoryNotFound, "unable to connect", "Unable to connect",
         "unable to connect"},
        {0, 505, validHash, outcome::directoryMaintenance, "maintenance", "maintenance", "maintenance"},
        {0, 400, validHash, outcome::error, "error code 400", "error code: <a", "error code: <a"},
        {2, 400, validHash, outcome::error, "error code 400", "error code: <a", "error code: <a"},
        {0, 200, "", outcome::emptyAuthhash, "empty authhash", "Empty authhash", "empty authhash"},
        {0, -1, "", outcome::directoryNotFound, "unable to connect", "Unable to connect",
         "unable to connect"},
        {0, -1, "short", outcome::invalidAuthhash, "invalid authhash", "Invalid authhash",
         "invalid authhash"},
        {0, 200, "short", outcome::invalidAuthhash, "invalid authhash", "Invalid authhash",
         "invalid authhash"},
    };
    for (const Case &c : cases) {
        streamData::streamInfo info;
        streamData::extraInfo extra;
        info.streamPublic = true;
        info.authHash = utf8(c.authhash);
        extra.sourceConnected = true;
        extra.directoryState = c.state;
        extra.lastDirectoryCode = c.code;
        const std::string what = std::to_string(c.state) + " " + std::to_string(c.code) + " " + c.authhash;
        EXPECT_EQ(ypStatusReport::decide(false, info, extra), c.report) << what;
        const utf8 publicText = pages::serverStatusText(true, c.state, c.code, info.authHash);
        EXPECT_TRUE(has(publicText, c.publicPage)) << what << ": " << publicText.toStdString();
        const utf8 summary =
            serverSummaryBlocks::statusText(true, c.state, info.authHash, c.code, 7, "yp.example.org", false);
        EXPECT_TRUE(has(summary, c.summary)) << what << ": " << summary.toStdString();
        const utf8 listeners = protocol_admincgi::getServerStatusRow(1, info, extra);
        EXPECT_TRUE(has(listeners, c.listeners)) << what << ": " << listeners.toStdString();
    }
}

} // namespace
