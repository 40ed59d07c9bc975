// Setup token, page address and browser launch for the setup and builder modes. The browser runs in a
// grandchild of its own session, so it never becomes our zombie and never holds our terminal.
#include "service/setupMode.h"

#include "foundation/ktqMutex.h"
#include "foundation/randomToken.h"
#include "foundation/stringUtil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <vector>

using uniString::utf8;

namespace {

// Guards tokenValue(), so each access to the string takes this lock first. Both are function-local
// statics, built on first use, which lets them be called whatever order the files' static objects
// are initialised in.
KTQ_namespace::mutex &tokenLock() {
    static KTQ_namespace::mutex m;
    return m;
}
utf8 &tokenValue() {
    static utf8 v;
    return v;
}

// The first executable "xdg-open" along PATH, else empty.
std::string findOnPath(const std::string &program) {
    const char *path = std::getenv("PATH");
    if (!path)
        return {};
    std::string dirs(path);
    std::size_t start = 0;
    // With PATH "/usr/bin:/bin" (13 characters) the second pass finds no colon, takes end = 13 and
    // leaves start at 14, which ends the loop. Empty entries, which a shell would read as the
    // current directory, are skipped.
    while (start <= dirs.size()) {
        std::size_t end = dirs.find(':', start);
        if (end == std::string::npos)
            end = dirs.size();
        const std::string dir = dirs.substr(start, end - start);
        if (!dir.empty()) {
            const std::string candidate = dir + "/" + program;
            struct stat st {};
            // The regular-file test is needed because a directory can pass X_OK too; stat follows
            // symbolic links, so a link to an executable counts.
            if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                ::access(candidate.c_str(), X_OK) == 0)
                return candidate;
        }
        start = end + 1;
    }
    return {};
}

} // namespace

utf8 makeSetupToken() {
    utf8 token;
    try {
        token = randomHexToken(16);
    } catch (const std::exception &) {
        throw std::runtime_error("[MAIN] Could not make a setup token: no random data available");
    }
    // The random data is drawn before the lock is taken, so a failure leaves the previous token in
    // place and readers never wait for it.
    KTQ_namespace::mutexLocker guard(tokenLock());
    tokenValue() = token;
    return token;
}

// Returns a copy that is made while the guard is still held, so a later clearSetupToken cannot
// change what the caller has.
utf8 setupToken() {
    KTQ_namespace::mutexLocker guard(tokenLock());
    return tokenValue();
}

void clearSetupToken() {
    KTQ_namespace::mutexLocker guard(tokenLock());
    tokenValue().clear();
}

namespace {
std::atomic<int> ownPort{0};
} // namespace

void noteSetupPort(int port) { ownPort.store(port); }

int setupPort() { return ownPort.load(); }

utf8 setupPageAddress(bool builder, int port, const utf8 &token) {
    return "127.0.0.1:" + utf8(stringUtil::tos(port)) + (builder ? "/builder" : "/setup") + "?token=" + token;
}

bool openBrowser(const std::string &url) {
    const std::string program = findOnPath("xdg-open");
    if (program.empty())
        return false;
    // Everything the children need is built before fork: after it only async-signal-safe calls are made.
    std::string arg0 = "xdg-open", arg1 = url;
    char *const argv[] = {arg0.data(), arg1.data(), nullptr};
    const pid_t child = ::fork();
    if (child < 0)
        return false;
    if (child == 0) {
        ::setsid();
        // Forking after setsid means the grandchild is not the session leader and so cannot
        // acquire a controlling terminal. The middle process exits at once, which keeps the
        // waitpid below short.
        const pid_t grandchild = ::fork();
        if (grandchild != 0)
            ::_exit(grandchild < 0 ? 1 : 0);
        const int devNull = ::open("/dev/null", O_RDWR);
        if (devNull >= 0) {
            ::dup2(devNull, 0);
            ::dup2(devNull, 1);
            ::dup2(devNull, 2);
            // If descriptors 0 to 2 were closed on entry, open may have returned one of them, and
            // closing it would undo the redirection.
            if (devNull > 2)
                ::close(devNull);
        }
        ::execv(program.c_str(), argv);
        ::_exit(127);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // Success means the second fork worked. A failed execv is not seen here, as its 127 goes to
    // the process that inherits the grandchild.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}
