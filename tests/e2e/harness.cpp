#include "e2e/harness.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace e2e {

namespace {

int exitCodeOf(int status) {
    return WIFEXITED(status) ? static_cast<signed char>(WEXITSTATUS(status)) : -1000;
}

} // namespace

processResult runServer(const std::vector<std::string> &args) { return runServer(args, runOptions()); }

processResult runServer(const std::vector<std::string> &args, const runOptions &options) {
    if (options.reapOrphans && prctl(PR_SET_CHILD_SUBREAPER, 1) != 0)
        throw std::runtime_error("prctl(PR_SET_CHILD_SUBREAPER) failed");
    int outPipe[2], errPipe[2];
    if (pipe(outPipe) != 0 || pipe(errPipe) != 0)
        throw std::runtime_error("pipe failed");
    pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        dup2(outPipe[1], 1);
        dup2(errPipe[1], 2);
        close(outPipe[0]);
        close(errPipe[0]);
        close(outPipe[1]);
        close(errPipe[1]);
        if (!options.workingDirectory.empty() && chdir(options.workingDirectory.c_str()) != 0)
            _exit(126);
        std::vector<char *> argv;
        std::string bin = QV_SERV_BIN;
        argv.push_back(bin.data());
        std::vector<std::string> copy = args;
        for (auto &a : copy)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(bin.c_str(), argv.data());
        _exit(127);
    }
    close(outPipe[1]);
    close(errPipe[1]);
    processResult r;
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    int open = 2;
    while (open > 0) {
        if (poll(fds, 2, -1) < 0)
            continue;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char buf[4096];
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n <= 0) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            } else {
                (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
            }
        }
    }
    int status = 0;
    waitpid(pid, &status, 0);
    r.exitCode = exitCodeOf(status);
    if (options.reapOrphans) {
        // Everything the server left behind is our child now; wait until none is left.
        while (true) {
            pid_t orphan = waitpid(-1, &status, 0);
            if (orphan < 0) {
                if (errno == EINTR)
                    continue;
                break; // ECHILD: none left
            }
            r.orphans.push_back({static_cast<int>(orphan), exitCodeOf(status)});
        }
    }
    return r;
}

tempDir::tempDir() {
    char tmpl[] = "/tmp/qv_e2e_XXXXXX";
    if (!mkdtemp(tmpl))
        throw std::runtime_error("mkdtemp failed");
    m_path = tmpl;
}

tempDir::~tempDir() {
    if (!m_path.empty())
        std::system(("rm -rf '" + m_path + "'").c_str());
}

std::string tempDir::writeFile(const std::string &name, const std::string &contents) const {
    const std::string full = m_path + "/" + name;
    std::ofstream out(full, std::ios::binary);
    out << contents;
    if (!out)
        throw std::runtime_error("could not write " + full);
    return full;
}

} // namespace e2e
