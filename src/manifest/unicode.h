// UTF-8 and UTF-16, for manifests that begin with a byte-order mark. Text read from a UTF-16 file
// is held as UTF-8 in which a lone surrogate stands as its own three bytes, so that every line
// goes back to the file as it came.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace korval {

// Decodes UTF-8 from text[0, length) into at most capacity UTF-16 units, never splitting a pair;
// *used tells how many bytes were taken. A byte that starts no valid sequence, with the
// continuation bytes that fit it, gives one U+FFFD. With surrogates set, three-byte forms of lone
// surrogates are taken as those units.
size_t Utf8ToUnits(const char *text, size_t length, bool surrogates, uint16_t *out, size_t capacity,
                   size_t *used);

// The number of UTF-16 units the UTF-8 text decodes to.
size_t CountUnits(const char *text, size_t length, bool surrogates);

// Encodes UTF-16 units as UTF-8 (a lone surrogate as its three bytes); gives the bytes written, or
// 0 when they do not fit into capacity. Three bytes per unit always fit.
size_t UnitsToUtf8(const uint16_t *units, size_t count, char *out, size_t capacity);

} // namespace korval
