// The authhash form check: a fixed length and a fixed alphabet.
#include "foundation/authhashForm.h"

#include <cstring>

bool isAuthhashForm(const uniString::utf8 &authhash) {
    static const char allowed[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ1234567890";
    if (authhash.size() != 20)
        return false;
    for (const unsigned char c : authhash)
        if (c == 0 || !std::strchr(allowed, c))
            return false;
    return true;
}
