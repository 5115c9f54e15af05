#include "platform/platform.h"

#include <windows.h>

namespace korval::platform {

const char *NextChar(const char *p) {
    return CharNextA(p);
}

const char *PrevChar(const char *start, const char *p) {
    return CharPrevA(start, p);
}

int EqualNoCase(const char *a, size_t aLength, const char *b, size_t bLength) {
    // lstrcmpiA is CompareStringA with NORM_IGNORECASE in the user's locale over NUL-terminated
    // texts; the counted form compares the same way without needing a terminator in place.
    if (aLength > 0x7fffffff || bLength > 0x7fffffff)
        return 0;
    return CompareStringA(LOCALE_USER_DEFAULT, NORM_IGNORECASE, a, static_cast<int>(aLength), b,
                          static_cast<int>(bLength)) == CSTR_EQUAL;
}

} // namespace korval::platform
