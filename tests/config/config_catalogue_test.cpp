// Every key of the option catalogue against a table written out by hand:
// scope, type (seen through how a probe text is stored) and default.
#include "config/config.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

// Checks the option table of config by running its entries rather than by reading its
// declarations. Each entry holds pointers to members of config, and the tests call them on a live
// object to read the default, store a text, fetch it back, count the slots and clear them. The
// first test ties the key set to the hand-written rows, so the later loops, over the rows or over
// the table, cover the same keys. Values are compared as text, except in the last test, which
// calls the typed getters directly. Objects are built inside the tests, so no state passes from
// one test to another.
enum class scope { global, stream };
// The way a value is stored, which decides what is left of a text after assign and fetch;
// probeResult gives the expected remainder for each.
enum class kind { INT, ULONG, DOUBLE, BOOL, TEXT };

// One expected table entry. A key added to config needs a row here as well, or the key set
// comparison fails.
struct CatalogueRow {
    const char *key;
    scope where;
    kind type;
    // The default as the entry's def getter prints it, so the floating-point 5 is written "5".
    // Null means the text is not compared with a literal here.
    const char *def;
    const char *aliasOf; // main key when this key is an alias
};

// Short names that keep the rows below on one line each.
constexpr scope G = scope::global;
constexpr scope S = scope::stream;

// Global keys come first, then the per-stream ones. An alias row repeats the type and default of
// its main key, because both reach the same member.
const CatalogueRow catalogue[] = {
    {"configrewrite", G, kind::ULONG, "0", nullptr},
    {"log", G, kind::BOOL, "1", nullptr},
    {"screenlog", G, kind::BOOL, "1", nullptr},
    {"logfile", G, kind::TEXT, "/tmp/qv_serv.log", nullptr},
    {"logrotates", G, kind::INT, "5", nullptr},
    {"logarchive", G, kind::BOOL, "0", nullptr},
    {"namelookups", G, kind::BOOL, "0", nullptr},
    {"portbase", G, kind::INT, "8000", nullptr},
    {"publicport", G, kind::INT, "-1", nullptr},
    {"portlegacy", G, kind::INT, "-1", nullptr},
    {"autodumptime", G, kind::INT, "30", nullptr},
    {"maxheaderlinesize", G, kind::ULONG, "4096", nullptr},
    {"maxheaderlinecount", G, kind::ULONG, "100", nullptr},
    {"password", G, kind::TEXT, "", nullptr},
    {"adminpassword", G, kind::TEXT, "", nullptr},
    {"buffertype", G, kind::INT, "1", nullptr},
    {"fixedbuffersize", G, kind::ULONG, "1048576", nullptr},
    {"adaptivebuffersize", G, kind::DOUBLE, "5", nullptr},
    {"bufferhardlimit", G, kind::ULONG, "16777216", nullptr},
    {"metainterval", G, kind::INT, "8192", nullptr},
    {"introfile", G, kind::TEXT, "", nullptr},
    {"backupfile", G, kind::TEXT, "", nullptr},
    {"maxspecialfilesize", G, kind::ULONG, "30000000", nullptr},
    {"mrdxcipherkey", G, kind::TEXT, "plomek", nullptr},
    {"w3cenable", G, kind::BOOL, "1", nullptr},
    {"w3clog", G, kind::TEXT, "qv_w3c.log", nullptr},
    {"relayreconnecttime", G, kind::INT, "30", nullptr},
    {"relayconnectretries", G, kind::INT, "0", nullptr},
    {"maxhttpredirects", G, kind::INT, "5", nullptr},
    {"allowrelay", G, kind::BOOL, "1", nullptr},
    {"allowpublicrelay", G, kind::BOOL, "1", nullptr},
    {"requirestreamconfigs", G, kind::BOOL, "0", nullptr},
    {"flashpolicyfile", G, kind::TEXT, "crossdomain.xml", nullptr},
    {"flashpolicyserverport", G, kind::INT, "-1", nullptr},
    {"flashpolicyserverdebug", G, kind::BOOL, "0", nullptr},
    {"yptimeout", G, kind::INT, "30", nullptr},
    {"ypaddr", G, kind::TEXT, nullptr, nullptr}, // checked apart: a host under ".invalid"
    {"ypport", G, kind::INT, "80", nullptr},
    {"yport", G, kind::INT, "80", "ypport"},
    {"yppath", G, kind::TEXT, "/yp2", nullptr},
    {"ypdeveloperkey", G, kind::TEXT, "", nullptr},
    {"ypmaxretries", G, kind::INT, "10", nullptr},
    {"ypreportinterval", G, kind::INT, "300", nullptr},
    {"ypminreportinterval", G, kind::INT, "10", nullptr},
    {"publicserver", G, kind::TEXT, "default", nullptr},
    {"autoauthhash", G, kind::INT, "1", nullptr},
    {"hidestats", G, kind::TEXT, "", nullptr},
    {"maxbitrate", G, kind::INT, "0", nullptr},
    {"maxuser", G, kind::ULONG, "32", nullptr},
    {"listenertime", G, kind::ULONG, "0", nullptr},
    {"autodumpusers", G, kind::BOOL, "0", nullptr},
    {"srcip", G, kind::TEXT, "", nullptr},
    {"destip", G, kind::TEXT, "", nullptr},
    {"dstip", G, kind::TEXT, "", "destip"},
    {"titleformat", G, kind::TEXT, "", nullptr},
    {"urlformat", G, kind::TEXT, "", nullptr},
    {"disableicy", G, kind::BOOL, "0", nullptr},
    {"banfile", G, kind::TEXT, "qv_serv.ban", nullptr},
    {"savebanlistonexit", G, kind::BOOL, "1", nullptr},
    {"ripfile", G, kind::TEXT, "qv_serv.rip", nullptr},
    {"saveriplistonexit", G, kind::BOOL, "1", nullptr},
    {"riponly", G, kind::BOOL, "0", nullptr},
    {"webclientdebug", G, kind::BOOL, "0", nullptr},
    {"yp2debug", G, kind::BOOL, "0", nullptr},
    {"quorvanesourcedebug", G, kind::BOOL, "0", nullptr},
    {"mrdx2sourcedebug", G, kind::BOOL, "0", nullptr},
    {"streamdatadebug", G, kind::BOOL, "0", nullptr},
    {"microserverdebug", G, kind::BOOL, "0", nullptr},
    {"httpstyledebug", G, kind::BOOL, "0", nullptr},
    {"quorvane1clientdebug", G, kind::BOOL, "0", nullptr},
    {"quorvane2clientdebug", G, kind::BOOL, "0", nullptr},
    {"relaydebug", G, kind::BOOL, "0", nullptr},
    {"relayquorvanedebug", G, kind::BOOL, "0", nullptr},
    {"relaymrdxdebug", G, kind::BOOL, "0", nullptr},
    {"statsdebug", G, kind::BOOL, "0", nullptr},
    {"threadrunnerdebug", G, kind::BOOL, "0", nullptr},
    {"rtmpclientdebug", G, kind::BOOL, "0", nullptr},
    {"logclients", G, kind::BOOL, "1", nullptr},
    {"songhistory", G, kind::INT, "10", nullptr},
    {"showlastsongs", G, kind::INT, "10", "songhistory"},
    {"unique", G, kind::TEXT, "$", nullptr},
    {"include", G, kind::TEXT, "", nullptr},
    {"cpucount", G, kind::INT, "0", nullptr},
    {"admincssfile", G, kind::TEXT, "v2", nullptr},
    {"faviconfile", G, kind::TEXT, "", nullptr},
    {"faviconmimetype", G, kind::TEXT, "image/x-icon", nullptr},
    {"robotstxtfile", G, kind::TEXT, "", nullptr},
    {"redirecturl", G, kind::TEXT, "", nullptr},

    {"streamid", S, kind::ULONG, "1", nullptr},
    {"streamauthhash", S, kind::TEXT, "", nullptr},
    {"streampath", S, kind::TEXT, "", nullptr},
    {"streamrelayurl", S, kind::TEXT, "", nullptr},
    {"streambackupurl", S, kind::TEXT, "", nullptr},
    {"streammaxbitrate", S, kind::INT, "0", nullptr},
    {"streammaxuser", S, kind::ULONG, "0", nullptr},
    {"streampassword", S, kind::TEXT, "", nullptr},
    {"streamadminpassword", S, kind::TEXT, "", nullptr},
    {"streampublicserver", S, kind::TEXT, "", nullptr},
    {"streamallowrelay", S, kind::BOOL, "1", nullptr},
    {"streamallowpublicrelay", S, kind::BOOL, "1", nullptr},
    {"streamriponly", S, kind::BOOL, "0", nullptr},
    {"streamautodumptime", S, kind::INT, "30", nullptr},
    {"streamautodumpusers", S, kind::BOOL, "0", nullptr},
    {"streamlistenertime", S, kind::ULONG, "0", nullptr},
    {"streamsonghistory", S, kind::INT, "10", nullptr},
    {"streammrdxcipherkey", S, kind::TEXT, "", nullptr},
    {"streamintrofile", S, kind::TEXT, "", nullptr},
    {"streambackupfile", S, kind::TEXT, "", nullptr},
    {"streambanfile", S, kind::TEXT, "", nullptr},
    {"streamripfile", S, kind::TEXT, "", nullptr},
    {"streamw3clog", S, kind::TEXT, "", nullptr},
    {"streamhidestats", S, kind::TEXT, "", nullptr},
    {"streamredirecturl", S, kind::TEXT, "", nullptr},
    {"streammovedurl", S, kind::TEXT, "", nullptr},
    {"streamportlegacy", S, kind::INT, "-1", nullptr},
};

// One probe text tells the five types apart by how each stores it.
const char *const probe = " -2.5x";
// Traces the probe through each type. A whole number stops at the point and gives -2; unsigned
// storage wraps that to 32 bits, 4294967296 - 2 = 4294967294; a double reads on to -2.5; a flag
// becomes 1; text keeps the leading blank and the trailing x. The five results differ, so a key
// stored with the wrong type shows up.
std::string probeResult(kind type) {
    switch (type) {
    case kind::INT:
        return "-2";
    case kind::ULONG:
        return "4294967294";
    case kind::DOUBLE:
        return "-2.5";
    case kind::BOOL:
        return "1";
    case kind::TEXT:
        return " -2.5x";
    }
    // Reached only by a value outside the enumerators; without it such a call would run off the
    // end of a function that must return a value.
    return "";
}

// Turns the program's string type into std::string, so that comparisons and failure messages use
// plain text.
std::string s(const uniString::utf8 &text) { return text.toStdString(); }

TEST(ConfigCatalogue, TableHoldsExactlyTheCatalogueKeys) {
    config cfg;
    std::set<std::string> expected;
    for (const auto &row : catalogue)
        expected.insert(row.key);
    // The set swallows duplicates, so a key entered twice in the rows makes the size fall short of
    // the number of rows. The count also has to be raised on purpose when a key is added.
    ASSERT_EQ(expected.size(), 115u);
    std::set<std::string> actual;
    for (const auto &[key, row] : cfg.optionTable)
        actual.insert(s(key));
    // Comparing whole sets catches both directions: a key missing from config and a key missing
    // from the rows.
    EXPECT_EQ(actual, expected);
}

// Takes every key through the same life: untouched, assigned at index 3, cleared. A stream option
// is a list that grows on demand, while a global one is a single value that accepts an index and
// ignores it.
TEST(ConfigCatalogue, NewObjectGivesDefaultsScopesAndTypes) {
    for (const auto &row : catalogue) {
        SCOPED_TRACE(row.key);
        // A new object for each row keeps a value stored under one key from being seen under
        // another, which matters for aliases because they share storage.
        config cfg;
        const auto found = cfg.optionTable.find(row.key);
        // Has to stop the test here, since the next line dereferences the iterator.
        ASSERT_NE(found, cfg.optionTable.end());
        const config::accessor_t &a = found->second;
        const bool stream = row.where == scope::stream;

        const std::string def = s((cfg.*a.def)());
        // Only ypaddr has no literal; its default is still used as the reference for the fetches
        // below.
        if (row.def) {
            EXPECT_EQ(def, row.def);
        }
        EXPECT_EQ(s((cfg.*a.fetch)(0)), def);
        // Index 7 lies beyond anything stored, so a stream option must answer with its default
        // instead of failing.
        EXPECT_EQ(s((cfg.*a.fetch)(7)), def);
        // An untouched stream option has no slots, whereas a global one counts as one value even
        // before it is set.
        EXPECT_EQ((cfg.*a.count)(), stream ? 0u : 1u);
        EXPECT_EQ((cfg.*a.multi)(), stream);
        EXPECT_EQ(a.onChange, &config::noChangeCallback);

        (cfg.*a.assign)(3, probe);
        EXPECT_EQ(s((cfg.*a.fetch)(3)), probeResult(row.type));
        EXPECT_EQ(s((cfg.*a.def)()), def) << "def_ never reads the value";
        // Storing at index 3 creates slots 0 to 3, hence 4 for a stream option; a global one stays
        // at 1.
        EXPECT_EQ((cfg.*a.count)(), stream ? 4u : 1u);
        if (stream) {
            EXPECT_EQ(s((cfg.*a.fetch)(2)), def) << "filler slots hold the default";
        } else {
            EXPECT_EQ(s((cfg.*a.fetch)(0)), probeResult(row.type)) << "a global ignores the sub-index";
        }

        (cfg.*a.clear)();
        EXPECT_EQ(s((cfg.*a.fetch)(3)), def);
        // Clearing drops the stream slots altogether, back to 0, and puts a global value back to
        // its default.
        EXPECT_EQ((cfg.*a.count)(), stream ? 0u : 1u);
    }
}

// Equal member pointers show that both names lead to the same accessors; the writes then go
// through one name and are read through the other, in both directions.
TEST(ConfigCatalogue, AliasesShareTheirMainMember) {
    for (const auto &row : catalogue) {
        if (!row.aliasOf)
            continue;
        SCOPED_TRACE(row.key);
        config cfg;
        const auto &alias = cfg.optionTable.at(row.key);
        const auto &main = cfg.optionTable.at(row.aliasOf);
        EXPECT_EQ(alias.assign, main.assign);
        EXPECT_EQ(alias.fetch, main.fetch);
        (cfg.*alias.assign)(0, "1234");
        // Plain digits read back unchanged from number and text members alike, so one value serves
        // all the aliases.
        EXPECT_EQ(s((cfg.*main.fetch)(0)), "1234");
        cfg.setOption(row.aliasOf, "77");
        EXPECT_EQ(s((cfg.*alias.fetch)(0)), "77");
    }
}

// Walks the whole table, so a key that is marked without being listed fails just like a listed key
// that is not marked.
TEST(ConfigCatalogue, OnlyLogKeysAreDeferredAndEightKeysPassTheirSuffix) {
    const std::set<std::string> deferred = {"log", "screenlog"};
    const std::set<std::string> indexed = {
        "streamid",        "streamauthhash", "streampath",          "streamrelayurl",
        "streambackupurl", "streampassword", "streamadminpassword", "streampublicserver"};
    config cfg;
    for (const auto &[key, row] : cfg.optionTable) {
        SCOPED_TRACE(s(key));
        EXPECT_EQ(row.deferred, deferred.count(s(key)) == 1);
        EXPECT_EQ(row.indexMode != 0, indexed.count(s(key)) == 1);
    }
}

// The .invalid top-level domain is reserved and never resolves, so the default names no real host.
TEST(ConfigCatalogue, DirectoryHostDefaultIsAReservedPlaceholder) {
    config cfg;
    const std::string host = s(cfg.def_ypAddr());
    const std::string suffix = ".invalid";
    // Guards the subtraction below: with a shorter host the unsigned difference would wrap and
    // substr would throw. Strictly greater also demands a name in front of the suffix.
    ASSERT_GT(host.size(), suffix.size());
    EXPECT_EQ(host.substr(host.size() - suffix.size()), suffix);
    EXPECT_EQ(s(cfg.ypAddr()), host);
}

// Calls the generated getters by name and compares native types, first on defaults and then after
// assigning through the matching setters.
TEST(ConfigCatalogue, TypedGettersReturnNativeValues) {
    config cfg;
    EXPECT_EQ(cfg.maxUser(), 32u);
    EXPECT_EQ(cfg.adaptiveBufferSize(), 5.0);
    EXPECT_TRUE(cfg.w3cEnable());
    EXPECT_TRUE(cfg.saveRipListOnExit());
    EXPECT_EQ(s(cfg.password()), "");
    EXPECT_EQ(cfg.firePort(), -1);
    // No stream is configured yet, so any index gives the default of 1.
    EXPECT_EQ(cfg.stream_ID(5), 1u);
    EXPECT_EQ(cfg.stream_portLegacy(2), -1);

    cfg.assign_maxUser(0, "-1");
    cfg.assign_password(0, "secret");
    cfg.assign_stream_banFile(2, "two.ban");
    cfg.assign_stream_allowRelay(4, "0");
    // The text -1 wraps in 32 bits to 4294967295, the largest value, instead of being refused.
    EXPECT_EQ(cfg.maxUser(), 4294967295u);
    EXPECT_EQ(s(cfg.password()), "secret");
    EXPECT_EQ(s(cfg.stream_banFile(2)), "two.ban");
    EXPECT_EQ(s(cfg.stream_banFile(9)), "");
    EXPECT_FALSE(cfg.stream_allowRelay(4));
    // Index 4 was set, so slot 3 is a filler and index 5 is past the end; both must give the
    // default, true.
    EXPECT_TRUE(cfg.stream_allowRelay(3));
    EXPECT_TRUE(cfg.stream_allowRelay(5));
}

} // namespace
