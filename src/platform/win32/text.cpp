/*
 * Steps through and compares ANSI text and converts it to and from UTF-16. The comparison and both
 * conversions work on counted lengths, so they need no terminator and the conversions add none.
 */
#include "platform/platform.h"

#include <windows.h>

namespace korval::platform {

const char *NextChar(const char *p) {
    return CharNextA(p);
}

const char *PrevChar(const char *start, const char *p) {
    // A trail byte cannot be recognised by looking backwards, so the scan needs the text's start.
    return CharPrevA(start, p);
}

int EqualNoCase(const char *a, size_t aLength, const char *b, size_t bLength) {
    // lstrcmpiA is CompareStringA with NORM_IGNORECASE in the user's locale over NUL-terminated
    // texts; the counted form compares the same way without needing a terminator in place.
    if (aLength > 0x7fffffff || bLength > 0x7fffffff)
        return 0;
    // A failed comparison returns 0, which is not CSTR_EQUAL, and so counts as unequal.
    return CompareStringA(LOCALE_USER_DEFAULT, NORM_IGNORECASE, a, static_cast<int>(aLength), b,
                          static_cast<int>(bLength)) == CSTR_EQUAL;
}

size_t AnsiToUtf16(const char *text, size_t length, uint16_t *out, size_t capacity) {
    if (length == 0 || length > 0x7fffffff || capacity > 0x7fffffff)
        return 0;
    // A capacity of 0 asks only for the units needed; a buffer too small fails and gives 0.
    const int units =
        MultiByteToWideChar(CP_ACP, 0, text, static_cast<int>(length),
                            reinterpret_cast<wchar_t *>(out), static_cast<int>(capacity));
    return units > 0 ? static_cast<size_t>(units) : 0;
}

size_t Utf16ToAnsi(const uint16_t *units, size_t count, char *out, size_t capacity) {
    if (count == 0 || count > 0x7fffffff || capacity > 0x7fffffff)
        return 0;
    const int bytes = WideCharToMultiByte(CP_ACP, 0, reinterpret_cast<const wchar_t *>(units),
                                          static_cast<int>(count), out, static_cast<int>(capacity),
                                          nullptr, nullptr);
    return bytes > 0 ? static_cast<size_t>(bytes) : 0;
}

} // namespace korval::platform
