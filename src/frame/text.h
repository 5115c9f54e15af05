// Text helpers every part of the library is built from: multibyte-aware character search,
// case-insensitive substring search, and the bounded copy and append that all buffers go through.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace korval {

// First occurrence of ch, stepping by whole characters so that a trail byte is never compared.
// Null for an empty text, for a text without ch, and for ch == NUL.
const char *FindChar(const char *text, char ch);
inline char *FindChar(char *text, char ch) {
    return const_cast<char *>(FindChar(static_cast<const char *>(text), ch));
}

// Last occurrence of ch after the first character (the first character is never compared).
// For ch == NUL, the terminating NUL.
const char *FindLastChar(const char *text, char ch);
inline char *FindLastChar(char *text, char ch) {
    return const_cast<char *>(FindLastChar(static_cast<const char *>(text), ch));
}

// First case-insensitive occurrence of sub, tried at every byte offset; null for an empty sub.
const char *FindNoCase(const char *text, const char *sub);
inline char *FindNoCase(char *text, const char *sub) {
    return const_cast<char *>(FindNoCase(static_cast<const char *>(text), sub));
}

// 1 when sub occurs in text ignoring case (any substring, not only whole list items), else 0.
int ContainsNoCase(const char *text, const char *sub);

// Bounded copy and append. capacity counts the whole buffer, its NUL included. They never write
// past it: text that does not fit is cut at the capacity, always NUL-terminated, and they give
// false, so that every cut is visible where it happens. A null src counts as empty.
[[nodiscard]] bool CopyText(char *dst, size_t capacity, const char *src);
[[nodiscard]] bool AppendText(char *dst, size_t capacity, const char *src);
// Appends the first length bytes of src (which need not be NUL-terminated).
[[nodiscard]] bool AppendBytes(char *dst, size_t capacity, const char *src, size_t length);

template <size_t N> [[nodiscard]] bool CopyText(char (&dst)[N], const char *src) {
    return CopyText(dst, N, src);
}
template <size_t N> [[nodiscard]] bool AppendText(char (&dst)[N], const char *src) {
    return AppendText(dst, N, src);
}

// The decimal number at the start of text, read as the C runtime reads one: leading white space
// (space, \t, \n, \v, \f, \r) skipped, one optional '+' or '-', then digits up to the first other
// character, accumulated modulo 2^32 (no digits give 0). A null text gives 0.
int32_t ReadDecimal(const char *text);

// True when the first aLength bytes of a (which need not be NUL-terminated) are the text b.
bool SameText(const char *a, size_t aLength, const char *b);

// True when every one of the length bytes is a printable ASCII character (0x20 to 0x7e).
bool IsPrintable(const char *text, size_t length);

// Writes value in unsigned decimal, no leading zeros; a 32-bit value needs at most 10 digits (a
// buffer of 11 bytes always holds it), a 64-bit one at most 20 (21 bytes).
[[nodiscard]] bool FormatUnsigned(char *dst, size_t capacity, uint64_t value);

} // namespace korval
