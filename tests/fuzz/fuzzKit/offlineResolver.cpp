// Keeps every fuzz run off the network: host-name look-ups made by the code under test answer only numeric
// addresses, so a list line or header naming a host never sends a query to a real resolver.
#include <dlfcn.h>
#include <netdb.h>
#include <sys/socket.h>

extern "C" int getaddrinfo(const char *node, const char *service, const struct addrinfo *hints,
                           struct addrinfo **res) {
    using real_t = int (*)(const char *, const char *, const struct addrinfo *, struct addrinfo **);
    static const real_t real = reinterpret_cast<real_t>(::dlsym(RTLD_NEXT, "getaddrinfo"));
    struct addrinfo numeric = {};
    if (hints)
        numeric = *hints;
    numeric.ai_flags |= AI_NUMERICHOST;
    return real(node, service, &numeric, res);
}

extern "C" int getnameinfo(const struct sockaddr *address, socklen_t length, char *host, socklen_t hostLength,
                           char *service, socklen_t serviceLength, int flags) {
    using real_t = int (*)(const struct sockaddr *, socklen_t, char *, socklen_t, char *, socklen_t, int);
    static const real_t real = reinterpret_cast<real_t>(::dlsym(RTLD_NEXT, "getnameinfo"));
    return real(address, length, host, hostLength, service, serviceLength, flags | NI_NUMERICHOST);
}
