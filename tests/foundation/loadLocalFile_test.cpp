// Whole-file reads: the bytes as they are, nothing for missing, empty or directory paths.
#include "foundation/loadLocalFile.h"

#include "testDir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

using uniString::utf8;

class LoadLocalFile : public ::testing::Test {
protected:
    std::string write(const std::string &name, const std::string &bytes) {
        tmp.write(name, bytes);
        return tmp.at(name);
    }
    testDir tmp;
    const std::string dir = tmp.path + "/";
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
