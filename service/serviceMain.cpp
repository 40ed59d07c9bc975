// Command dispatch, attached and daemon runs. The service signal set is blocked before any thread exists,
// and the daemon forks while the main thread is the only one, after flushing the standard streams.
#include "service/serviceMain.h"

#include "config/serviceFlags.h"
#include "foundation/serverIdentity.h"
#include "foundation/stringUtil.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>

namespace {

std::string folderOf(const std::string &path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos)
        return std::string();
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

std::string currentDirectory() {
    std::string buffer(PATH_MAX + 1, '\0');
    if (!::getcwd(buffer.data(), buffer.size()))
        return std::string();
    buffer.resize(std::char_traits<char>::length(buffer.c_str()));
    return buffer;
}

// Steps shared by the attached run and the daemon child once the signals are blocked.
int runWithSignalThread(const serviceArgList &args, serviceEntry service) {
    try {
        startSignalThread();
    } catch (const std::exception &ex) {
        std::fprintf(stderr, "<***> %s\n", ex.what());
        return -1;
    }
    const int result = service(args);
    stopSignalThread();
    return result;
}

// The daemon child's end of the pipe its parent waits on; -1 once reported, and in an attached run.
int readyFd = -1; // main thread only

// The parent's wait: one byte when the child listens, end of file when it ends first. The status to exit
// with then.
int daemonParentResult(int readFd, pid_t child) {
    char byte = 0;
    ssize_t n;
    do
        n = ::read(readFd, &byte, 1);
    while (n < 0 && errno == EINTR);
    ::close(readFd);
    if (n == 1) {
        std::printf("qv_diri2 going daemon with PID [%ld]\n", static_cast<long>(child));
        std::fflush(stdout);
        return 0;
    }
    int status = 0;
    pid_t r;
    do
        r = ::waitpid(child, &status, 0);
    while (r < 0 && errno == EINTR);
    if (r == child && WIFEXITED(status) && WEXITSTATUS(status) != 0)
        return WEXITSTATUS(status);
    return 255;
}

} // namespace

void reportServiceReady() {
    if (readyFd < 0)
        return;
    const char byte = 'R';
    ssize_t n;
    do
        n = ::write(readyFd, &byte, 1);
    while (n < 0 && errno == EINTR);
    ::close(readyFd);
    readyFd = -1;
}

const uniString::utf8 &versionNumberText() {
    using namespace serverIdentity;
    static const uniString::utf8 text = stringUtil::tos(versionMajor) + "." + stringUtil::tos(versionMinor) +
                                        "." + stringUtil::tos(versionRevision) + "." +
                                        stringUtil::tos(versionBuild) + versionBuildSuffix;
    return text;
}

std::string versionLine() {
    using namespace serverIdentity;
    return std::string(productName) + "/" + platformWord + " v" + versionNumberText().toStdString() + " (" +
           buildDate + ")";
}

int cmdInstall() {
    std::cerr << "install is not supported on this platform" << std::endl;
    return -1;
}

int cmdUninstall() {
    std::cerr << "uninstall is not supported on this platform" << std::endl;
    return -1;
}

std::string executableDirectory(const serviceArgList &programPath) {
    std::string buffer(4096, '\0');
    const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n > 0 && static_cast<size_t>(n) < buffer.size()) {
        buffer.resize(static_cast<size_t>(n));
        const std::string folder = folderOf(buffer);
        if (!folder.empty())
            return folder;
    }
    if (!programPath.empty()) {
        std::string path = programPath.front().toStdString();
        if (!path.empty() && path.front() != '/') {
            const std::string cwd = currentDirectory();
            if (!cwd.empty() && path.find('/') != std::string::npos)
                path = cwd + "/" + path;
        }
        const std::string folder = folderOf(path);
        if (!folder.empty())
            return folder;
    }
    return "/";
}

serviceArgList absoluteConfigArguments(const serviceArgList &args, const std::string &cwd) {
    serviceArgList out = args;
    if (out.empty() || cwd.empty())
        return out;
    uniString::utf8 &word = out.front();
    if (word.empty() || word.front() == '/' || word == "setup" || word == "builder")
        return out;
    word = uniString::utf8(cwd) + (cwd.back() == '/' ? "" : "/") + word;
    return out;
}

int run_run(const serviceArgList &args, serviceEntry service) {
    if (blockServiceSignals() != 0) {
        std::cerr << "pthread_sigmask failed in run_run()" << std::endl;
        std::_Exit(-1);
    }
    return runWithSignalThread(args, service);
}

int runDaemon(const serviceArgList &args, const serviceArgList &programPath, serviceEntry service) {
    daemonMode = true;
    try {
        stopEvent.reset();
    } catch (...) {
    }
    // The child leaves this directory, so the file named here must not depend on it.
    const serviceArgList childArgs = absoluteConfigArguments(args, currentDirectory());

    // The child tells its parent when it listens; close-on-exec, so nothing it starts keeps the pipe open.
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0)
        return -1;
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(ready[0]);
        ::close(ready[1]);
        return -1;
    }
    if (pid > 0) {
        ::close(ready[1]);
        std::_Exit(daemonParentResult(ready[0], pid));
    }
    ::close(ready[0]);
    readyFd = ready[1];

    ::setsid();
    const std::string folder = programPath.empty() ? std::string("/") : executableDirectory(programPath);
    if (::chdir(folder.c_str()) != 0) {
        // The daemon then keeps the directory it was started in.
    }
    // The inherited umask stays: files are created with explicit modes.
    blockServiceSignals();
    return runWithSignalThread(childArgs, service);
}

int commandDispatch(const serviceArgList &args, const serviceArgList &programPath, serviceEntry service) {
    if (args.empty())
        return run_run(args, service);
    const uniString::utf8 word = stringUtil::toLower(args.front());
    const serviceArgList rest(args.begin() + 1, args.end());
    if (word == "--version") {
        std::cout << versionLine() << std::endl;
        return 0;
    }
    if (word == "install")
        return cmdInstall();
    if (word == "uninstall")
        return cmdUninstall();
    if (word == "daemon")
        return runDaemon(rest, programPath, service);
    if (word == "run")
        return run_run(rest, service);
    return run_run(args, service);
}
