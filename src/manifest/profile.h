// The INI reader and writer of MANIFEST.TXT, one for every system, read and written the way the
// Windows profile functions read and write such files. An engine is an object its operation owns
// (a Profile on the operation's stack), so that manifest operations on several threads never
// meet. It keeps a copy of one file in memory:
// every read and write goes to that copy, and the file on disk is replaced whole when the copy is
// flushed (after each folder of a build, before an operation returns, before another file is
// taken up), so that a process ended at any moment leaves the file of the last flush.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace korval {

// Pages taken from the system and given back whole, grown by doubling.
struct ProfileRegion {
    char *base = nullptr;
    size_t used = 0;
    size_t capacity = 0;
};

// One engine: the file it holds and the list of its lines. Let go of by CloseProfile (and, without
// a write, by its destructor).
struct Profile {
    char path[4096] = "";
    bool loaded = false;
    bool broken = false; // the file cannot be read: reads give their fallbacks, writes are refused
    bool dirty = false;
    bool existed = false;
    uint8_t encoding = 0;
    ProfileRegion text, lines, sections, slots;
    uint32_t lineCount = 0, sectionCount = 0, slotCount = 0, indexed = 0;
    uint32_t head = 0, tail = 0;

    Profile();
    ~Profile();
    Profile(const Profile &) = delete;
    Profile &operator=(const Profile &) = delete;
};

// The key's value, or fallback when the section or the key is missing (or the key's line has no
// "="), cut to capacity - 1 characters; gives the length copied. Names match without regard to
// (ASCII) case and without their outer blanks; a value in matching quotes comes without them.
uint32_t ReadProfileText(Profile &profile, const char *path, const char *section, const char *key,
                         const char *fallback, char *out, uint32_t capacity);

// The number at the start of the key's first 29 characters: white space and control characters
// skipped, one sign, a prefix 0x, 0o or 0b for hexadecimal, octal or binary, the digits that
// follow, wrapping modulo 2^32; 0 for a value without digits; fallback when the key is missing or
// its value empty.
int32_t ReadProfileInt(Profile &profile, const char *path, const char *section, const char *key,
                       int32_t fallback);

// Calls visit once for every key line of the section, with its name as it stands in the file (in
// the file's own encoding) and the line, in file order. 0 when the file cannot be read, else 1,
// also for a missing section or file.
int VisitProfileKeys(Profile &profile, const char *path, const char *section,
                     void (*visit)(void *context, const char *name, size_t length, uint32_t line),
                     void *context);

// The value of a key line that VisitProfileKeys gave, as ReadProfileText with the fallback ""
// reads it for the first key of that name in its section; "" for a line without "=". The line
// stands for as long as the engine holds the file and nothing is written to it.
uint32_t ReadProfileLine(Profile &profile, uint32_t line, char *out, uint32_t capacity);

// Replaces the key's value where the key stands; a missing key is added after the last line of
// its section, a missing section at the end of the file, a missing file is created. A value
// equal to the one in place changes nothing. 1 when the write was taken; 0 for a name that would
// not read back as itself (empty, outer blanks, a "]" in a section name, an "=" or a leading "["
// in a key name), a line break in any of the three, or a file that cannot be read.
int WriteProfileText(Profile &profile, const char *path, const char *section, const char *key,
                     const char *value);

// Writes the copy out if it holds writes the file does not: the whole file goes to a replacement
// file beside it (ProfileReplacementName), made new, which then replaces the file. 1 when the file
// on disk holds every write made; 0 when it could not be replaced (it is then as it was, and the
// temporary file is gone).
int FlushProfile(Profile &profile, const char *path);

// The same flush at the end of an operation; the copy is then let go, so that the next operation
// reads the file as it then is on disk.
int CloseProfile(Profile &profile, const char *path);

// Where a flush writes the new file first: the file's name with its extension made TMP
// (MANIFEST.TXT gives MANIFEST.TMP, no longer than the file's own name); when that name is taken
// (another operation flushes the same file, or a process ended during a flush left it behind),
// T01 to T99 instead of TMP. attempt 0 gives the first. False when it does not fit.
bool ProfileReplacementName(const char *path, uint32_t attempt, char (&out)[4096 + 8]);

// True when name (a file name alone) is one ProfileReplacementName gives for fileName.
bool IsProfileReplacementName(const char *fileName, const char *name);

} // namespace korval
