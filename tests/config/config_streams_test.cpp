// Stream configuration records: URL splitting, which streams get a record,
// inheritance from the global options (also for a temporary object), and the
// relay and backup filters.
#include "config/config.h"

#include "configTestFiles.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using uniString::utf8;

// A URL and the three parts expected from it; `port` is what the caller gets, including the
// default when the URL names none.
struct urlCase {
    const char *url;
    const char *server;
    int port;
    const char *path;
};

// A missing port gives 80, but a colon without digits gives 0. Leading digits count, so "12ab" is
// 12, and a number too large for an int stops at 2147483647. A colon after the first slash belongs
// to the path, as in "h/a:b". The empty URL is a case of its own: port 0 and an empty path rather
// than 80 and "/".
const urlCase urlCases[] = {
    {"http://h:8000/x", "h", 8000, "/x"},
    {"h", "h", 80, "/"},
    {"h/a:b", "h", 80, "/a:b"},
    {"h:", "h", 0, "/"},
    {"http://", "", 80, "/"},
    {"h:8000", "h", 8000, "/"},
    {"h:12ab/p", "h", 12, "/p"},
    {"h:x/p", "h", 0, "/p"},
    {"h/p?u=http://g", "g", 80, "/"},
    {"h:99999999999/p", "h", 2147483647, "/p"},
    {"", "", 0, ""},
};

class ParseURL : public ::testing::TestWithParam<urlCase> {};

TEST_P(ParseURL, SplitsByTheFirstSeparators) {
    const urlCase &c = GetParam();
    // The outputs start with values no row expects, so a part that parseURL leaves unwritten is
    // noticed, above all for the empty URL.
    utf8 server("old"), path("old");
    int port = -5;
    EXPECT_EQ(config::parseURL(utf8(c.url), server, port, path).toStdString(), c.url);
    EXPECT_EQ(server.toStdString(), c.server);
    EXPECT_EQ(port, c.port);
    EXPECT_EQ(path.toStdString(), c.path);

    // The record's URL object must split in the same way as the free-standing call, so each row is
    // run through both.
    const config::streamConfig::urlObj obj{utf8(c.url)};
    EXPECT_EQ(obj.url.toStdString(), c.url);
    EXPECT_EQ(obj.server.toStdString(), c.server);
    EXPECT_EQ(obj.port, c.port);
    EXPECT_EQ(obj.path.toStdString(), c.path);
}

INSTANTIATE_TEST_SUITE_P(Urls, ParseURL, ::testing::ValuesIn(urlCases));

// A configuration loaded from a file, as the server reads one.
class StreamRecords : public ::testing::Test {
protected:
    // legacySourcePort and the global configuration are shared by the whole process; a value left
    // behind would alter the records of later tests.
    void TearDown() override {
        legacySourcePort = -1;
        globalConfig().clearAll();
    }
    void load(config &cfg, const std::string &content) {
        ASSERT_TRUE(cfg.load(utf8(dir.write("s.conf", content)), true));
    }
    tempDir dir;
};

// A server-wide key makes no record, and neither does a stream number above 65535. Setting only
// stream 65535 gives one record, so lower slots that merely exist must not count as streams.
TEST_F(StreamRecords, OnlyStreamsWithKeysGetARecord) {
    struct Case {
        const char *content;
        std::vector<unsigned long> ids;
    } cases[] = {
        {"maxuser=5\n", {}},           {"streampassword_2=x\n", {2}},
        {"streampassword_1=x\n", {1}}, {"streampath_3=/a\nstreampath_2=/b\n", {2, 3}},
        {"streampath_70000=/a\n", {}},
        {"streampath_65535=/far\n", {65535}}, {"streampath_1=/a\nstreampath_65535=/far\n", {1, 65535}},
    };
    for (const Case &c : cases) {
        config cfg;
        load(cfg, c.content);
        std::vector<unsigned long> ids;
        // The map is walked in ascending order, which is why the file that names stream 3 before 2
        // still expects {2, 3}.
        for (const auto &[sid, record] : cfg.getStreamConfigs(true)) {
            EXPECT_EQ(record.streamID, sid);
            ids.push_back(sid);
        }
        EXPECT_EQ(ids, c.ids) << c.content;
    }
}

TEST_F(StreamRecords, AValueOfTheIdOptionNamesTheSlotItIsReadFrom) {
    config cfg;
    // Stream 1 gets a record from this flag alone; no option of it is set here.
    cfg.stream1Explicit = true;
    // An ID text never renames a stream: the record read at sub-index V is stream V.
    cfg.setOption("streamid_4", "4");
    cfg.setOption("streampath_4", "/four");
    // An ID of 0 makes no record at all: the two that remain are 1 and 4, with neither 2 nor 0
    // among them.
    cfg.setOption("streamid_2", "0");
    const auto records = cfg.getStreamConfigs(false);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records.at(1).streamID, 1u);
    EXPECT_EQ(records.at(4).path.toStdString(), "/four");
    EXPECT_EQ(records.count(0), 0u);
}

// For a number or switch, having a line is what counts, so stream 2's bit rate of 0 hides the
// server's 128. For a text, being empty is what counts, so its empty password line still yields
// "abc".
TEST_F(StreamRecords, InheritanceFollowsPresenceForNumbersAndEmptinessForTexts) {
    config &cfg = globalConfig();
    // Equal to stream 2's legacy port and different from stream 3's 9001, so the inherited records
    // drop the first to -1 and keep the second. The own record still shows 8001.
    legacySourcePort = 8001;
    load(cfg, "maxuser=32\nmaxbitrate=128\npassword=abc\nadminpassword=root\nallowrelay=0\n"
              "streammaxuser_2=50\nstreammaxbitrate_2=0\nstreampassword_2=\nstreamportlegacy_2=8001\n"
              "streamrelayurl_2=h:8000\nstreamallowrelay_2=1\n"
              "streammaxuser_3=20\nstreampublicserver_3=never\nstreamportlegacy_3=9001\n");

    const auto inherited = cfg.getStreamConfigs(true);
    const auto own = cfg.getStreamConfigs(false);
    ASSERT_EQ(inherited.size(), 2u);
    ASSERT_EQ(own.size(), 2u);

    const config::streamConfig &i2 = inherited.at(2), &o2 = own.at(2);
    // The stream's limit of 50 is above the server's 32 and comes out as 0 in the inherited
    // record. Stream 3's 20 is below 32 and stays 20.
    EXPECT_EQ(i2.maxUser, 0u);
    EXPECT_EQ(o2.maxUser, 50u);
    EXPECT_EQ(i2.maxBitrate, 0);
    EXPECT_EQ(i2.password.toStdString(), "abc");
    EXPECT_EQ(o2.password.toStdString(), "");
    EXPECT_EQ(i2.adminPassword.toStdString(), "root");
    EXPECT_EQ(i2.publicServer.toStdString(), "default");
    EXPECT_EQ(o2.publicServer.toStdString(), "");
    EXPECT_TRUE(i2.allowRelay);
    EXPECT_TRUE(i2.allowPublicRelay);
    EXPECT_EQ(i2.portLegacy, -1);
    EXPECT_EQ(o2.portLegacy, 8001);
    EXPECT_EQ(i2.relayURL.url.toStdString(), "h:8000");
    EXPECT_EQ(i2.relayURL.server.toStdString(), "h");
    EXPECT_EQ(i2.relayURL.port, 8000);
    EXPECT_EQ(i2.relayURL.path.toStdString(), "/");

    const config::streamConfig &i3 = inherited.at(3), &o3 = own.at(3);
    EXPECT_EQ(i3.maxUser, 20u);
    EXPECT_EQ(o3.maxUser, 20u);
    EXPECT_EQ(i3.maxBitrate, 128);
    // Without a line of its own, stream 3 shows the defaults of a new record here, 0 and relaying
    // allowed, while the inherited record takes 128 and relaying off from the server.
    EXPECT_EQ(o3.maxBitrate, 0);
    EXPECT_FALSE(i3.allowRelay);
    EXPECT_TRUE(o3.allowRelay);
    EXPECT_EQ(i3.publicServer.toStdString(), "never");
    EXPECT_EQ(i3.portLegacy, 9001);
    EXPECT_TRUE(i3.relayURL.url.empty());

    // Stream 3 has no relay URL and is left out. The relay record carries the inherited password,
    // so it can be used without another lookup.
    const auto relays = cfg.getRelayConfigs();
    ASSERT_EQ(relays.size(), 1u);
    EXPECT_EQ(relays[0].streamID, 2u);
    EXPECT_EQ(relays[0].password.toStdString(), "abc");
}

// Inheritance reads globalConfig() and not the object asked: the file's own password and bit rate
// of 64 are passed over for "fromglobal" and 96. Only the stream's own path comes from the
// temporary object.
TEST_F(StreamRecords, ATemporaryObjectInheritsTheGlobalValues) {
    globalConfig().setOption("password", "fromglobal");
    globalConfig().setOption("maxbitrate", "96");
    config temporary;
    load(temporary, "password=fromfile\nmaxbitrate=64\nstreampath_2=/two\n");
    const auto records = temporary.getStreamConfigs(true);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records.at(2).password.toStdString(), "fromglobal");
    EXPECT_EQ(records.at(2).maxBitrate, 96);
    EXPECT_EQ(records.at(2).path.toStdString(), "/two");
}

TEST_F(StreamRecords, BackupRecordOnlyForAStreamWithABackupURL) {
    config cfg;
    // An object with nothing loaded must answer with empty lists.
    EXPECT_TRUE(cfg.getBackupConfigs(1).empty());
    EXPECT_TRUE(cfg.getRelayConfigs().empty());
    load(cfg, "streambackupurl_2=http://b:9000/live\nstreampath_3=/three\n");
    const auto backups = cfg.getBackupConfigs(2);
    ASSERT_EQ(backups.size(), 1u);
    EXPECT_EQ(backups[0].backupURL.server.toStdString(), "b");
    EXPECT_EQ(backups[0].backupURL.port, 9000);
    EXPECT_EQ(backups[0].backupURL.path.toStdString(), "/live");
    // Stream 3 has a record but no backup URL, and stream 4 has no record; both give an empty
    // list.
    EXPECT_TRUE(cfg.getBackupConfigs(3).empty());
    EXPECT_TRUE(cfg.getBackupConfigs(4).empty());
}

// A new record refers to stream 1, not 0, and permits relaying, so code that fills only some
// fields starts from these values.
TEST(StreamConfigRecord, DefaultsOfANewRecord) {
    const config::streamConfig r;
    EXPECT_EQ(r.streamID, 1u);
    EXPECT_EQ(r.maxUser, 0u);
    EXPECT_TRUE(r.allowRelay);
    EXPECT_TRUE(r.allowPublicRelay);
    EXPECT_EQ(r.maxBitrate, 0);
    EXPECT_EQ(r.portLegacy, -1);
    EXPECT_TRUE(r.relayURL.url.empty());
    EXPECT_EQ(r.relayURL.port, 0);
}

} // namespace

// The global object hands every caller one snapshot until an option changes.
TEST_F(StreamRecords, OneSnapshotUntilAnOptionChanges) {
    config &cfg = globalConfig();
    load(cfg, "streampath_2=/a\n");
    const auto first = cfg.streamConfigsSnapshot(true);
    // Two reads with no change between them must give the very same snapshot, not an equal copy.
    EXPECT_EQ(cfg.streamConfigsSnapshot(true), first);
    ASSERT_EQ(first->count(2), 1u);
    // `first` is still held while the option changes, as by a reader in the middle of its work.
    // The change therefore has to lead to a new snapshot and must not edit the old one.
    cfg.setOption<utf8>(utf8("streampath_2"), utf8("/b"));
    const auto second = cfg.streamConfigsSnapshot(true);
    EXPECT_NE(second, first);
    EXPECT_EQ(second->at(2).path, "/b");
    EXPECT_EQ(first->at(2).path, "/a") << "a snapshot already handed out never changes";
}
