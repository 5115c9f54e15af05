#include "platform/platform.h"

namespace korval::platform {

// Text on Linux is taken as single-byte: a character is one byte, and case folds in ASCII only.

const char *NextChar(const char *p) {
    return *p == '\0' ? p : p + 1;
}

const char *PrevChar(const char *start, const char *p) {
    return p <= start ? start : p - 1;
}

namespace {
unsigned char FoldAscii(unsigned char c) {
    return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c;
}
} // namespace

int EqualNoCase(const char *a, size_t aLength, const char *b, size_t bLength) {
    if (aLength != bLength)
        return 0;
    for (size_t i = 0; i < aLength; ++i) {
        if (FoldAscii(static_cast<unsigned char>(a[i])) !=
            FoldAscii(static_cast<unsigned char>(b[i])))
            return 0;
    }
    return 1;
}

} // namespace korval::platform
