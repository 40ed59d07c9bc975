// Test-only helpers for the tests of whole-file rewrites: a process ID that no running process has (the
// owner of what a killed rewrite left) and the mode the tests' own files are created with.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace testKit {

// The ID of a child that has ended and been reaped.
inline pid_t endedProcess() {
    const pid_t pid = ::fork();
    if (pid == 0)
        ::_exit(0);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return pid;
}

// 0666 less the umask: the mode of a file a test writes with a stream, which a rewrite keeps.
inline unsigned writtenFileMode() {
    const mode_t mask = ::umask(022);
    ::umask(mask);
    return 0666u & ~static_cast<unsigned>(mask);
}

} // namespace testKit
