// Credential maps: texts per stream and for the server, the two password errors with their exact log lines,
// and the one comparison that refuses empty and missing credentials.
#include "config/config.h"
#include "config/passwordAuthTokens.h"

#include "foundation/base64.h"
#include "foundation/systemLogger.h"

#include "testKit/capturedLog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using uniString::utf8;

// Checks how stream and global passwords become the login texts that authTokenMatches compares. A
// test builds streamConfig records, run() hands them to setupPasswords and keeps the log, and
// token() reads the two shared maps under authTokensLock(). Key 0 holds the server's own text, the
// other keys are stream IDs. The maps and globalConfig() outlive a test, so the options are
// cleared afterwards and a test calls run() before it looks at the maps. The last two tests use no
// fixture and check the encoder and the version text.
class SetupPasswords : public ::testing::Test {
protected:
    void TearDown() override { globalConfig().clearAll(); }
    // setupPasswords returns true on failure, so a good setup is expected to give false.
    bool run(const config::streamConfigs_t &streams) {
        const bool failed = globalConfig().setupPasswords(streams);
        logged = captured.lines();
        return failed;
    }
    static config::streamConfigs_t records(std::initializer_list<config::streamConfig> list) {
        config::streamConfigs_t result;
        for (const auto &r : list)
            result[r.streamID] = r;
        return result;
    }
    static config::streamConfig record(unsigned long sid, const char *password, const char *adminPassword) {
        config::streamConfig r;
        r.streamID = sid;
        r.password = password;
        r.adminPassword = adminPassword;
        return r;
    }
    static std::string token(const std::map<unsigned long, utf8> &tokens, unsigned long sid) {
        KTQ_namespace::mutexLocker guard(authTokensLock());
        const auto found = tokens.find(sid);
        return found == tokens.end() ? "<none>" : found->second.toStdString();
    }
    testKit::capturedLog captured;
    std::vector<std::string> logged; // what the last call logged, and everything before it
};

// The stream numbers are part of the wording, so a test that expects these lines must give stream
// 2 equal passwords and stream 3 none.
const char *matching =
    "ERROR [CONFIG] Stream 2 cannot have matching passwords for `adminpassword' and `password'.";
const char *noPasswords = "ERROR [CONFIG] Stream 3 does not have any passwords specified.";

TEST_F(SetupPasswords, TextsPerStreamWithTheGlobalsAsFallback) {
    globalConfig().setOption("password", "src");
    globalConfig().setOption("adminpassword", "adm");
    // Stream 2 has nothing of its own, 4 only a password and 5 only an admin password. The global
    // options fill the gaps, so nothing is logged.
    EXPECT_FALSE(run(records({record(2, "", ""), record(4, "own", ""), record(5, "", "boss")})));
    EXPECT_TRUE(logged.empty());
    // "admin:" is 6 bytes and encodes to 8 characters without padding, so the encoded password can
    // be appended and still equal the encoding of the whole.
    EXPECT_EQ(token(passwordAuthTokens, 0), "YWRtaW46" + base64::encode(utf8("src")).toStdString());
    EXPECT_EQ(token(adminPasswordAuthTokens, 0), "YWRtaW46" + base64::encode(utf8("adm")).toStdString());
    EXPECT_EQ(token(passwordAuthTokens, 2), token(passwordAuthTokens, 0));
    EXPECT_EQ(token(adminPasswordAuthTokens, 2), token(adminPasswordAuthTokens, 0));
    EXPECT_EQ(token(passwordAuthTokens, 4), base64::encode(utf8("admin:own")).toStdString());
    EXPECT_EQ(token(adminPasswordAuthTokens, 5), base64::encode(utf8("admin:boss")).toStdString());
    // The globals serve configured streams only: stream 3 was not in the records and gets no
    // entry.
    EXPECT_EQ(token(passwordAuthTokens, 3), "<none>");
}

TEST_F(SetupPasswords, OnlyOwnPasswordGivesTheSameTextInBothMaps) {
    EXPECT_FALSE(run(records({record(2, "abc", "")})));
    // 3 bytes: "YWRtaW46" and 4 characters, "admin:abc" as a whole.
    EXPECT_EQ(token(passwordAuthTokens, 2), "YWRtaW46YWJj");
    EXPECT_EQ(token(adminPasswordAuthTokens, 2), "YWRtaW46YWJj");
    EXPECT_EQ(token(passwordAuthTokens, 0), "<none>");
    EXPECT_EQ(token(adminPasswordAuthTokens, 0), "<none>");
}

TEST_F(SetupPasswords, ErrorsAreLoggedExactlyAndEveryStreamIsStillHandled) {
    // Stream 2 fails but keeps its texts, stream 3 gets none, and stream 4 after them is still set
    // up.
    EXPECT_TRUE(run(records({record(2, "same", "same"), record(3, "", ""), record(4, "x", "y")})));
    EXPECT_EQ(logged, (std::vector<std::string>{matching, noPasswords}));
    EXPECT_EQ(token(passwordAuthTokens, 2), base64::encode(utf8("admin:same")).toStdString());
    EXPECT_EQ(token(adminPasswordAuthTokens, 2), token(passwordAuthTokens, 2));
    EXPECT_EQ(token(passwordAuthTokens, 3), "<none>");
    EXPECT_EQ(token(adminPasswordAuthTokens, 3), "<none>");
    EXPECT_EQ(token(adminPasswordAuthTokens, 4), base64::encode(utf8("admin:y")).toStdString());
    // "same" does not occur in the fixed wording of either message, so a hit could only be the
    // password.
    for (const auto &line : logged)
        EXPECT_EQ(line.find("same"), std::string::npos) << "a password reached the log";
}

TEST_F(SetupPasswords, ARebuildReplacesTheMapsWhole) {
    run(records({record(2, "a", "b"), record(3, "c", "d")}));
    run(records({record(3, "e", "f")}));
    EXPECT_EQ(token(passwordAuthTokens, 2), "<none>");
    EXPECT_EQ(token(passwordAuthTokens, 3), base64::encode(utf8("admin:e")).toStdString());
}

TEST_F(SetupPasswords, TheComparisonRefusesEmptyAndMissingCredentials) {
    run(records({record(2, "abc", "root"), record(3, "", "")}));
    EXPECT_TRUE(authTokenMatches(passwordAuthTokens, 2, utf8("YWRtaW46YWJj")));
    // A wrong last character and, below, a longer text that starts with the right one are both
    // refused.
    EXPECT_FALSE(authTokenMatches(passwordAuthTokens, 2, utf8("YWRtaW46YWJk")));
    EXPECT_FALSE(authTokenMatches(passwordAuthTokens, 2, utf8("YWIjbW26GWMvMQ==")));
    EXPECT_FALSE(authTokenMatches(adminPasswordAuthTokens, 2, utf8("YWRtaW46YWJj")));
    EXPECT_FALSE(authTokenMatches(passwordAuthTokens, 2, utf8()));
    // Stream 3 and the server have no password: nothing, not even "admin:" alone, gets in.
    for (unsigned long sid : {0ul, 3ul, 9ul}) {
        // 0 is the server, 3 a configured stream without passwords and 9 a stream that was never
        // configured.
        EXPECT_FALSE(authTokenMatches(passwordAuthTokens, sid, utf8()));
        EXPECT_FALSE(authTokenMatches(passwordAuthTokens, sid, utf8("YWRtaW46")));
        EXPECT_FALSE(authTokenMatches(adminPasswordAuthTokens, sid, utf8("YWRtaW46")));
    }
    // An entry holding an empty text matches nothing either.
    {
        KTQ_namespace::mutexLocker guard(authTokensLock());
        passwordAuthTokens[7] = utf8();
    }
    EXPECT_FALSE(authTokenMatches(passwordAuthTokens, 7, utf8()));
}

TEST(Base64EncodeText, MatchesTheLibraryEncoder) {
    const char *texts[] = {"", "a", "ab", "abc", "admin:secret", "\xc3\xa9\xff\x80"};
    for (const char *text : texts) {
        // Four characters per started group of 3 bytes, plus the terminator: "ab" needs 4 + 1,
        // "admin:secret" 16 + 1, "" just 1. The 'X' fill means the terminating zero must come from
        // the encoder.
        std::vector<char> out(4 * ((std::char_traits<char>::length(text) + 2) / 3) + 1, 'X');
        base64EncodeText(text, out.data());
        EXPECT_EQ(std::string(out.data()), base64::encode(utf8(text)).toStdString()) << text;
    }
    EXPECT_EQ(passwordAuthToken(utf8("abc")).toStdString(), "YWRtaW46YWJj");
    EXPECT_TRUE(passwordAuthToken(utf8()).empty());
}

TEST(VersionInfo, FourNumbersJoinedByDots) {
    EXPECT_EQ(getVersionInfo().toStdString(), "2.2.1.109");
    EXPECT_EQ(getVersionInfo(), getVersionInfo());
}

} // namespace
