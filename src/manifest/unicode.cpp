/*
 * Converts between UTF-8 bytes and UTF-16 units without ever rejecting input: malformed bytes
 * become U+FFFD. Both directions from UTF-8 step through the text with one decoder, which takes at
 * least one byte per call, so their loops end on any input. The way back joins surrogate pairs and
 * encodes a lone surrogate as three bytes. No state is kept between calls, and lengths are
 * explicit, so a zero byte is ordinary text and no terminator is written.
 */
#include "manifest/unicode.h"

namespace korval {

namespace {

bool IsContinuation(unsigned char c) {
    return (c & 0xc0) == 0x80;
}

// One code point from p (n bytes left); gives the bytes it takes, at least 1.
size_t DecodeOne(const unsigned char *p, size_t n, bool surrogates, uint32_t *point) {
    const unsigned char first = p[0];
    if (first < 0x80) {
        *point = first;
        return 1;
    }
    size_t needed;
    uint32_t value;
    // Narrowing this range for certain first bytes keeps out overlong forms (e0, f0), surrogates
    // unless allowed (ed), and values above U+10FFFF (f4).
    unsigned char low = 0x80, high = 0xbf; // the range of the second byte
    if (first >= 0xc2 && first <= 0xdf) {
        needed = 1;
        value = first & 0x1f;
    } else if (first >= 0xe0 && first <= 0xef) {
        needed = 2;
        value = first & 0x0f;
        if (first == 0xe0)
            low = 0xa0;
        else if (first == 0xed && !surrogates)
            high = 0x9f;
    } else if (first >= 0xf0 && first <= 0xf4) {
        needed = 3;
        value = first & 0x07;
        if (first == 0xf0)
            low = 0x90;
        else if (first == 0xf4)
            high = 0x8f;
    } else {
        *point = 0xfffd;
        return 1;
    }
    size_t taken = 1;
    // The byte that fails is not counted, so the next call reads it as a first byte: e2 82 41
    // gives one U+FFFD for two bytes, then "A".
    for (size_t i = 0; i < needed; ++i, ++taken) {
        if (taken >= n || !IsContinuation(p[taken]) ||
            (i == 0 && (p[taken] < low || p[taken] > high))) {
            *point = 0xfffd; // the bytes that fitted so far make one replacement
            return taken;
        }
        value = (value << 6) | (p[taken] & 0x3f);
    }
    *point = value;
    return taken;
}

} // namespace

size_t Utf8ToUnits(const char *text, size_t length, bool surrogates, uint16_t *out, size_t capacity,
                   size_t *used) {
    const auto *p = reinterpret_cast<const unsigned char *>(text);
    size_t at = 0, units = 0;
    while (at < length) {
        uint32_t point;
        const size_t taken = DecodeOne(p + at, length - at, surrogates, &point);
        if (point >= 0x10000) {
            // A pair is never split: with one unit of room left the loop stops before the code
            // point, and *used leaves its bytes for a further call.
            if (units + 2 > capacity)
                break;
            // U+1F600 leaves 0xf600 here, which gives d83d and de00.
            point -= 0x10000;
            out[units++] = static_cast<uint16_t>(0xd800 + (point >> 10));
            out[units++] = static_cast<uint16_t>(0xdc00 + (point & 0x3ff));
        } else {
            if (units + 1 > capacity)
                break;
            out[units++] = static_cast<uint16_t>(point);
        }
        at += taken;
    }
    *used = at;
    return units;
}

// Matches what Utf8ToUnits writes for the same text and surrogates flag when capacity suffices.
size_t CountUnits(const char *text, size_t length, bool surrogates) {
    const auto *p = reinterpret_cast<const unsigned char *>(text);
    size_t at = 0, units = 0;
    while (at < length) {
        uint32_t point;
        at += DecodeOne(p + at, length - at, surrogates, &point);
        units += point >= 0x10000 ? 2 : 1;
    }
    return units;
}

size_t UnitsToUtf8(const uint16_t *units, size_t count, char *out, size_t capacity) {
    size_t written = 0;
    for (size_t i = 0; i < count; ++i) {
        uint32_t point = units[i];
        // A surrogate without its partner stays as it is and takes the three-byte branch: d800
        // becomes ed a0 80, which DecodeOne accepts only with surrogates set.
        if (point >= 0xd800 && point <= 0xdbff && i + 1 < count && units[i + 1] >= 0xdc00 &&
            units[i + 1] <= 0xdfff) {
            point = 0x10000 + ((point - 0xd800) << 10) + (units[i + 1] - 0xdc00);
            ++i;
        }
        unsigned char bytes[4];
        size_t size;
        if (point < 0x80) {
            bytes[0] = static_cast<unsigned char>(point);
            size = 1;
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
        // Too little room fails the whole call, though out may already hold earlier characters; an
        // empty input also gives 0.
        if (written + size > capacity)
            return 0;
        for (size_t b = 0; b < size; ++b)
            out[written++] = static_cast<char>(bytes[b]);
    }
    return written;
}

} // namespace korval
