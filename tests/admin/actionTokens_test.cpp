// The run's action tokens: 128 random bits each, one per credential key and stable while its password stays,
// a new one when the password changes, and a comparison that takes only the whole token of the right key.
#include "admin/actionTokens.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

namespace {

TEST(ActionTokens, OneRandomTokenPerCredentialKeyForTheWholeRun) {
    std::set<std::string> seen;
    for (unsigned long key : {0ul, 1ul, 2ul, 4294967295ul}) {
        const std::string token = actionTokens::tokenOf(key, "pw").toStdString();
        EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{32}"))) << token;
        EXPECT_EQ(actionTokens::tokenOf(key, "pw").toStdString(), token);
        seen.insert(token);
    }
    EXPECT_EQ(seen.size(), 4u);
}

TEST(ActionTokens, OnlyTheWholeTokenOfItsOwnKeyMatches) {
    const std::string global = actionTokens::tokenOf(0, "global-pw").toStdString();
    const std::string own = actionTokens::tokenOf(7, "own-pw").toStdString();
    struct Case {
        unsigned long key;
        std::string presented;
        bool matches;
    };
    const Case cases[] = {
        {0, global, true},        {7, own, true},
        {0, own, false},          {7, global, false},
        {0, "", false},           {0, global.substr(0, 31), false},
        {0, global + "0", false}, {0, std::string(32, '0'), false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(
            actionTokens::matches(c.key, c.key == 0 ? "global-pw" : "own-pw", uniString::utf8(c.presented)),
            c.matches)
            << c.key << " " << c.presented;
}

TEST(ActionTokens, ANewPasswordGetsANewTokenAndTheOldOneStopsMatching) {
    const std::string first = actionTokens::tokenOf(9, "before").toStdString();
    EXPECT_EQ(actionTokens::tokenOf(9, "before").toStdString(), first);
    const std::string second = actionTokens::tokenOf(9, "after").toStdString();
    EXPECT_NE(second, first);
    EXPECT_FALSE(actionTokens::matches(9, "after", uniString::utf8(first)));
    EXPECT_TRUE(actionTokens::matches(9, "after", uniString::utf8(second)));
    // Back to the first password: still not the token its old holder knew.
    EXPECT_FALSE(actionTokens::matches(9, "before", uniString::utf8(first)));
}

} // namespace
