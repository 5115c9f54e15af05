/*
 * Steps through and compares text byte by byte, and converts it to and from UTF-16. The two
 * converters mirror each other: valid UTF-8 becomes ordinary code units, while a stray byte 0x80
 * to 0xff becomes 0xdc80 to 0xdcff and is restored on the way back. Both write into the caller's
 * buffer without a terminator and give 0 when it is too small, the same result as for empty input.
 */
#include "platform/platform.h"

namespace korval::platform {

// Text on Linux is taken as single-byte: a character is one byte, and case folds in ASCII only.

const char *NextChar(const char *p) {
    // Stays on the terminator, so repeated calls cannot run past the end of the string.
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
    // The lengths decide the extent, so a zero byte inside the text is compared like any other.
    if (aLength != bLength)
        return 0;
    for (size_t i = 0; i < aLength; ++i) {
        if (FoldAscii(static_cast<unsigned char>(a[i])) !=
            FoldAscii(static_cast<unsigned char>(b[i])))
            return 0;
    }
    return 1;
}

// Where text must meet UTF-16 (a manifest written in UTF-16 or UTF-8), Linux text is taken as
// UTF-8, the form its file names have; a byte outside any valid sequence travels as a lone
// surrogate and comes back as itself.

size_t AnsiToUtf16(const char *text, size_t length, uint16_t *out, size_t capacity) {
    const auto *p = reinterpret_cast<const unsigned char *>(text);
    size_t at = 0, units = 0;
    while (at < length) {
        const unsigned char first = p[at];
        size_t needed = 0;
        uint32_t point = first;
        bool valid = true;
        // These bounds apply to the second byte only. They are narrowed after 0xe0 and 0xf0 to
        // refuse overlong forms, after 0xed to refuse encoded surrogates, and after 0xf4 to refuse
        // points above 0x10ffff.
        unsigned char low = 0x80, high = 0xbf;
        if (first >= 0xc2 && first <= 0xdf) {
            needed = 1;
            point = first & 0x1f;
        } else if (first >= 0xe0 && first <= 0xef) {
            needed = 2;
            point = first & 0x0f;
            low = first == 0xe0 ? 0xa0 : 0x80;
            high = first == 0xed ? 0x9f : 0xbf;
        } else if (first >= 0xf0 && first <= 0xf4) {
            needed = 3;
            point = first & 0x07;
            low = first == 0xf0 ? 0x90 : 0x80;
            high = first == 0xf4 ? 0x8f : 0xbf;
        } else if (first >= 0x80) {
            valid = false; // no sequence starts here
        }
        for (size_t i = 1; valid && i <= needed; ++i) {
            // A position past the end reads as 0, which is no continuation byte, so a sequence cut
            // off by length is invalid.
            const unsigned char c = at + i < length ? p[at + i] : 0;
            if ((c & 0xc0) != 0x80 || (i == 1 && (c < low || c > high)))
                valid = false;
            else
                point = (point << 6) | (c & 0x3f);
        }
        if (!valid) {
            // Only the first byte is consumed and the next is judged afresh: e2 82 41 gives dce2,
            // dc82, 0041.
            point = 0xdc00 + first;
            needed = 0;
        }
        const size_t size = point >= 0x10000 ? 2 : 1;
        if (units + size > capacity)
            return 0;
        if (size == 2) {
            // For example, 0x1f600 less 0x10000 is 0xf600, which splits into d83d and de00.
            out[units++] = static_cast<uint16_t>(0xd800 + ((point - 0x10000) >> 10));
            out[units++] = static_cast<uint16_t>(0xdc00 + ((point - 0x10000) & 0x3ff));
        } else {
            out[units++] = static_cast<uint16_t>(point);
        }
        at += needed + 1;
    }
    return units;
}

size_t Utf16ToAnsi(const uint16_t *units, size_t count, char *out, size_t capacity) {
    size_t written = 0;
    for (size_t i = 0; i < count; ++i) {
        uint32_t point = units[i];
        unsigned char bytes[4];
        size_t size = 1;
        // A complete pair is joined and its second unit skipped; the point is then at least
        // 0x10000 and misses the surrogate cases below. A high surrogate without its partner
        // becomes '?'.
        if (point >= 0xd800 && point <= 0xdbff && i + 1 < count && units[i + 1] >= 0xdc00 &&
            units[i + 1] <= 0xdfff) {
            point = 0x10000 + ((point - 0xd800) << 10) + (units[i + 1] - 0xdc00);
            ++i;
        }
        if (point >= 0xdc80 && point <= 0xdcff) {
            bytes[0] = static_cast<unsigned char>(point - 0xdc00);
        } else if (point >= 0xd800 && point <= 0xdfff) {
            bytes[0] = '?';
        } else if (point < 0x80) {
            bytes[0] = static_cast<unsigned char>(point);
        } else if (point < 0x800) {
            bytes[0] = static_cast<unsigned char>(0xc0 | (point >> 6));
            bytes[1] = static_cast<unsigned char>(0x80 | (point & 0x3f));
            size = 2;
        } else if (point < 0x10000) {
            bytes[0] = static_cast<unsigned char>(0xe0 | (point >> 12));
            bytes[1] = static_cast<unsigned char>(0x80 | ((point >> 6) & 0x3f));
            bytes[2] = static_cast<unsigned char>(0x80 | (point & 0x3f));
            size = 3;
        } else {
            bytes[0] = static_cast<unsigned char>(0xf0 | (point >> 18));
            bytes[1] = static_cast<unsigned char>(0x80 | ((point >> 12) & 0x3f));
            bytes[2] = static_cast<unsigned char>(0x80 | ((point >> 6) & 0x3f));
            bytes[3] = static_cast<unsigned char>(0x80 | (point & 0x3f));
            size = 4;
        }
        // The whole character must fit, so no partial sequence is written, though earlier
        // characters remain in out when 0 is returned.
        if (written + size > capacity)
            return 0;
        for (size_t b = 0; b < size; ++b)
            out[written++] = static_cast<char>(bytes[b]);
    }
    return written;
}

} // namespace korval::platform
