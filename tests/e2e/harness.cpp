#include "e2e/harness.h"

#include "testKit/freePort.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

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

namespace {

std::string readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// A socket bound to 127.0.0.1 on a port the kernel chose; the port is returned through `port`.
int bindAnyPort(int &port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw std::runtime_error("socket failed");
    sockaddr_in a = loopback(0);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
        ::close(fd);
        throw std::runtime_error("bind failed");
    }
    port = ntohs(a.sin_port);
    return fd;
}

// Polls a condition until it holds or the watchdog runs out; the pause only spares the processor.
template <typename F> bool pollUntil(F condition, int watchdogSeconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(watchdogSeconds);
    while (true) {
        if (condition())
            return true;
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::size_t occurrences(const std::string &text, const std::string &what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        ++n;
    return n;
}

} // namespace

std::string readTextFile(const std::string &path) { return readFile(path); }

int freePort() { return testKit::freePort(); }

int connectLoopback(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in a = loopback(port);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int connectLoopbackFrom(const std::string &fromAddress, int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in from{};
    from.sin_family = AF_INET;
    sockaddr_in to = loopback(port);
    if (::inet_pton(AF_INET, fromAddress.c_str(), &from.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<sockaddr *>(&from), sizeof from) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

heldPort::heldPort() {
    m_fd = bindAnyPort(m_port);
    if (::listen(m_fd, 4) != 0) {
        ::close(m_fd);
        throw std::runtime_error("listen failed");
    }
}

heldPort::~heldPort() {
    if (m_fd >= 0)
        ::close(m_fd);
}

serverProcess::serverProcess() : m_basePort(freePort()), m_legacyPort(freePort()) {}

serverProcess::~serverProcess() {
    if (running()) {
        ::kill(m_pid, SIGKILL);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
    }
}

std::string serverProcess::logPath() const { return m_dir.path() + "/qv_serv.log"; }

std::string serverProcess::standardConfig(const std::string &extra) const {
    std::string text;
    text += "portbase=" + std::to_string(m_basePort) + "\n";
    text += "portlegacy=" + std::to_string(m_legacyPort) + "\n";
    text += "srcip=127.0.0.1\n";
    text += "dstip=127.0.0.1\n";
    text += "password=source-test-secret\n";
    text += "adminpassword=admin-test-secret\n";
    text += "logfile=" + logPath() + "\n";
    text += "w3clog=" + m_dir.path() + "/qv_w3c.log\n";
    text += "banfile=" + m_dir.path() + "/qv_serv.ban\n";
    text += "ripfile=" + m_dir.path() + "/qv_serv.rip\n";
    text += "cpucount=1\n";
    text += extra;
    return text;
}

void serverProcess::start(const std::string &configText) {
    const std::string conf = m_dir.writeFile("test.conf", configText);
    startWithArgs({conf});
}

void serverProcess::startWithArgs(const std::vector<std::string> &args) {
    // One that ended may be started again, on the same directory and ports (a restart).
    if (m_pid > 0 && !m_exited)
        throw std::runtime_error("server already started");
    const std::string outPath = m_dir.path() + "/stdout.txt";
    const std::string errPath = m_dir.path() + "/stderr.txt";
    std::string bin = QV_SERV_BIN;
    std::vector<std::string> copy = args;
    std::vector<char *> argv;
    argv.push_back(bin.data());
    for (auto &a : copy)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    // An empty PATH, plus the sanitizer settings of a sanitized build, so its reports land where the run
    // wants.
    std::vector<std::string> envStrings{"PATH="};
    for (const char *name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"})
        if (const char *value = std::getenv(name))
            envStrings.push_back(std::string(name) + "=" + value);
    envStrings.insert(envStrings.end(), m_environment.begin(), m_environment.end());
    std::vector<char *> envp;
    for (auto &e : envStrings)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    const pid_t pid = ::fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        const int in = ::open("/dev/null", O_RDONLY);
        const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (in < 0 || out < 0 || err < 0 || ::chdir(m_dir.path().c_str()) != 0)
            _exit(126);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(err, 2);
        ::execve(bin.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    m_pid = pid;
    m_exited = false;
}

bool serverProcess::waitForLog(const std::string &text, int watchdogSeconds) const {
    return waitForLogCount(text, 1, watchdogSeconds);
}

bool serverProcess::waitForLogCount(const std::string &text, std::size_t count, int watchdogSeconds) const {
    bool found = false;
    pollUntil(
        [&] {
            found = occurrences(log(), text) >= count;
            if (found || !ended())
                return found;
            // It ended: whatever it wrote is in the file now.
            found = occurrences(log(), text) >= count;
            return true;
        },
        watchdogSeconds);
    return found;
}

bool serverProcess::ended() const {
    if (m_pid <= 0 || m_exited)
        return true;
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(m_pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == m_pid;
}

std::string serverProcess::log() const { return readFile(logPath()); }
std::string serverProcess::out() const { return readFile(m_dir.path() + "/stdout.txt"); }
std::string serverProcess::err() const { return readFile(m_dir.path() + "/stderr.txt"); }

void serverProcess::signal(int signalNumber) const {
    if (running())
        ::kill(m_pid, signalNumber);
}

int serverProcess::waitForExit(int watchdogSeconds) {
    if (m_pid <= 0)
        throw std::runtime_error("server not started");
    if (m_exited)
        return m_exitCode;
    int status = 0;
    const bool ended = pollUntil(
        [&] {
            const pid_t r = ::waitpid(m_pid, &status, WNOHANG);
            return r == m_pid || (r < 0 && errno != EINTR);
        },
        watchdogSeconds);
    if (!ended) {
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, &status, 0);
        m_exited = true;
        m_exitCode = -2000;
        return m_exitCode;
    }
    m_exited = true;
    m_exitCode = exitCodeOf(status);
    return m_exitCode;
}

int serverProcess::stop(int signalNumber) {
    signal(signalNumber);
    return waitForExit();
}

std::vector<std::string> logTexts(const std::string &log) {
    std::vector<std::string> texts;
    std::istringstream in(log);
    std::string line;
    while (std::getline(in, line)) {
        // "<date time>\t<TYPE>\t<text>": the text is everything after the second tab.
        const std::size_t first = line.find('\t');
        const std::size_t second = first == std::string::npos ? first : line.find('\t', first + 1);
        texts.push_back(second == std::string::npos ? line : line.substr(second + 1));
    }
    return texts;
}

std::vector<std::string> logLinesWithText(const std::string &log, const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(log);
    std::string line;
    while (std::getline(in, line)) {
        const std::size_t first = line.find('\t');
        if (first == std::string::npos)
            continue;
        const std::size_t second = line.find('\t', first + 1);
        if (second == std::string::npos || line.substr(second + 1) != text)
            continue;
        lines.push_back(line.substr(first + 1));
    }
    return lines;
}

bool sendAll(int fd, const char *data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool sendAll(int fd, const std::string &bytes) { return sendAll(fd, bytes.data(), bytes.size()); }

std::string readUpTo(int fd, std::size_t count, int watchdogMs) {
    std::string got;
    char buf[16384];
    while (got.size() < count) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, watchdogMs) <= 0)
            break;
        const ssize_t n = recv(fd, buf, std::min(sizeof buf, count - got.size()), 0);
        if (n <= 0)
            break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
}

std::vector<std::string> readHeadLines(int fd) {
    std::vector<std::string> lines;
    std::string line;
    for (;;) {
        const std::string c = readUpTo(fd, 1);
        if (c.empty())
            return lines;
        line += c;
        if (line.size() >= 2 && line.compare(line.size() - 2, 2, "\r\n") == 0) {
            line.resize(line.size() - 2);
            if (line.empty())
                return lines;
            lines.push_back(line);
            line.clear();
        }
    }
}

std::string httpReply::header(const std::string &name) const {
    const std::string key = "\r\n" + name + ":";
    const std::size_t at = head.find(key);
    if (at == std::string::npos)
        return "";
    const std::size_t from = at + key.size();
    return head.substr(from, head.find("\r\n", from) - from);
}

const std::string globalAdminAuth = "Authorization: Basic YWRtaW46YWRtaW4tdGVzdC1zZWNyZXQ=\r\n";

bool waitUntil(const std::function<bool()> &done, int watchdogSeconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(watchdogSeconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

bool visitAsListener(int port) {
    std::vector<std::string> head;
    const int fd = connectV1Listener(port, "", head);
    if (fd < 0)
        return false;
    readUpTo(fd, 1024, 10000);
    ::close(fd);
    return true;
}

std::string statusOf(const std::string &reply) { return reply.substr(0, reply.find("\r\n")); }

std::string headOf(const std::string &reply) { return reply.substr(0, reply.find("\r\n\r\n") + 4); }

std::string bodyOf(const std::string &reply) {
    const std::size_t end = reply.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : reply.substr(end + 4);
}

std::size_t countOf(const std::string &text, const std::string &part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

std::string askWhole(int port, const std::string &target, const std::string &headers,
                     const std::string &host) {
    const int fd = connectLoopback(port);
    if (fd < 0)
        return "(no connection)";
    std::string reply;
    if (sendAll(fd, "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\n" + headers + "\r\n"))
        reply = readUpTo(fd, 1 << 20);
    close(fd);
    return reply;
}

bool readUntilTail(int fd, const std::string &tail, std::string &got, std::size_t limit, int watchdogMs) {
    char buf[16384];
    while (got.size() < limit) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, watchdogMs) <= 0)
            return false;
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            return false;
        got.append(buf, static_cast<std::size_t>(n));
        if (got.size() >= tail.size() && got.compare(got.size() - tail.size(), tail.size(), tail) == 0)
            return true;
    }
    return false;
}

httpReply httpGet(int port, const std::string &target, const std::string &headers) {
    httpReply r;
    const int fd = connectLoopback(port);
    if (fd < 0)
        return r;
    sendAll(fd, "GET " + target + " HTTP/1.1\r\nUser-Agent: ExamplePlayer/1.0\r\n" + headers + "\r\n");
    const std::string all = readUpTo(fd, 1 << 20);
    ::close(fd);
    const std::size_t end = all.find("\r\n\r\n");
    r.head = all.substr(0, end == std::string::npos ? all.size() : end + 4);
    r.body = end == std::string::npos ? "" : all.substr(end + 4);
    return r;
}

framedTestSource::framedTestSource(int port) : m_fd(connectLoopback(port)) {}

framedTestSource::~framedTestSource() {
    if (m_fd >= 0)
        close(m_fd);
}

bool framedTestSource::send(uint16_t type, const std::string &payload) {
    return m_fd >= 0 && sendAll(m_fd, testKit::framedMessage(type, payload));
}

std::string framedTestSource::readMessage() {
    std::string head = readUpTo(m_fd, 6);
    if (head.size() < 6)
        return head;
    const std::size_t length =
        (std::size_t(static_cast<unsigned char>(head[4])) << 8) | static_cast<unsigned char>(head[5]);
    return head + readUpTo(m_fd, length + 1);
}

std::string framedTestSource::request(uint16_t type, const std::string &payload) {
    if (!send(type, payload))
        return std::string();
    return readMessage();
}

std::string framedTestSource::logIn(const std::string &streamID, const std::string &user,
                                    const std::string &password, const std::string &key) {
    std::string replies = request(0x1009, "2.1");
    return replies + request(0x1001, testKit::framedLoginPayload(streamID, user, password, key));
}

bool framedTestSource::startStream(const std::string &streamID, const std::string &password,
                                   const std::string &mime) {
    return logIn(streamID, "dj", password) ==
               framedReply(0x1009, "ACK:plomek") + framedReply(0x1001, "ACK:2.1:Allow") &&
           request(0x1040, mime) == framedReply(0x1040, "ACK") &&
           request(0x1004, "") == framedReply(0x1004, "ACK:Data transfer mode");
}

bool framedTestSource::closedByServer() {
    pollfd p{m_fd, POLLIN, 0};
    if (poll(&p, 1, 60000) <= 0)
        return false;
    char byte;
    return recv(m_fd, &byte, 1, 0) == 0;
}

// ---- an ICY encoder ----

const std::string encoderIcyHead = "icy-reset:1\r\n"
                                   "icy-aim:\r\n"
                                   "icy-icq:\r\n"
                                   "icy-br:128\r\n"
                                   "icy-pub:1\r\n"
                                   "icy-genre:Test\r\n"
                                   "icy-irc:\r\n"
                                   "icy-name:Test Stream\r\n"
                                   "content-type:audio/mpeg\r\n"
                                   "\r\n";

const std::string icySourceAccepted = "OK2\r\nicy-caps:11\r\n\r\n";

int connectIcySource(int port, const std::string &password, const std::string &stationName,
                     const std::string &extraHeadLines) {
    std::string head = encoderIcyHead;
    if (!stationName.empty()) {
        const std::string nameLine = "icy-name:Test Stream\r\n";
        head.replace(head.find(nameLine), nameLine.size(), "icy-name:" + stationName + "\r\n");
    }
    head.insert(head.size() - 2, extraHeadLines);
    return connectIcySourceWithHead(port, password, head);
}

int connectIcySourceWithHead(int port, const std::string &password, const std::string &head) {
    const int fd = connectLoopback(port);
    if (fd < 0)
        return -1;
    if (!sendAll(fd, password + "\r\n") || readUpTo(fd, icySourceAccepted.size()) != icySourceAccepted ||
        !sendAll(fd, head)) {
        close(fd);
        return -1;
    }
    return fd;
}

int connectV1Listener(int port, const std::string &extraHeaders, std::vector<std::string> &head) {
    return connectV1Listener(port, extraHeaders, head, "127.0.0.1");
}

int connectV1Listener(int port, const std::string &extraHeaders, std::vector<std::string> &head,
                      const std::string &fromAddress) {
    return connectV1ListenerAt(port, "/", extraHeaders, head, fromAddress);
}

int connectV1ListenerAt(int port, const std::string &path, const std::string &extraHeaders,
                        std::vector<std::string> &head, const std::string &fromAddress) {
    const std::string request =
        "GET " + path + " HTTP/1.0\r\nUser-Agent: ExamplePlayer/1.0\r\n" + extraHeaders + "\r\n";
    for (int attempt = 0; attempt < 600; ++attempt) {
        const int fd = connectLoopbackFrom(fromAddress, port);
        if (fd < 0)
            return -1;
        head.clear();
        if (sendAll(fd, request)) {
            head = readHeadLines(fd);
            if (!head.empty() && head[0] == "ICY 200 OK")
                return fd;
        }
        close(fd);
        if (!head.empty() && head[0].rfind("ICY 401", 0) != 0)
            return -1; // refused for another reason: asking again will not help
        usleep(50 * 1000);
    }
    return -1;
}

// ---- what a server listens on ----

std::vector<int> listeningPortsOf(pid_t pid) {
    const std::string proc = "/proc/" + std::to_string(pid);
    std::set<std::string> inodes;
    if (DIR *d = opendir((proc + "/fd").c_str())) {
        while (dirent *e = readdir(d)) {
            char target[256] = {};
            const std::string link = proc + "/fd/" + e->d_name;
            const ssize_t n = readlink(link.c_str(), target, sizeof(target) - 1);
            const std::string t(target, n > 0 ? static_cast<std::size_t>(n) : 0);
            if (t.rfind("socket:[", 0) == 0)
                inodes.insert(t.substr(8, t.size() - 9));
        }
        closedir(d);
    }
    std::set<int> ports;
    for (const char *table : {"/net/tcp", "/net/tcp6"}) {
        std::istringstream in(readFile(proc + table));
        std::string line;
        std::getline(in, line); // column names
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >>
                inode;
            if (state != "0A" || !inodes.count(inode)) // 0A: listening
                continue;
            ports.insert(static_cast<int>(std::stoul(local.substr(local.find(':') + 1), nullptr, 16)));
        }
    }
    return std::vector<int>(ports.begin(), ports.end());
}

std::vector<int> loggedListeningPorts(const std::string &log) {
    std::set<int> ports;
    for (const std::string &text : logTexts(log)) {
        if (text.rfind("[MICROSERVER] Listening for ", 0) != 0)
            continue;
        const std::size_t at = text.rfind(" on port ");
        if (at != std::string::npos)
            ports.insert(std::atoi(text.c_str() + at + 9));
    }
    return std::vector<int>(ports.begin(), ports.end());
}

} // namespace e2e
