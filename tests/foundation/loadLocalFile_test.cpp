// Whole-file reads: the bytes as they are, nothing for missing, empty or directory paths.
#include "foundation/loadLocalFile.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

using uniString::utf8;

class LoadLocalFile : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "qv_llf_XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir = pattern + "/";
    }
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
    std::string write(const std::string &name, const std::string &bytes) {
        std::ofstream(dir + name, std::ios::binary) << bytes;
        return dir + name;
    }
    std::string dir;
};

TEST_F(LoadLocalFile, ReadsRawBytesWhole) {
    const std::string bytes("a\0b\r\n\xff", 6);
    EXPECT_EQ(loadLocalFile(utf8(write("f.bin", bytes))).toStdString(), bytes);
}

TEST_F(LoadLocalFile, NothingForMissingEmptyOrDirectory) {
    EXPECT_TRUE(loadLocalFile(utf8(dir + "none")).empty());
    EXPECT_TRUE(loadLocalFile(utf8(write("empty", ""))).empty());
    std::filesystem::create_directory(dir + "sub");
    std::ofstream(dir + "sub/inner") << std::string(8192, 'x'); // gives the folder a non-zero size
    EXPECT_TRUE(loadLocalFile(utf8(dir + "sub")).empty());
    EXPECT_TRUE(loadLocalFile(utf8()).empty());
}

} // namespace
