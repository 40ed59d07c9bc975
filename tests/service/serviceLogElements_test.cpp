/*
 * Exercises the file log element on real files in a temporary directory. A plain path is opened
 * and written, a symbolic link is refused in favour of the fallback path, and a directory given
 * for both paths makes the factory throw. The log file made in the first part is the link's target
 * in the second, so the parts depend on their order.
 */
#include "service/serviceLogElements.h"

#include "testKit/tempDir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

namespace {

// A path that cannot be opened also gives an empty string, so a missing log shows up as a failed
// comparison.
std::string slurp(const std::string &path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

} // namespace

TEST(ServiceLogElements, FileElementAppendsLinesAndFallsBackPastALink) {
    testKit::tempDir dir("qv_logel");
    const std::string file = dir.path() + "/log", fallback = dir.path() + "/fallback.log";
    {
        // Starts as the opposite of the expected value, so the check passes only if the factory
        // writes the flag.
        bool usedFallback = true;
        std::unique_ptr<KTQ_logger::logger_element> e(
            newFileLogElement("qv_diri2", file, fallback, usedFallback, 5, false, logRotationIntervalMs));
        EXPECT_FALSE(usedFallback);
        KTQ_logger::message m = KTQ_logger::message::makeWarning("careful");
        e->log(m);
        // Read while the element is still open, so the line must have reached the file by the time
        // log() returns.
        EXPECT_EQ(slurp(file), m.timestamp.toStdString() + "\tWARN\tcareful\n");
        struct stat st {};
        ASSERT_EQ(stat(file.c_str(), &st), 0);
        // 0077 & ~0640 is 0037: group write and execute and every right of others must be off.
        EXPECT_EQ(st.st_mode & 0077 & ~0640, 0u); // never more than 0640
    }
    const std::string link = dir.path() + "/link";
    ASSERT_EQ(symlink(file.c_str(), link.c_str()), 0);
    bool usedFallback = false;
    std::unique_ptr<KTQ_logger::logger_element> e(
        newFileLogElement("qv_diri2", link, fallback, usedFallback, 5, false, logRotationIntervalMs));
    EXPECT_TRUE(usedFallback);
    e->log(KTQ_logger::message::makeInfo("x"));
    EXPECT_NE(slurp(fallback).find("\tINFO\tx\n"), std::string::npos);

    try {
        bool unused = false;
        delete newFileLogElement("qv_diri2", dir.path(), dir.path(), unused, 5, false, logRotationIntervalMs);
        FAIL() << "a directory opened as a log file";
    } catch (const std::runtime_error &ex) {
        EXPECT_EQ(std::string(ex.what()), "Logger could not open the log file \"" + dir.path() +
                                              "\" for writing. Check the directory exists and another "
                                              "instance is not already running.");
    }
}
