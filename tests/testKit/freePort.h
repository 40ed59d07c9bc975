// Test-only loopback port picker shared by every test binary: a port below the kernel's ephemeral range
// (32768 up, so no outgoing connection of a test beside this one takes the number before a server binds it),
// claimed across processes by a lock on a file of its own, held until this process ends. Test binaries that
// ctest runs side by side never pick the same port.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>

namespace testKit {

inline bool loopbackPortBindable(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// The claim's descriptor stays open (and locked) for the rest of the process; a process that dies lets go.
inline bool claimPort(const std::string &folder, int port) {
    const std::string path = folder + "/" + std::to_string(port);
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0)
        return false;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return false;
    }
    return true;
}

inline int freePort() {
    constexpr int first = 20000, last = 32767;
    static std::mutex lock;
    static int next = first + static_cast<int>(::getpid() % 1277) * 10;
    std::lock_guard<std::mutex> guard(lock);
    // One folder for every user's tests on the machine, open to all, as /tmp itself is.
    const std::string folder = (std::filesystem::temp_directory_path() / "qv-test-ports").string();
    ::mkdir(folder.c_str(), 01777);
    for (int tries = 0; tries <= last - first; ++tries) {
        const int port = next;
        next = next >= last ? first : next + 1;
        if (loopbackPortBindable(port) && claimPort(folder, port))
            return port;
    }
    throw std::runtime_error("no free loopback port");
}

} // namespace testKit
