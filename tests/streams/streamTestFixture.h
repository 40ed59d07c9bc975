// Base fixture of the stream registry tests: each test starts and ends with no streams, an empty
// configuration and the run state at 0, so no stream or setting leaks into the next test.
#pragma once

#include "config/config.h"
#include "service/runState.h"
#include "streamDataTestAccess.h"

#include <gtest/gtest.h>

#include <string>

class streamTestFixture : public ::testing::Test {
protected:
    void SetUp() override { clean(); }
    void TearDown() override { clean(); }
    static void clean() {
        streamDataTestAccess::reset();
        globalConfig().clearAll();
        setRunState(0);
    }
    static void setOption(const std::string &key, const std::string &value) {
        globalConfig().setOption<uniString::utf8>(uniString::utf8(key), uniString::utf8(value));
    }
};
