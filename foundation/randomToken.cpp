// randomHexToken: getrandom until the bytes are there (a short read or EINTR is asked again).
#include "foundation/randomToken.h"

#include <sys/random.h>

#include <cerrno>
#include <stdexcept>
#include <vector>

// Fills a buffer with random bytes, looping until it is full, then writes each byte as two hex
// digits, so the token is twice as long as the count asked for; a count of zero gives an empty
// token.
uniString::utf8 randomHexToken(std::size_t bytes) {
    std::vector<unsigned char> data(bytes);
    std::size_t got = 0;
    while (got < bytes) {
        const ssize_t n = ::getrandom(data.data() + got, bytes - got, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw std::runtime_error("no random data available");
        }
        got += static_cast<std::size_t>(n);
    }
    static const char hex[] = "0123456789abcdef";
    uniString::utf8 token;
    for (unsigned char b : data) {
        // The high four bits go first: byte 0x3a becomes "3", then "a".
        token.push_back(static_cast<uniString::utf8::value_type>(hex[b >> 4]));
        token.push_back(static_cast<uniString::utf8::value_type>(hex[b & 0x0f]));
    }
    return token;
}
