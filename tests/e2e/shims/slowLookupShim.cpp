// A resolver that is slow for a few names, loaded into qv_serv with LD_PRELOAD by the lookup tests:
// getaddrinfo of "slow.test" or a name under it and getnameinfo of 127.0.0.2 wait QV_SLOW_LOOKUP_MS (default
// 7000) and then answer 127.0.0.1 and "slowpeer.test"; every other call goes to the real resolver at once.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

void stall() {
    const char *text = std::getenv("QV_SLOW_LOOKUP_MS");
    const long ms = text ? std::atol(text) : 7000;
    timespec t{ms / 1000, (ms % 1000) * 1000000L};
    while (::nanosleep(&t, &t) != 0) {
    }
}

// "slow.test" or "<anything>.slow.test": names the resolver keeps no answer for yet, one per lookup a test
// wants.
bool isSlowName(const char *node) {
    static const char suffix[] = ".slow.test";
    const std::size_t n = std::strlen(node), k = sizeof suffix - 1;
    return std::strcmp(node, suffix + 1) == 0 || (n > k && std::strcmp(node + n - k, suffix) == 0);
}

} // namespace

extern "C" int getaddrinfo(const char *node, const char *service, const struct addrinfo *hints,
                           struct addrinfo **res) {
    using real_t = int (*)(const char *, const char *, const struct addrinfo *, struct addrinfo **);
    static const real_t real = reinterpret_cast<real_t>(::dlsym(RTLD_NEXT, "getaddrinfo"));
    if (node && isSlowName(node)) {
        stall();
        return real("127.0.0.1", service, hints, res);
    }
    return real(node, service, hints, res);
}

extern "C" int getnameinfo(const struct sockaddr *sa, socklen_t salen, char *host, socklen_t hostlen,
                           char *serv, socklen_t servlen, int flags) {
    using real_t = int (*)(const struct sockaddr *, socklen_t, char *, socklen_t, char *, socklen_t, int);
    static const real_t real = reinterpret_cast<real_t>(::dlsym(RTLD_NEXT, "getnameinfo"));
    if (sa && sa->sa_family == AF_INET && host && hostlen > 0 &&
        reinterpret_cast<const sockaddr_in *>(sa)->sin_addr.s_addr == htonl(0x7f000002)) {
        stall();
        std::strncpy(host, "slowpeer.test", hostlen - 1);
        host[hostlen - 1] = '\0';
        if (serv && servlen > 0)
            serv[0] = '\0';
        return 0;
    }
    return real(sa, salen, host, hostlen, serv, servlen, flags);
}
