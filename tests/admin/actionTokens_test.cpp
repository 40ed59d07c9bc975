// The run's action tokens: 128 random bits each, one per credential key and stable through the run, and a
// comparison that takes only the whole token of the right key.
#include "admin/actionTokens.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

namespace {

TEST(ActionTokens, OneRandomTokenPerCredentialKeyForTheWholeRun) {
    std::set<std::string> seen;
    for (unsigned long key : {0ul, 1ul, 2ul, 4294967295ul}) {
        const std::string token = actionTokens::tokenOf(key).toStdString();
        EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{32}"))) << token;
        EXPECT_EQ(actionTokens::tokenOf(key).toStdString(), token);
        seen.insert(token);
    }
    EXPECT_EQ(seen.size(), 4u);
}

TEST(ActionTokens, OnlyTheWholeTokenOfItsOwnKeyMatches) {
    const std::string global = actionTokens::tokenOf(0).toStdString();
    const std::string own = actionTokens::tokenOf(7).toStdString();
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
        EXPECT_EQ(actionTokens::matches(c.key, uniString::utf8(c.presented)), c.matches)
            << c.key << " " << c.presented;
}

} // namespace
