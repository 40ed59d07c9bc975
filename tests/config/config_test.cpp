// Storage rules of the option accessors, setOption (key forms, sub-indices,
// deferred keys, refusals) and clearAll.
#include "config/config.h"
#include "configTestAccess.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using uniString::utf8;
std::string s(const utf8 &text) { return text.toStdString(); }

// ---- storage -----------------------------------------------------------------

TEST(ConfigStorage, StreamIdAtThreeFillsWithItsDefaultAndMarksOnlyThree) {
    // Storing at 3 grows the storage to four slots and fills 0 to 2 with the default "1". Slot 4
    // lies past the end and reads the same default, so the values alone cannot tell a filled slot
    // from a set one; the marks do that.
    config cfg;
    cfg.assign_stream_ID(3, "3");
    EXPECT_EQ(cfg.count_stream_ID(), 4u);
    const char *expected[] = {"1", "1", "1", "3", "1"};
    for (unsigned long i = 0; i < 5; ++i)
        EXPECT_EQ(s(cfg.fetch_stream_ID(i)), expected[i]) << i;
    EXPECT_EQ(configTestAccess::streamIdSets(cfg), (config::slotMap_t{{3, true}}));
}

// unread_ puts the default back and sets the mark to false, while read_ asks only whether a mark
// exists. Slot 2 therefore still counts as set, whereas slot 3, which was only filled in on the
// way to 4, does not.
TEST(ConfigStorage, UnreadKeepsAFalseMarkThatStillCountsAsSet) {
    config cfg;
    cfg.assign_stream_banFile(1, "one.ban");
    cfg.assign_stream_banFile(2, "two.ban");
    cfg.unread_stream_banFile(2);
    EXPECT_EQ(cfg.count_stream_banFile(), 3u);
    EXPECT_EQ(s(cfg.fetch_stream_banFile(2)), "");
    EXPECT_EQ(s(cfg.stream_banFile(2)), "");
    EXPECT_TRUE(cfg.read_stream_banFile(2));

    // Slot 4 did not exist: unread_ grows the storage to five slots and leaves a false mark there,
    // without touching slot 1.
    cfg.unread_stream_banFile(4);
    EXPECT_EQ(cfg.count_stream_banFile(), 5u);
    EXPECT_EQ(s(cfg.fetch_stream_banFile(1)), "one.ban");
    EXPECT_TRUE(cfg.read_stream_banFile(4));
    EXPECT_FALSE(cfg.read_stream_banFile(3));
    EXPECT_EQ(configTestAccess::banFileSets(cfg), (config::slotMap_t{{1, true}, {2, false}, {4, false}}));

    // Clearing removes marks as well as values, so unlike unread_ it makes the option count as not
    // set.
    cfg.clear_stream_banFile();
    EXPECT_FALSE(cfg.read_stream_banFile(4));
    EXPECT_EQ(cfg.count_stream_banFile(), 0u);
}

// The same rule for the other options that have an unread_ accessor, together with the stream
// defaults that must be empty texts.
TEST(ConfigStorage, OtherUnreadAccessorsAndDefaultsOfRemovedStreams) {
    config cfg;
    cfg.assign_stream_w3cLog(2, "w.log");
    cfg.assign_stream_backupFile(2, "b.mp3");
    cfg.assign_stream_ripFile(2, "r.rip");
    cfg.unread_stream_w3cLog(2);
    cfg.unread_stream_backupFile(2);
    cfg.unread_stream_ripFile(2);
    EXPECT_EQ(s(cfg.fetch_stream_w3cLog(2)), "");
    EXPECT_EQ(s(cfg.fetch_stream_backupFile(2)), "");
    EXPECT_EQ(s(cfg.stream_ripFile(2)), "");
    EXPECT_TRUE(cfg.read_stream_ripFile(2));
    for (const utf8 &d : {cfg.stream_introFile_Default(), cfg.stream_mrdxCipherKey_Default(),
                          cfg.stream_relayURL_Default(), cfg.stream_password_Default(),
                          cfg.stream_adminPassword_Default(), cfg.stream_publicServer_Default()})
        EXPECT_EQ(s(d), "");
}

// `fetched` is the text read back after storing, so a row shows the conversion to the option's
// type and back again.
struct ConversionCase {
    const char *key;
    const char *text;
    const char *fetched;
};

// Integers take the leading digits and give 0 when there are none. A -1 in an unsigned 32-bit
// option wraps to 4294967295. A fractional number comes back with six significant digits, so
// 1234567.8 reads 1.23457e+06. Switches are on for a non-zero number, which makes "yes" and "true"
// off. Texts keep their blanks.
const ConversionCase conversions[] = {
    {"portbase", "12abc", "12"},
    {"portbase", "abc", "0"},
    {"portbase", "", "0"},
    {"cpucount", "-5", "-5"},
    {"maxuser", "-1", "4294967295"},
    {"maxuser", "4294967295", "4294967295"},
    {"adaptivebuffersize", "2.5", "2.5"},
    {"adaptivebuffersize", "1234567.8", "1.23457e+06"},
    {"log", "2", "1"},
    {"log", "-1", "1"},
    {"log", "01", "1"},
    {"log", "0", "0"},
    {"log", "yes", "0"},
    {"log", "true", "0"},
    {"log", "", "0"},
    {"srcip", " Any ", " Any "},
    {"streammaxuser", "50", "50"},
};

TEST(ConfigStorage, TextConversionsFollowTheType) {
    for (const auto &c : conversions) {
        SCOPED_TRACE(std::string(c.key) + " <- '" + c.text + "'");
        config cfg;
        // The assignment goes straight through the table row, past setOption and its checks, so
        // only the conversion is tested.
        const auto &row = cfg.optionTable.at(c.key);
        (cfg.*row.assign)(1, c.text);
        EXPECT_EQ(s((cfg.*row.fetch)(1)), c.fetched);
    }
}

// A server-wide option has one value: storing at 7 is visible at 0 and at 99, and the count stays
// 1. The default is kept apart and still reads 32.
TEST(ConfigStorage, GlobalAssignIgnoresItsSubIndex) {
    config cfg;
    EXPECT_EQ(s(cfg.def_maxUser()), "32");
    cfg.assign_maxUser(7, "-1");
    EXPECT_EQ(s(cfg.fetch_maxUser(0)), "4294967295");
    EXPECT_EQ(s(cfg.fetch_maxUser(99)), "4294967295");
    EXPECT_EQ(s(cfg.def_maxUser()), "32");
    EXPECT_EQ(cfg.count_maxUser(), 1u);
}

TEST(ConfigStorage, StorageTemplates) {
    std::vector<utf8> texts = {"a", "b", "c"};
    // Index 3 equals the size and is the first one past the end, so the fallback is returned.
    EXPECT_EQ(s(config::fetchMulti<utf8, const char *>(texts, 3, "dflt")), "dflt");
    EXPECT_EQ(s(config::fetchMulti<utf8, const char *>(texts, 1, "dflt")), "b");
    // Storing at 5 in a three-element vector fills 3 and 4 with the filler "-" before "f" goes in.
    config::assignMulti(texts, 5, "f", "-");
    EXPECT_EQ(texts, (std::vector<utf8>{"a", "b", "c", "-", "-", "f"}));

    std::vector<bool> bits;
    // vector<bool> packs its elements as bits, so the templates are tried on it too. The filler
    // true and the stored false differ, which shows that only slot 2 got the value.
    config::native_assignMulti(bits, 2, false, true);
    EXPECT_EQ(bits, (std::vector<bool>{true, true, false}));
    EXPECT_TRUE((config::fetchMulti<bool, bool>(bits, 9, true)));
    EXPECT_EQ(s(config::revert(-42)), "-42");
}

// ---- setOption ---------------------------------------------------------------

struct SetCase {
    const char *name;
    const char *value;
    const char *key;           // where the change must show
    unsigned long index;       // sub-index to fetch
    const char *fetched;       // expected text there
    unsigned long markedIndex; // for streammaxuser / streamrelayurl: the only marked slot
};

// Names are trimmed and lower-cased, and three old spellings lead to the current keys. A
// per-stream key without a suffix means stream 1, blanks around the number are allowed, and of
// "_3_9" only the 3 counts. Keys without an index drop their suffix; streammaxuser is one of them
// here and lands in slot 0. An empty streamauthhash is accepted.
const SetCase setCases[] = {
    {"MaxUser", "10", "maxuser", 0, "10", 0},
    {"  maxUSER \t", "11", "maxuser", 0, "11", 0},
    {"maxuser_5", "12", "maxuser", 0, "12", 0},
    {"streamrelayurl_2", "http://a/", "streamrelayurl", 2, "http://a/", 2},
    {"streamrelayurl", "http://b/", "streamrelayurl", 1, "http://b/", 1},
    {"streamrelayurl_ 7 ", "http://c/", "streamrelayurl", 7, "http://c/", 7},
    {"StreamRelayURL_3_9", "http://d/", "streamrelayurl", 3, "http://d/", 3},
    {"streammaxuser_3", "40", "streammaxuser", 0, "40", 0},
    {"streammaxuser", "41", "streammaxuser", 0, "41", 0},
    {"dstip", "10.0.0.1", "destip", 0, "10.0.0.1", 0},
    {"yport", "8080", "ypport", 0, "8080", 0},
    {"showlastsongs", "3", "songhistory", 0, "3", 0},
    {"streamauthhash_4", "abc-DEF-123", "streamauthhash", 4, "abc-DEF-123", 4},
    {"streamauthhash_4", "", "streamauthhash", 4, "", 0},
    {"password", "with \"quotes\" & blanks ", "password", 0, "with \"quotes\" & blanks ", 0},
};

TEST(ConfigSetOption, KeyFormsReachTheirSlot) {
    for (const auto &c : setCases) {
        SCOPED_TRACE(std::string(c.name) + " = " + c.value);
        config cfg;
        cfg.setOption(c.name, c.value);
        const auto &row = cfg.optionTable.at(c.key);
        EXPECT_EQ(s((cfg.*row.fetch)(c.index)), c.fetched);
        // Checks that the suffix did not create a slot: "streammaxuser_3" must leave one slot,
        // marked at 0.
        if (std::string(c.key) == "streammaxuser") {
            EXPECT_EQ(cfg.count_stream_maxUser(), 1u);
            EXPECT_EQ(configTestAccess::maxUserSets(cfg), (config::slotMap_t{{0, true}}));
        }
        // The count is the size of the storage and not the number of streams set, so a value at 7
        // gives 8 slots with a single mark.
        if (std::string(c.key) == "streamrelayurl") {
            EXPECT_EQ(cfg.count_stream_relayURL(), c.markedIndex + 1);
            EXPECT_EQ(configTestAccess::relayUrlSets(cfg), (config::slotMap_t{{c.markedIndex, true}}));
        }
    }
}

TEST(ConfigSetOption, EqualValueChangesNothingAndTextThatDiffersIsAssigned) {
    config cfg;
    // The new text is compared with what a fetch returns at that index. Slot 4 does not exist and
    // reads as the empty default, so setting it to empty creates neither a slot nor a mark.
    cfg.setOption("streamrelayurl_4", "");
    EXPECT_EQ(cfg.count_stream_relayURL(), 0u) << "equal to the default fetch: nothing stored";
    cfg.setOption("maxuser", "32");
    EXPECT_EQ(s(cfg.fetch_maxUser(0)), "32");

    // The comparison is between texts, while the option is stored as a switch, so "01" reads back
    // as "1".
    cfg.setOption("logarchive", "01");
    EXPECT_TRUE(cfg.logArchive());
    EXPECT_EQ(s(cfg.fetch_logArchive(0)), "1");
}

// A change to log or screenlog is only noted in deferredChanges, and the option keeps its old
// value until something applies it.
TEST(ConfigSetOption, DeferredKeysAreRecordedNotAssigned) {
    config cfg;
    cfg.setOption("log", "1"); // equal: not even recorded
    EXPECT_TRUE(cfg.deferredChanges.empty());
    // The note is filed under the cleaned-up key, lower-case and without a suffix, so different
    // spellings share one entry.
    cfg.setOption("LOG", "0");
    cfg.setOption("screenlog_3", "0");
    EXPECT_TRUE(cfg.log());
    EXPECT_EQ(s(cfg.fetch_screenLog(0)), "1");
    EXPECT_EQ(cfg.deferredChanges, (std::map<utf8, utf8>{{"log", "0"}, {"screenlog", "0"}}));
    // A second change replaces the first, and the text is noted as given: "2" is not turned into
    // the "1" that storing it would produce.
    cfg.setOption("log", "2");
    EXPECT_EQ(s(cfg.deferredChanges.at("log")), "2");

    cfg.clearAll();
    EXPECT_TRUE(cfg.deferredChanges.empty());
}

struct RefusalCase {
    const char *name;
    const char *value;
    const char *message;
};

// An index must be a number from 1 to 65535, and an empty one after the underscore is refused
// although leaving out the underscore is allowed. Line breaks are refused even for a deferred key.
// An auth hash may not contain a blank or a slash, and the long run of letters is refused for its
// length alone. Messages name the key lower-cased, without blanks or suffix.
const RefusalCase refusals[] = {
    {"NoSuchKey", "1", "Unknown option nosuchkey"},
    {" NoSuch_4", "1", "Unknown option nosuch"},
    {"_", "1", "Unknown option "},
    {"streamid_", "2", "Invalid index for option streamid"},
    {"streamid_0", "2", "Invalid index for option streamid"},
    {"streamid_x", "2", "Invalid index for option streamid"},
    {"streamid_-3", "2", "Invalid index for option streamid"},
    {"streamid_65536", "2", "Invalid index for option streamid"},
    {"streamid_99999999999999999999999", "2", "Invalid index for option streamid"},
    {"password", "a\r\nb", "Invalid value for option password"},
    {"streamrelayurl_2", "http://x/\n", "Invalid value for option streamrelayurl"},
    {"log", "0\r", "Invalid value for option log"},
    {"streamauthhash_2", "abc def", "Invalid value for option streamauthhash"},
    {"streamauthhash_2", "abc/def", "Invalid value for option streamauthhash"},
    {"streamauthhash_2", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
     "Invalid value for option streamauthhash"},
};

TEST(ConfigSetOption, RefusalsChangeNothingAndReleaseTheMutex) {
    for (const auto &c : refusals) {
        SCOPED_TRACE(c.name);
        config cfg;
        // The check on the message sits in the handler, so the line after setOption must report a
        // failure itself when nothing is thrown.
        try {
            cfg.setOption(c.name, c.value);
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error &e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
        // Zero counts show that no slot was created before the refusal, not merely that no value
        // was stored.
        EXPECT_EQ(cfg.count_stream_ID(), 0u);
        EXPECT_EQ(cfg.count_stream_relayURL(), 0u);
        EXPECT_EQ(cfg.count_stream_authHash(), 0u);
        EXPECT_EQ(s(cfg.password()), "");
        EXPECT_TRUE(cfg.deferredChanges.empty());
        // A held mutex would hang here.
        cfg.setOption("streamid_65535", "7");
        // 65535 is the highest index accepted, so this also covers the upper end of the range that
        // the 65536 row oversteps.
        EXPECT_EQ(cfg.stream_ID(65535), 7u);
    }
}

TEST(ConfigSetOption, NulInsideAValueIsRefused) {
    config cfg;
    // The length of 5 is needed because a plain literal would end at the NUL. The escape ends
    // before 'c', which is not an octal digit; a digit in its place could become part of the
    // escape.
    const utf8 value("ab\0cd", 5);
    EXPECT_THROW(cfg.setOption("password", value), std::runtime_error);
    EXPECT_EQ(s(cfg.password()), "");
}

// Keys without an index never look at their suffix, so "_x" and a bare "_" pass here while the
// same suffixes on streamid are refused.
TEST(ConfigSetOption, SuffixOfAnUnindexedKeyIsIgnoredWhateverItIs) {
    config cfg;
    cfg.setOption("maxuser_x", "5");
    cfg.setOption("streammaxuser_", "6");
    EXPECT_EQ(cfg.maxUser(), 5u);
    EXPECT_EQ(cfg.stream_maxUser(0), 6u);
}

// ---- clearAll ----------------------------------------------------------------

TEST(ConfigClearAll, EveryOptionBackToItsDefaultWhileBookkeepingStays) {
    config cfg;
    // Goes through the table so that a newly added option is covered without changing this test.
    // Storing at 2 makes the per-stream options grow to three slots.
    for (const auto &[key, row] : cfg.optionTable)
        (cfg.*row.assign)(2, "9");
    cfg.loadedFiles.push_back("qv_serv.conf");
    cfg.stream1Explicit = true;
    cfg.deferredMessages.push_back("[CONFIG] something");
    cfg.deferredChanges["log"] = "0";
    cfg.deprecatedRelayServer = "relay.example";
    cfg.faviconData = "icon";

    cfg.clearAll();
    for (const auto &[key, row] : cfg.optionTable) {
        SCOPED_TRACE(s(key));
        EXPECT_EQ(s((cfg.*row.fetch)(2)), s((cfg.*row.def)()));
        // Per-stream options lose all their slots, while a server-wide one still counts its single
        // value.
        EXPECT_EQ((cfg.*row.count)(), (cfg.*row.multi)() ? 0u : 1u);
    }
    // The number of options is pinned here and in the global-object test below; adding or removing
    // one means changing both.
    EXPECT_EQ(cfg.optionTable.size(), 115u);
    // The loaded files, the stream 1 flag, the old relay server and the icon data survive, whereas
    // deferred messages and changes are dropped.
    EXPECT_EQ(cfg.loadedFiles, std::vector<utf8>{"qv_serv.conf"});
    EXPECT_TRUE(cfg.stream1Explicit);
    EXPECT_TRUE(cfg.deferredMessages.empty());
    EXPECT_TRUE(cfg.deferredChanges.empty());
    EXPECT_EQ(s(cfg.deprecatedRelayServer), "relay.example");
    EXPECT_EQ(s(cfg.faviconData), "icon");
    EXPECT_TRUE(configTestAccess::streamIdSets(cfg).empty());
}

// Readers and writers from several threads: each getter copies a value that
// some writer stored whole (text options would tear without the lock).
TEST(ConfigConcurrency, TypedGettersSeeWholeValuesWhileSetOptionRuns) {
    config cfg;
    // Each text repeats a single letter, so a copy mixing two writes matches neither of them.
    const utf8 a(std::string(200, 'a')), b(std::string(200, 'b'));
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t)
        readers.emplace_back([&] {
            while (!stop) {
                const utf8 v = cfg.adminPassword();
                // Empty is accepted because a reader may run before the first write.
                if (!(v.empty() || v == a || v == b))
                    ++torn;
            }
        });
    // The two values have to alternate: setOption skips a value equal to the stored one, so
    // repeating one text would leave nothing being written for the readers to collide with.
    for (int i = 0; i < 20000; ++i)
        cfg.setOption("adminpassword", (i % 2) ? a : b);
    // Must come before the joins, since the readers loop until they see it.
    stop = true;
    for (auto &r : readers)
        r.join();
    EXPECT_EQ(torn.load(), 0);
}

} // namespace

namespace {

// All callers must get the same object, so the addresses are compared and not the contents.
TEST(ConfigGlobal, OneProcessWideObjectReachedByKeyAndTemplateForm) {
    config &global = globalConfig();
    EXPECT_EQ(&global, &globalConfig());
    EXPECT_EQ(global.optionTable.size(), 115u);

    config cfg;
    // Calls the template form with its type spelled out, which has to reach the same slot as the
    // plain call.
    cfg.setOption<uniString::utf8>(uniString::utf8("streampath_2"), uniString::utf8("/two"));
    EXPECT_EQ(cfg.stream_path(2).toStdString(), "/two");

    std::vector<uint32_t> ids;
    const unsigned long id = 3;
    // The value is an unsigned long and the elements are uint32_t, so the template must accept
    // differing types. Index 3 in an empty vector fills 0 to 2 with 1.
    config::native_assignMulti(ids, id, id, 1);
    EXPECT_EQ(ids, (std::vector<uint32_t>{1, 1, 1, 3}));
}

} // namespace
