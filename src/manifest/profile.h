// The INI reader and writer of MANIFEST.TXT, one for every system, read and written the way the
// Windows profile functions read and write such files. It keeps a copy of one file in memory:
// every read and write goes to that copy, and the file on disk is replaced whole when the copy is
// flushed (after each folder of a build, before an operation returns, before another file is
// taken up), so that a process ended at any moment leaves the file of the last flush.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace korval {

// The key's value, or fallback when the section or the key is missing (or the key's line has no
// "="), cut to capacity - 1 characters; gives the length copied. Names match without regard to
// (ASCII) case and without their outer blanks; a value in matching quotes comes without them.
uint32_t ReadProfileText(const char *path, const char *section, const char *key,
                         const char *fallback, char *out, uint32_t capacity);

// The number at the start of the key's first 29 characters: white space and control characters
// skipped, one sign, a prefix 0x, 0o or 0b for hexadecimal, octal or binary, the digits that
// follow, wrapping modulo 2^32; 0 for a value without digits; fallback when the key is missing or
// its value empty.
int32_t ReadProfileInt(const char *path, const char *section, const char *key, int32_t fallback);

// Calls visit once for every key line of the section, with its name as it stands in the file (in
// the file's own encoding), in file order. 0 when the file cannot be read, else 1, also for a
// missing section or file.
int VisitProfileKeys(const char *path, const char *section,
                     void (*visit)(void *context, const char *name, size_t length), void *context);

// Replaces the key's value where the key stands; a missing key is added after the last line of
// its section, a missing section at the end of the file, a missing file is created. A value
// equal to the one in place changes nothing. 1 when the write was taken; 0 for a name that would
// not read back as itself (empty, outer blanks, a "]" in a section name, an "=" or a leading "["
// in a key name), a line break in any of the three, or a file that cannot be read.
int WriteProfileText(const char *path, const char *section, const char *key, const char *value);

// Writes the copy out if it holds writes the file does not: the whole file goes to the path
// followed by ProfileTemporarySuffix, which then replaces the file. 1 when the file on disk holds
// every write made; 0 when it could not be replaced (it is then as it was, and the temporary file
// is gone).
int FlushProfile(const char *path);

// The same flush at the end of an operation; the copy is then let go, so that the next operation
// reads the file as it then is on disk.
int CloseProfile(const char *path);

// Where a flush writes the new file first. A process ended during a flush may leave it behind.
extern const char ProfileTemporarySuffix[];

} // namespace korval
