// Host names against the names a certificate gives: the rules of names.h.
#include "tls/names.h"

#include <string.h>

namespace korval::tls {

namespace {

// Changes ASCII letters only and ignores the locale, so bytes above 0x7f compare as they are.
char Lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Both texts must hold at least length bytes; NameMatches settles the lengths before it calls.
bool EqualNoCase(const char *a, const char *b, size_t length) {
    for (size_t i = 0; i < length; ++i)
        if (Lower(a[i]) != Lower(b[i]))
            return false;
    return true;
}

bool IsLabelCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

// The part of a wildcard pattern after "*.": at least two labels, none empty, no further "*".
bool IsWildcardBase(const char *base, size_t length) {
    // Turning away a leading dot here also keeps base[i - 1] below from reading before the start.
    if (length == 0 || base[0] == '.' || base[length - 1] == '.')
        return false;
    size_t dots = 0;
    for (size_t i = 0; i < length; ++i) {
        if (base[i] == '*')
            return false;
        if (base[i] == '.') {
            if (base[i - 1] == '.')
                return false;
            ++dots;
        }
    }
    return dots >= 1;
}

} // namespace

bool NameMatches(const char *pattern, size_t length, const char *host) {
    if (pattern == nullptr || host == nullptr || length == 0 ||
        memchr(pattern, '\0', length) != nullptr)
        return false;
    const size_t hostLength = strlen(host);
    if (length >= 2 && pattern[0] == '*' && pattern[1] == '.' &&
        IsWildcardBase(pattern + 2, length - 2)) {
        // The host's first label stands for the "*": one label, not empty.
        const size_t base = length - 1; // ".example.test"
        // For "*.example.test" base is 13. The host "example.test" has 12 characters and leaves
        // nothing for the "*"; "a.example.test" has 14 and leaves a label of 1.
        if (hostLength <= base)
            return false;
        const size_t label = hostLength - base;
        // A dot is no label character, so "a.b.example.test" fails here and the "*" cannot span
        // two labels.
        for (size_t i = 0; i < label; ++i)
            if (!IsLabelCharacter(host[i]))
                return false;
        return EqualNoCase(host + label, pattern + 1, base);
    }
    // Any other pattern, a partial wildcard included, names only itself.
    return hostLength == length && EqualNoCase(host, pattern, length);
}

bool ServerNameOf(const char *name, char *out, size_t capacity) {
    size_t length = strlen(name);
    if (length > 0 && name[length - 1] == '.')
        --length;
    // A length equal to capacity fails too, as the closing NUL needs a place.
    if (length == 0 || length >= capacity)
        return false;
    memcpy(out, name, length);
    out[length] = '\0';
    return true;
}

bool FormatAddressEntry(const unsigned char *bytes, size_t length, char *out, size_t capacity) {
    // Room enough for the longest text: eight groups of four digits with seven colons make 39
    // characters, plus the NUL.
    char text[48];
    size_t at = 0;
    auto put = [&](char c) { text[at++] = c; };
    auto number = [&](unsigned value, unsigned base) {
        char digits[8];
        int count = 0;
        // Runs at least once, so that zero gives "0". The digits come out lowest first and are put
        // in reverse.
        do {
            digits[count++] = "0123456789abcdef"[value % base];
            value /= base;
        } while (value != 0);
        while (count > 0)
            put(digits[--count]);
    };
    if (length == 4) {
        for (int i = 0; i < 4; ++i) {
            if (i > 0)
                put('.');
            number(bytes[i], 10);
        }
    } else if (length == 16) {
        unsigned groups[8];
        for (int i = 0; i < 8; ++i)
            groups[i] = static_cast<unsigned>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
        // The longest run of two or more zero groups, the first of equal ones.
        int bestStart = -1, bestLength = 1;
        for (int i = 0; i < 8;) {
            int j = i;
            while (j < 8 && groups[j] == 0)
                ++j;
            if (j - i > bestLength) {
                bestStart = i;
                bestLength = j - i;
            }
            // Jumps past a whole run of zeros, so that its tail is not measured again as a run of
            // its own.
            i = j > i ? j : i + 1;
        }
        for (int i = 0; i < 8; ++i) {
            if (i == bestStart) {
                put(':');
                put(':');
                // The loop's own ++i makes the last step. In 2001:db8::1 the run starts at 2 and
                // is 5 long, so i becomes 6 here and goes on at 7.
                i += bestLength - 1;
                continue;
            }
            // The group right after the run takes no colon, since the "::" already ends in one.
            if (i > 0 && i != bestStart + bestLength)
                put(':');
            number(groups[i], 16);
        }
    } else {
        return false;
    }
    text[at] = '\0';
    return CopyName(text, at, out, capacity);
}

bool CopyName(const char *name, size_t length, char *out, size_t capacity) {
    if (length >= capacity)
        return false;
    // Printable ASCII only: the name goes into reports as it is.
    for (size_t i = 0; i < length; ++i)
        if (name[i] < 0x20 || name[i] > 0x7e)
            return false;
    memcpy(out, name, length);
    out[length] = '\0';
    return true;
}

} // namespace korval::tls
