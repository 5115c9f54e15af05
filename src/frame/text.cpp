/*
 * Searches, copies, compares and converts C strings for the rest of the library. Copying and
 * number formatting all end in AppendBytes, which does the bounds check, cuts what does not fit
 * and reports whether everything did. The searches for a single character step with the platform's
 * NextChar and PrevChar instead of byte by byte.
 */
#include "frame/text.h"

#include "platform/platform.h"

#include <string.h>

namespace korval {

const char *FindChar(const char *text, char ch) {
    if (text == nullptr || ch == '\0')
        return nullptr;
    for (const char *p = text; *p != '\0'; p = platform::NextChar(p)) {
        if (*p == ch)
            return p;
    }
    return nullptr;
}

// Steps back before it compares, and gives up on reaching the start, so a match on the first
// character is not found; EndsInSeparator tests a lone separator itself for that reason. Unlike
// FindChar, a search for '\0' yields the terminator's position.
const char *FindLastChar(const char *text, char ch) {
    if (text == nullptr)
        return nullptr;
    const char *p = text + strlen(text);
    if (ch == '\0')
        return p;
    for (;;) {
        p = platform::PrevChar(text, p);
        if (p <= text)
            return nullptr;
        if (*p == ch)
            return p;
    }
}

const char *FindNoCase(const char *text, const char *sub) {
    if (text == nullptr || sub == nullptr)
        return nullptr;
    size_t m = strlen(sub);
    if (m == 0)
        return nullptr;
    size_t n = strlen(text);
    if (n < m)
        return nullptr;
    // The window moves one byte at a time, not one character: every offset is tried.
    for (size_t i = 0; i + m <= n; ++i) {
        if (platform::EqualNoCase(text + i, m, sub, m))
            return text + i;
    }
    return nullptr;
}

int ContainsNoCase(const char *text, const char *sub) {
    return FindNoCase(text, sub) != nullptr ? 1 : 0;
}

bool CopyText(char *dst, size_t capacity, const char *src) {
    if (capacity == 0)
        return false;
    // Ends dst before src is read, so src must not be dst itself: it would read as empty.
    dst[0] = '\0';
    return AppendText(dst, capacity, src);
}

bool AppendText(char *dst, size_t capacity, const char *src) {
    return AppendBytes(dst, capacity, src, src == nullptr ? 0 : strlen(src));
}

bool AppendBytes(char *dst, size_t capacity, const char *src, size_t length) {
    if (capacity == 0)
        return false;
    size_t used = strnlen(dst, capacity);
    if (used == capacity) {
        // No terminator inside the buffer: end it at its last byte and take nothing more.
        dst[capacity - 1] = '\0';
        return length == 0;
    }
    // One byte is held back for the terminator: "abc" in a buffer of 8 leaves room for 4, so
    // appending 6 bytes takes 4 and returns false.
    size_t room = capacity - 1 - used;
    size_t take = length < room ? length : room;
    if (take > 0)
        memcpy(dst + used, src, take);
    dst[used + take] = '\0';
    return take == length;
}

int32_t ReadDecimal(const char *text) {
    if (text == nullptr)
        return 0;
    const char *p = text;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r'))
        ++p;
    const bool negative = *p == '-';
    if (*p == '+' || *p == '-')
        ++p;
    // Unsigned arithmetic makes overflow wrap instead of being undefined: "4294967297" gives 1.
    // Reading stops at the first non-digit, so "12ab" gives 12.
    uint32_t value = 0;
    for (; *p >= '0' && *p <= '9'; ++p)
        value = value * 10u + static_cast<uint32_t>(*p - '0');
    if (negative)
        value = 0u - value;
    return static_cast<int32_t>(value);
}

// Comparing the lengths first keeps memcmp inside b; a needs no terminator.
bool SameText(const char *a, size_t aLength, const char *b) {
    return aLength == strlen(b) && memcmp(a, b, aLength) == 0;
}

bool IsPrintable(const char *text, size_t length) {
    for (size_t i = 0; i < length; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c > 0x7e)
            return false;
    }
    return true;
}

bool FormatUnsigned(char *dst, size_t capacity, uint64_t value) {
    // Twenty digits hold the largest 64-bit value. They are produced lowest first, 513 as 3, 1, 5,
    // and reversed below; the do loop runs once even for 0.
    char digits[20];
    size_t count = 0;
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    char text[21];
    for (size_t i = 0; i < count; ++i)
        text[i] = digits[count - 1 - i];
    text[count] = '\0';
    return CopyText(dst, capacity, text);
}

} // namespace korval
