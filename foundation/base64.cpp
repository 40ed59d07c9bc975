// The base64 alphabet and the non-template encode forms; the encoder itself
// lives in the header so that any byte range can be passed without copying.
#include "foundation/base64.h"

namespace base64 {

const char alphabet[65] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

uniString::utf8 encode(const void *data, std::size_t length) {
    const unsigned char *p = static_cast<const unsigned char *>(data);
    if (!p)
        return uniString::utf8();
    return encode(p, p + length);
}

uniString::utf8 encode(const uniString::utf8 &text) { return encode(text.begin(), text.end()); }

} // namespace base64
