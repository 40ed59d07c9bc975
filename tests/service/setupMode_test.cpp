/*
 * Checks the setup page address, the life of the setup token from creation to clearing, and the
 * browser launch when PATH leads nowhere.
 */
#include "service/setupMode.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <set>
#include <string>

TEST(SetupMode, PageAddressNamesThePortAndTheToken) {
    EXPECT_EQ(setupPageAddress(false, 8000, "00ff"), "127.0.0.1:8000/setup?token=00ff");
    EXPECT_EQ(setupPageAddress(true, 9123, "abc"), "127.0.0.1:9123/builder?token=abc");
}

TEST(SetupMode, TokensAreFreshHexAndReadable) {
    std::set<std::string> seen;
    for (int i = 0; i < 16; ++i) {
        const std::string token = makeSetupToken().toStdString();
        EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{32}"))) << token;
        // Making a token also stores it as the current one, replacing the token of the previous
        // turn.
        EXPECT_EQ(setupToken().toStdString(), token);
        seen.insert(token);
    }
    EXPECT_EQ(seen.size(), 16u);
    clearSetupToken();
    EXPECT_TRUE(setupToken().empty());
}

TEST(SetupMode, NoBrowserWithoutXdgOpen) {
    const char *old = std::getenv("PATH");
    // Copied before PATH changes, because setenv may invalidate the pointer that getenv returned.
    const std::string saved = old ? old : "";
    ::setenv("PATH", "/nonexistent-qv-path", 1);
    EXPECT_FALSE(openBrowser("http://127.0.0.1:1/setup?token=x"));
    ::setenv("PATH", saved.c_str(), 1);
}
