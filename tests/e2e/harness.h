// Shared helpers for end-to-end tests: run the built qv_serv and collect what it prints, the exit status and
// (on request) the exit statuses of the processes it leaves behind, such as a daemon child.
#pragma once

#include <string>
#include <vector>

namespace e2e {

struct runOptions {
    // Working directory of the server process; empty: the test's own.
    std::string workingDirectory;
    // Adopt every process the server leaves behind (this process becomes their reaper) and wait for each.
    bool reapOrphans = false;
};

struct orphanResult {
    int pid = 0;
    int exitCode = -1000; // -1000: ended by a signal
};

struct processResult {
    int exitCode = -1;
    std::string out;
    std::string err;
    std::vector<orphanResult> orphans; // with reapOrphans, in the order they ended
};

// Runs qv_serv with the given arguments to completion. Output is read until every holder of the server's
// stdout and stderr has closed them, so a daemon child that keeps them is waited for too.
processResult runServer(const std::vector<std::string> &args);
processResult runServer(const std::vector<std::string> &args, const runOptions &options);

// A fresh private directory (mkdtemp) removed with everything in it when the object goes.
class tempDir {
public:
    tempDir();
    ~tempDir();
    tempDir(const tempDir &) = delete;
    tempDir &operator=(const tempDir &) = delete;
    const std::string &path() const { return m_path; }
    // Writes a file below the directory and returns its full path.
    std::string writeFile(const std::string &name, const std::string &contents) const;

private:
    std::string m_path;
};

} // namespace e2e
