// The profile reader and writer. The file is read once into a list of lines with an index of its
// sections and keys; reads and writes go to that list, and the file is written out from it.
//
// It reads a file the way the Windows profile functions read it:
// - a line ends at CR, at LF or at CR LF; blanks (space, tab, VT, FF, and the end-of-file mark
//   0x1A) around a line, a name or a value are not part of it;
// - "[" opens a section whose name runs to the last "]" of the line; lines before the first
//   section make a section without a name;
// - any other line is a key: its name runs to the first "=" and its value follows it; a line
//   without "=" is a key without a value, which reads as missing and hides a later key of the
//   same name; a NUL ends a name or a value;
// - names match without regard to ASCII case, the first of two equal names wins (a section given
//   twice is read, and written to, where it first stands);
// - a value in matching quotes (" or ') reads without them;
// - a file that begins with EF BB BF is UTF-8, one that begins with FF FE (FE FF) UTF-16LE (BE);
//   their values come back in the ANSI code page, as the system converts them.
// It writes a value where its key stands, as name=value, a new key after the last line of its
// section, a new section at the end of the file, in the file's encoding, every line ending in CR
// LF; the lines it does not write stay as they stood, except that a line a NUL begins (a line of
// a NUL alone) becomes an empty line. Unlike the system's writer, it keeps what it writes readable
// as written: a value with outer blanks or in matching quotes goes in double quotes, and names or
// values that would read back otherwise are refused.
#include "manifest/profile.h"

#include "manifest/unicode.h"
#include "platform/platform.h"

#include <string.h>

namespace korval {

namespace {

constexpr uint32_t None = 0xffffffffu;
constexpr size_t LargestFile = size_t{1} << 30;
// The system reads a number from a buffer of 30 characters.
constexpr uint32_t NumberBuffer = 30;

using Region = ProfileRegion;

bool Reserve(Region &region, size_t more) {
    if (more > 0xffffffffu - region.used)
        return false; // offsets are 32-bit
    const size_t need = region.used + more;
    if (need <= region.capacity)
        return true;
    size_t capacity = region.capacity == 0 ? 64 * 1024 : region.capacity;
    while (capacity < need)
        capacity *= 2;
    char *pages = static_cast<char *>(platform::TakePages(capacity));
    if (pages == nullptr)
        return false;
    if (region.used > 0)
        memcpy(pages, region.base, region.used);
    platform::GivePagesBack(region.base, region.capacity);
    region.base = pages;
    region.capacity = capacity;
    return true;
}

void Release(Region &region) {
    platform::GivePagesBack(region.base, region.capacity);
    region = Region{};
}

enum Encoding : uint8_t { AnsiText, Utf8Text, Utf16LittleText, Utf16BigText };

enum LineKind : uint8_t { BlankLine, HeaderLine, KeyLine };

struct Line {
    uint32_t text, length;       // the line as it stands, without its line end
    uint32_t name, nameLength;   // key name, or section name of a header
    uint32_t value, valueLength; // the value as it stands, without its outer blanks
    uint32_t section;            // the section the line lies in
    uint32_t next;               // the next line of the file
    LineKind kind;
    bool hasValue; // the key's line holds an "="
    bool holdsNul; // a NUL ends its name or value
    bool changed;  // written since read: goes out as name=value
};

struct Section {
    uint32_t header; // its header line; None for the lines before the first header
    uint32_t last;   // its last line that is not blank: new keys go after it
};

Line &LineAt(Profile &cache, uint32_t index) {
    return reinterpret_cast<Line *>(cache.lines.base)[index];
}
Section &SectionAt(Profile &cache, uint32_t index) {
    return reinterpret_cast<Section *>(cache.sections.base)[index];
}
uint32_t *Slots(Profile &cache) {
    return reinterpret_cast<uint32_t *>(cache.slots.base);
}
const char *TextAt(Profile &cache, uint32_t offset) {
    return cache.text.base + offset;
}

bool IsBlank(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r') || c == '\x1a';
}

char Fold(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool SameName(const char *a, size_t aLength, const char *b, size_t bLength) {
    if (aLength != bLength)
        return false;
    for (size_t i = 0; i < aLength; ++i) {
        if (Fold(a[i]) != Fold(b[i]))
            return false;
    }
    return true;
}

uint32_t Hash(uint32_t section, const char *name, size_t length) {
    uint32_t h = 2166136261u ^ section;
    for (size_t i = 0; i < length; ++i)
        h = (h ^ static_cast<unsigned char>(Fold(name[i]))) * 16777619u;
    return h ^ (h >> 15);
}

// The line's index key: header lines by name alone, key lines by section and name.
uint32_t HashOf(Profile &cache, const Line &line) {
    return Hash(line.kind == HeaderLine ? None : line.section, TextAt(cache, line.name),
                line.nameLength);
}

bool Matches(Profile &cache, const Line &line, LineKind kind, uint32_t section, const char *name,
             size_t length) {
    if (line.kind != kind || (kind == KeyLine && line.section != section))
        return false;
    return SameName(TextAt(cache, line.name), line.nameLength, name, length);
}

uint32_t Find(Profile &cache, LineKind kind, uint32_t section, const char *name, size_t length) {
    if (cache.slotCount == 0)
        return None;
    const uint32_t mask = cache.slotCount - 1;
    for (uint32_t slot = Hash(kind == HeaderLine ? None : section, name, length) & mask;;
         slot = (slot + 1) & mask) {
        const uint32_t entry = Slots(cache)[slot];
        if (entry == 0)
            return None;
        if (Matches(cache, LineAt(cache, entry - 1), kind, section, name, length))
            return entry - 1;
    }
}

void Place(Profile &cache, uint32_t index) {
    const uint32_t mask = cache.slotCount - 1;
    uint32_t slot = HashOf(cache, LineAt(cache, index)) & mask;
    while (Slots(cache)[slot] != 0)
        slot = (slot + 1) & mask;
    Slots(cache)[slot] = index + 1;
}

bool Indexable(const Line &line) {
    return line.kind == KeyLine || (line.kind == HeaderLine && line.nameLength > 0);
}

// Adds a header or key line to the index unless an earlier line holds the name: the first wins.
// A header without a name is never indexed: the lines before the first header hold that name.
bool Index(Profile &cache, uint32_t index) {
    Line &line = LineAt(cache, index);
    if (!Indexable(line))
        return true;
    if (Find(cache, line.kind, line.section, TextAt(cache, line.name), line.nameLength) != None)
        return true;
    if ((cache.indexed + 1) * 2 > cache.slotCount) {
        uint32_t count = cache.slotCount == 0 ? 1024 : cache.slotCount * 2;
        while ((cache.indexed + 1) * 2 > count)
            count *= 2;
        Release(cache.slots);
        if (!Reserve(cache.slots, size_t{count} * sizeof(uint32_t)))
            return false;
        memset(cache.slots.base, 0, size_t{count} * sizeof(uint32_t));
        cache.slotCount = count;
        cache.indexed = 0;
        for (uint32_t i = 0; i < cache.lineCount; ++i) {
            if (i == index)
                continue;
            const Line &other = LineAt(cache, i);
            if (Indexable(other) && Find(cache, other.kind, other.section,
                                         TextAt(cache, other.name), other.nameLength) == None) {
                Place(cache, i);
                ++cache.indexed;
            }
        }
    }
    Place(cache, index);
    ++cache.indexed;
    return true;
}

// Appends a line record after `after` (None: at the end of the file).
uint32_t NewLine(Profile &cache, const Line &fields, uint32_t after) {
    if (!Reserve(cache.lines, sizeof(Line)))
        return None;
    const uint32_t index = cache.lineCount++;
    cache.lines.used += sizeof(Line);
    Line &line = LineAt(cache, index);
    line = fields;
    if (after == None)
        after = cache.tail;
    if (after == None) {
        line.next = cache.head;
        cache.head = index;
        if (cache.tail == None)
            cache.tail = index;
    } else {
        line.next = LineAt(cache, after).next;
        LineAt(cache, after).next = index;
        if (cache.tail == after)
            cache.tail = index;
    }
    return index;
}

uint32_t NewSection(Profile &cache, uint32_t header) {
    if (!Reserve(cache.sections, sizeof(Section)))
        return None;
    const uint32_t index = cache.sectionCount++;
    cache.sections.used += sizeof(Section);
    SectionAt(cache, index) = Section{header, header};
    return index;
}

// Stores bytes in the text region and gives their offset.
bool Store(Profile &cache, const char *bytes, size_t length, uint32_t *offset) {
    if (!Reserve(cache.text, length))
        return false;
    *offset = static_cast<uint32_t>(cache.text.used);
    if (length > 0)
        memcpy(cache.text.base + cache.text.used, bytes, length);
    cache.text.used += length;
    return true;
}

// A value stored as it goes into the file, in quotes when asked; the pieces lie one after the
// other.
bool StoreValue(Profile &cache, const char *value, size_t length, bool quoted, uint32_t *offset) {
    uint32_t ignored;
    if (quoted && !Store(cache, "\"", 1, offset))
        return false;
    if (!Store(cache, value, length, quoted ? &ignored : offset))
        return false;
    return !quoted || Store(cache, "\"", 1, &ignored);
}

void TrimStart(const char *base, uint32_t *start, uint32_t *length) {
    while (*length > 0 && IsBlank(base[*start])) {
        ++*start;
        --*length;
    }
}

void TrimEnd(const char *base, uint32_t start, uint32_t *length) {
    while (*length > 0 && IsBlank(base[start + *length - 1]))
        --*length;
}

// A name or value ends at a NUL; gives whether it held one.
bool CutAtNul(const char *base, uint32_t start, uint32_t *length) {
    const void *nul = *length > 0 ? memchr(base + start, '\0', *length) : nullptr;
    if (nul == nullptr)
        return false;
    *length = static_cast<uint32_t>(static_cast<const char *>(nul) - (base + start));
    return true;
}

const char *LastOf(const char *text, size_t length, char c) {
    for (size_t i = length; i > 0; --i) {
        if (text[i - 1] == c)
            return text + i - 1;
    }
    return nullptr;
}

// Classifies one line of the text region and files it at the end of the list.
bool ParseLine(Profile &cache, uint32_t start, uint32_t length, uint32_t *section) {
    const char *base = cache.text.base;
    Line line{};
    line.text = start;
    line.length = length;
    line.section = *section;
    line.kind = BlankLine;
    line.holdsNul = length > 0 && memchr(base + start, '\0', length) != nullptr;
    uint32_t at = start, left = length;
    TrimStart(base, &at, &left);
    TrimEnd(base, at, &left);
    const char *close = left > 0 && base[at] == '[' ? LastOf(base + at, left, ']') : nullptr;
    if (close != nullptr) {
        line.kind = HeaderLine;
        line.name = at + 1;
        line.nameLength = static_cast<uint32_t>(close - (base + at + 1));
        CutAtNul(base, line.name, &line.nameLength);
        TrimStart(base, &line.name, &line.nameLength);
        TrimEnd(base, line.name, &line.nameLength);
    } else if (left > 0) {
        line.kind = KeyLine;
        line.name = at;
        const char *equals = static_cast<const char *>(memchr(base + at, '=', left));
        if (equals == nullptr) {
            line.nameLength = left;
        } else {
            line.hasValue = true;
            line.nameLength = static_cast<uint32_t>(equals - (base + at));
            TrimEnd(base, at, &line.nameLength);
            line.value = static_cast<uint32_t>(equals - base) + 1;
            line.valueLength = at + left - line.value;
            TrimStart(base, &line.value, &line.valueLength);
            CutAtNul(base, line.value, &line.valueLength);
        }
        CutAtNul(base, line.name, &line.nameLength);
    }
    const uint32_t index = NewLine(cache, line, None);
    if (index == None)
        return false;
    if (line.kind == HeaderLine) {
        *section = NewSection(cache, index);
        if (*section == None)
            return false;
        LineAt(cache, index).section = *section;
    } else if (line.kind != BlankLine) {
        SectionAt(cache, *section).last = index;
    }
    return Index(cache, index);
}

void Drop(Profile &cache) {
    Release(cache.text);
    Release(cache.lines);
    Release(cache.sections);
    Release(cache.slots);
    cache.loaded = cache.broken = cache.dirty = cache.existed = false;
    cache.encoding = AnsiText;
    cache.lineCount = cache.sectionCount = cache.slotCount = cache.indexed = 0;
    cache.head = cache.tail = None;
    cache.path[0] = '\0';
}

bool ReadWhole(platform::FileHandle file, Region &into) {
    uint64_t size = 0;
    if (!platform::FileSize(file, &size) || size > LargestFile ||
        !Reserve(into, static_cast<size_t>(size) + 1))
        return false;
    for (;;) {
        // The file may have grown since it was measured: room is made as long as it gives more.
        if (into.used == into.capacity && (into.used > LargestFile || !Reserve(into, 64 * 1024)))
            return false;
        const size_t room = into.capacity - into.used;
        const int32_t n =
            platform::ReadFromFile(file, into.base + into.used,
                                   room > 0x40000000 ? 0x40000000 : static_cast<uint32_t>(room));
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        into.used += static_cast<size_t>(n);
    }
}

// The bytes of a UTF-16 file after its mark, as UTF-8 that keeps lone surrogates. An odd last
// byte is a unit of its own, as the system reads it.
bool TakeUtf16(Profile &cache, const Region &raw, size_t from, bool big) {
    const size_t units = (raw.used - from + 1) / 2;
    if (!Reserve(cache.text, units * 3))
        return false;
    const auto *bytes = reinterpret_cast<const unsigned char *>(raw.base);
    uint16_t chunk[4096];
    size_t at = from;
    while (at < raw.used) {
        size_t count = 0;
        while (count < sizeof chunk / sizeof chunk[0] && at < raw.used) {
            const unsigned char first = bytes[at];
            const unsigned char second = at + 1 < raw.used ? bytes[at + 1] : 0;
            chunk[count++] =
                static_cast<uint16_t>(big ? (first << 8) | second : (second << 8) | first);
            at += 2;
        }
        // A pair is never split between two chunks: its first half waits for the next one.
        if (at < raw.used && count > 1 && chunk[count - 1] >= 0xd800 &&
            chunk[count - 1] <= 0xdbff) {
            --count;
            at -= 2;
        }
        cache.text.used += UnitsToUtf8(chunk, count, cache.text.base + cache.text.used,
                                       cache.text.capacity - cache.text.used);
    }
    return true;
}

void Load(Profile &cache, const char *path) {
    Drop(cache);
    const size_t length = strlen(path);
    cache.loaded = true;
    if (length >= sizeof cache.path) {
        cache.broken = true;
        return;
    }
    memcpy(cache.path, path, length + 1);
    bool ok = NewSection(cache, None) == 0;
    uint32_t error = 0;
    const platform::FileHandle file = platform::OpenFile(
        path, platform::FileReadAccess,
        platform::FileShareRead | platform::FileShareWrite | platform::FileShareDelete,
        platform::FileOpenExisting, &error);
    if (file == platform::InvalidFile) {
        cache.broken = !ok || !platform::IsMissingFileError(error);
        return;
    }
    Region raw;
    ok = ok && ReadWhole(file, raw);
    platform::CloseFile(file);
    cache.existed = true;
    const auto *bytes = reinterpret_cast<const unsigned char *>(raw.base);
    if (ok && raw.used >= 3 && bytes[0] == 0xef && bytes[1] == 0xbb && bytes[2] == 0xbf) {
        cache.encoding = Utf8Text;
        uint32_t offset;
        ok = Store(cache, raw.base + 3, raw.used - 3, &offset);
    } else if (ok && raw.used >= 2 &&
               ((bytes[0] == 0xff && bytes[1] == 0xfe) || (bytes[0] == 0xfe && bytes[1] == 0xff))) {
        cache.encoding = bytes[0] == 0xff ? Utf16LittleText : Utf16BigText;
        ok = TakeUtf16(cache, raw, 2, cache.encoding == Utf16BigText);
    } else if (ok) {
        // Plain text is taken as it stands; the region read becomes the text region.
        Release(cache.text);
        cache.text = raw;
        raw = Region{};
    }
    Release(raw);
    const uint32_t size = static_cast<uint32_t>(cache.text.used);
    uint32_t section = 0;
    for (uint32_t start = 0; ok && start < size;) {
        uint32_t stop = start;
        while (stop < size && cache.text.base[stop] != '\n' && cache.text.base[stop] != '\r')
            ++stop;
        ok = ParseLine(cache, start, stop - start, &section);
        start = stop + 1;
        if (stop + 1 < size && cache.text.base[stop] == '\r' && cache.text.base[stop + 1] == '\n')
            ++start;
    }
    if (!ok) {
        Drop(cache);
        cache.loaded = cache.broken = true;
        memcpy(cache.path, path, length + 1);
    }
}

// The cached copy of path, read if it is not the one held; the one held before is written out.
void Use(Profile &cache, const char *path) {
    if (cache.loaded && strcmp(cache.path, path) == 0)
        return;
    if (cache.loaded)
        CloseProfile(cache, cache.path);
    Load(cache, path);
}

bool Unicode(Profile &cache) {
    return cache.encoding != AnsiText;
}

// A name or value of the caller's, in the ANSI code page, in the form the file holds its text.
// Gives false when it does not fit.
bool InFileForm(Profile &cache, const char *text, size_t length, char *out, size_t capacity,
                size_t *outLength) {
    bool ascii = true;
    for (size_t i = 0; i < length && ascii; ++i)
        ascii = static_cast<unsigned char>(text[i]) < 0x80;
    if (!Unicode(cache) || ascii) {
        if (length > capacity)
            return false;
        memcpy(out, text, length);
        *outLength = length;
        return true;
    }
    uint16_t units[4096];
    if (length > sizeof units / sizeof units[0])
        return false;
    const size_t count = platform::AnsiToUtf16(text, length, units, length);
    // A lone surrogate (a byte that is no UTF-8 on Linux) has no UTF-8 form to read back from.
    if (cache.encoding == Utf8Text) {
        for (size_t i = 0; i < count; ++i) {
            const bool high = units[i] >= 0xd800 && units[i] <= 0xdbff;
            const bool low = units[i] >= 0xdc00 && units[i] <= 0xdfff;
            if (low || (high && (i + 1 == count || units[i + 1] < 0xdc00 || units[i + 1] > 0xdfff)))
                return false;
            if (high)
                ++i;
        }
    }
    *outLength = UnitsToUtf8(units, count, out, capacity);
    return count > 0 && *outLength > 0;
}

constexpr size_t LongestName = 4096;

void TrimName(const char *name, size_t *start, size_t *length) {
    while (*length > 0 && IsBlank(name[*start])) {
        ++*start;
        --*length;
    }
    while (*length > 0 && IsBlank(name[*start + *length - 1]))
        --*length;
}

// The section the caller names, or None. An empty name is the part before the first header.
uint32_t FindSection(Profile &cache, const char *section) {
    if (cache.broken || section == nullptr)
        return None;
    size_t start = 0, length = strlen(section);
    TrimName(section, &start, &length);
    if (length == 0)
        return 0;
    char name[LongestName * 3];
    size_t nameLength;
    if (!InFileForm(cache, section + start, length, name, sizeof name, &nameLength))
        return None;
    const uint32_t header = Find(cache, HeaderLine, None, name, nameLength);
    return header == None ? None : LineAt(cache, header).section;
}

uint32_t FindKey(Profile &cache, const char *section, const char *key) {
    const uint32_t index = FindSection(cache, section);
    if (index == None || key == nullptr)
        return None;
    size_t start = 0, length = strlen(key);
    TrimName(key, &start, &length);
    char name[LongestName * 3];
    size_t nameLength;
    if (!InFileForm(cache, key + start, length, name, sizeof name, &nameLength))
        return None;
    return Find(cache, KeyLine, index, name, nameLength);
}

// How much of a value of `length` characters a buffer of `capacity` takes, the way the system
// copies it: one in matching quotes loses them, and loses one character more when the buffer is
// exactly as large as the value without its first quote. *skip tells whether to skip the first.
size_t TakenOf(bool quoted, size_t length, size_t capacity, size_t *skip) {
    *skip = 0;
    if (capacity == 0)
        return 0;
    if (!quoted)
        return length < capacity - 1 ? length : capacity - 1;
    *skip = 1;
    const size_t rest = length - 1; // the value and its closing quote
    const size_t copied = rest < capacity - 1 ? rest : capacity - 1;
    return capacity >= rest ? (copied > 0 ? copied - 1 : 0) : copied;
}

bool InQuotes(const char *text, size_t length) {
    return length >= 2 && (text[0] == '"' || text[0] == '\'') && text[length - 1] == text[0];
}

// Copies a value of the caller's code page (a plain file's, or a fallback) the system's way.
uint32_t CopyPlain(const char *text, size_t length, char *out, uint32_t capacity) {
    size_t skip;
    const size_t taken = TakenOf(InQuotes(text, length), length, capacity, &skip);
    memcpy(out, text + skip, taken);
    out[taken] = '\0';
    return static_cast<uint32_t>(taken);
}

// Copies a value of a UTF-8 or UTF-16 file into the caller's code page, counting characters in
// UTF-16 units as the system does.
uint32_t CopyUnicode(Profile &cache, const char *text, size_t length, char *out,
                     uint32_t capacity) {
    const bool surrogates = cache.encoding != Utf8Text;
    const size_t count = CountUnits(text, length, surrogates);
    uint16_t ends[2] = {0, 0};
    size_t used;
    Utf8ToUnits(text, length, surrogates, ends, 1, &used);
    bool quoted = false;
    if (count >= 2 && (ends[0] == '"' || ends[0] == '\'')) {
        // The closing quote is one byte, the last of the text.
        quoted = static_cast<uint16_t>(static_cast<unsigned char>(text[length - 1])) == ends[0];
    }
    size_t skip;
    size_t taken = TakenOf(quoted, count, capacity, &skip);
    size_t at = skip; // a quote is one byte
    uint32_t written = 0;
    while (taken > 0) {
        uint16_t units[1024];
        const size_t want =
            taken < sizeof units / sizeof units[0] ? taken : sizeof units / sizeof units[0];
        size_t got = Utf8ToUnits(text + at, length - at, surrogates, units, want, &used);
        if (got == 0) {
            // A pair that the room left splits: its first half is all that is taken.
            uint16_t pair[2];
            got = Utf8ToUnits(text + at, length - at, surrogates, pair, 2, &used);
            units[0] = pair[0];
            got = 1;
        }
        char bytes[3 * 1024];
        const size_t converted = platform::Utf16ToAnsi(units, got, bytes, sizeof bytes);
        if (converted == 0 || written + converted > capacity - 1)
            break;
        memcpy(out + written, bytes, converted);
        written += static_cast<uint32_t>(converted);
        at += used;
        taken -= got;
    }
    out[written] = '\0';
    return written;
}

// The first characters of a value as UTF-16 units, cut the way a buffer of NumberBuffer
// characters cuts it.
size_t NumberUnits(Profile &cache, const Line &line, uint16_t (&units)[NumberBuffer]) {
    const char *text = TextAt(cache, line.value);
    const size_t length = line.valueLength;
    size_t count, skip;
    if (!Unicode(cache)) {
        count = TakenOf(InQuotes(text, length), length, NumberBuffer, &skip);
        for (size_t i = 0; i < count; ++i)
            units[i] = static_cast<unsigned char>(text[skip + i]);
        return count;
    }
    const bool surrogates = cache.encoding != Utf8Text;
    uint16_t head[NumberBuffer + 2];
    size_t used;
    const size_t total = CountUnits(text, length, surrogates);
    const size_t got = Utf8ToUnits(text, length, surrogates, head, NumberBuffer + 1, &used);
    const bool quoted = total >= 2 && (head[0] == '"' || head[0] == '\'') &&
                        static_cast<unsigned char>(text[length - 1]) == head[0];
    count = TakenOf(quoted, total, NumberBuffer, &skip);
    if (count + skip > got)
        count = got - skip;
    for (size_t i = 0; i < count; ++i)
        units[i] = head[skip + i];
    return count;
}

// The system's reading of a number: control characters and blanks skipped, a sign, a prefix,
// the digits of the base, wrapping modulo 2^32.
int32_t ParseNumber(const uint16_t *units, size_t count) {
    size_t at = 0;
    while (at < count && units[at] <= ' ')
        ++at;
    bool negative = false;
    if (at < count && (units[at] == '+' || units[at] == '-'))
        negative = units[at++] == '-';
    uint32_t base = 10;
    if (count - at >= 2 && units[at] == '0') {
        const uint16_t mark = units[at + 1];
        base = mark == 'b' ? 2 : mark == 'o' ? 8 : mark == 'x' ? 16 : 10;
        if (base != 10)
            at += 2;
    }
    uint32_t value = 0;
    for (; at < count; ++at) {
        const uint16_t c = units[at];
        uint32_t digit = 99;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'a' && c <= 'z')
            digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'Z')
            digit = c - 'A' + 10;
        if (digit >= base)
            break;
        value = value * base + digit;
    }
    return static_cast<int32_t>(negative ? 0u - value : value);
}

bool HoldsLineBreak(const char *text) {
    return strpbrk(text, "\r\n") != nullptr;
}

bool HasOuterBlank(const char *text, size_t length) {
    return length > 0 && (IsBlank(text[0]) || IsBlank(text[length - 1]));
}

// A value a reader would change (outer blanks, or matching quotes around it) goes in quotes.
bool NeedsQuotes(const char *value, size_t length) {
    return HasOuterBlank(value, length) || InQuotes(value, length);
}

struct Output {
    platform::FileHandle file;
    char buffer[64 * 1024];
    size_t used;
    bool failed;
};

void Drain(Output &out) {
    if (!out.failed && out.used > 0 &&
        !platform::WriteToFile(out.file, out.buffer, static_cast<uint32_t>(out.used), nullptr))
        out.failed = true;
    out.used = 0;
}

void PutBytes(Output &out, const char *bytes, size_t length) {
    while (length > 0) {
        if (out.used == sizeof out.buffer)
            Drain(out);
        const size_t room = sizeof out.buffer - out.used;
        const size_t take = length < room ? length : room;
        memcpy(out.buffer + out.used, bytes, take);
        out.used += take;
        bytes += take;
        length -= take;
    }
}

// Text of the list, in the file's encoding.
void Put(Profile &cache, Output &out, const char *text, size_t length) {
    if (cache.encoding == AnsiText || cache.encoding == Utf8Text) {
        PutBytes(out, text, length);
        return;
    }
    const bool big = cache.encoding == Utf16BigText;
    while (length > 0) {
        uint16_t units[1024];
        size_t used;
        const size_t count =
            Utf8ToUnits(text, length, true, units, sizeof units / sizeof units[0], &used);
        char bytes[2 * 1024];
        for (size_t i = 0; i < count; ++i) {
            bytes[2 * i + (big ? 1 : 0)] = static_cast<char>(units[i] & 0xff);
            bytes[2 * i + (big ? 0 : 1)] = static_cast<char>(units[i] >> 8);
        }
        PutBytes(out, bytes, 2 * count);
        text += used;
        length -= used;
    }
}

bool WriteLines(Profile &cache, platform::FileHandle file) {
    // The writer's buffer lives on the stack of the flush, never in the library's own memory.
    Output output;
    output.file = file;
    output.used = 0;
    output.failed = false;
    if (cache.encoding == Utf8Text)
        PutBytes(output, "\xef\xbb\xbf", 3);
    else if (cache.encoding == Utf16LittleText)
        PutBytes(output, "\xff\xfe", 2);
    else if (cache.encoding == Utf16BigText)
        PutBytes(output, "\xfe\xff", 2);
    for (uint32_t i = cache.head; i != None; i = LineAt(cache, i).next) {
        const Line &line = LineAt(cache, i);
        if (line.kind == KeyLine && line.changed) {
            Put(cache, output, TextAt(cache, line.name), line.nameLength);
            Put(cache, output, "=", 1);
            Put(cache, output, TextAt(cache, line.value), line.valueLength);
        } else if (!(line.kind == KeyLine && line.holdsNul && line.nameLength == 0 &&
                     !line.hasValue)) {
            // A line that a NUL begins names nothing, and goes out empty, as the system writes it.
            Put(cache, output, TextAt(cache, line.text), line.length);
        }
        Put(cache, output, "\r\n", 2);
    }
    Drain(output);
    return !output.failed;
}

// The new contents go to a replacement file beside the file, made new (so that two flushes of
// one file never write into each other's), which replaces the file only once it is complete.
// When it cannot replace the file (another program holds it), it is removed again.
bool WriteOut(Profile &cache) {
    char temporary[sizeof cache.path + 8];
    platform::FileHandle file = platform::InvalidFile;
    for (uint32_t attempt = 0; attempt < 100 && file == platform::InvalidFile; ++attempt) {
        if (!ProfileReplacementName(cache.path, attempt, temporary))
            return false;
        uint32_t error = 0;
        file = platform::OpenFile(temporary, platform::FileWriteAccess, platform::FileShareNone,
                                  platform::FileCreateNew, &error);
        if (file == platform::InvalidFile && !platform::IsExistingFileError(error))
            return false;
    }
    if (file == platform::InvalidFile)
        return false;
    if (cache.existed)
        platform::KeepFileMode(cache.path, file);
    const bool written = WriteLines(cache, file);
    platform::CloseFile(file);
    if (!written || !platform::MoveReplacingThrough(temporary, cache.path, nullptr)) {
        (void)platform::DeleteFilePath(temporary, nullptr);
        return false;
    }
    return true;
}

} // namespace

Profile::Profile() {
    head = tail = None;
}

Profile::~Profile() {
    Drop(*this);
}

namespace {

// Where the name of the file at path begins.
const char *NameOf(const char *path) {
    const char *name = path;
    for (const char *p = path; *p != '\0'; ++p) {
        if (*p == '/' || *p == '\\')
            name = p + 1;
    }
    return name;
}

// The replacement's extension for an attempt: TMP, then T01 to T99.
void ReplacementExtension(uint32_t attempt, char (&out)[4]) {
    out[0] = 'T';
    out[1] = attempt == 0 ? 'M' : static_cast<char>('0' + attempt / 10);
    out[2] = attempt == 0 ? 'P' : static_cast<char>('0' + attempt % 10);
    out[3] = '\0';
}

} // namespace

bool ProfileReplacementName(const char *path, uint32_t attempt, char (&out)[4096 + 8]) {
    const size_t length = strlen(path);
    if (length >= 4096 || attempt > 99)
        return false;
    const char *name = NameOf(path);
    const char *dot = strrchr(name, '.');
    const size_t kept = dot != nullptr && dot != name ? static_cast<size_t>(dot - path) : length;
    memcpy(out, path, kept);
    char extension[4];
    ReplacementExtension(attempt, extension);
    out[kept] = '.';
    memcpy(out + kept + 1, extension, sizeof extension);
    return true;
}

bool IsProfileReplacementName(const char *fileName, const char *name) {
    // Every replacement name ends in TMP or T01 to T99: the last two characters tell which
    // attempt alone could give the name, and only that one is compared.
    const size_t length = strlen(name);
    if (length < 2)
        return false;
    const char a = name[length - 2], b = name[length - 1];
    uint32_t attempt;
    if ((a == 'M' || a == 'm') && (b == 'P' || b == 'p'))
        attempt = 0;
    else if (a >= '0' && a <= '9' && b >= '0' && b <= '9' && (a != '0' || b != '0'))
        attempt = static_cast<uint32_t>(a - '0') * 10 + static_cast<uint32_t>(b - '0');
    else
        return false;
    char candidate[4096 + 8];
    return ProfileReplacementName(fileName, attempt, candidate) &&
           platform::EqualNoCase(candidate, strlen(candidate), name, length);
}

uint32_t ReadProfileText(Profile &cache, const char *path, const char *section, const char *key,
                         const char *fallback, char *out, uint32_t capacity) {
    if (capacity == 0)
        return 0;
    Use(cache, path);
    const uint32_t found = FindKey(cache, section, key);
    if (found != None && LineAt(cache, found).hasValue) {
        const Line &line = LineAt(cache, found);
        return Unicode(cache)
                   ? CopyUnicode(cache, TextAt(cache, line.value), line.valueLength, out, capacity)
                   : CopyPlain(TextAt(cache, line.value), line.valueLength, out, capacity);
    }
    // The fallback is copied as a value is, without the blanks at its end.
    const char *text = fallback == nullptr ? "" : fallback;
    size_t length = strlen(text);
    while (length > 0 && text[length - 1] == ' ')
        --length;
    return CopyPlain(text, length, out, capacity);
}

int32_t ReadProfileInt(Profile &cache, const char *path, const char *section, const char *key,
                       int32_t fallback) {
    Use(cache, path);
    const uint32_t found = FindKey(cache, section, key);
    if (found == None || !LineAt(cache, found).hasValue)
        return fallback;
    uint16_t units[NumberBuffer];
    const size_t count = NumberUnits(cache, LineAt(cache, found), units);
    return count == 0 ? fallback : ParseNumber(units, count);
}

uint32_t ReadProfileLine(Profile &cache, uint32_t line, char *out, uint32_t capacity) {
    if (capacity == 0)
        return 0;
    if (cache.loaded && !cache.broken && line < cache.lineCount &&
        LineAt(cache, line).kind == KeyLine && LineAt(cache, line).hasValue) {
        const Line &found = LineAt(cache, line);
        return Unicode(cache) ? CopyUnicode(cache, TextAt(cache, found.value), found.valueLength,
                                            out, capacity)
                              : CopyPlain(TextAt(cache, found.value), found.valueLength, out,
                                          capacity);
    }
    return CopyPlain("", 0, out, capacity);
}

int VisitProfileKeys(Profile &cache, const char *path, const char *section,
                     void (*visit)(void *context, const char *name, size_t length, uint32_t line),
                     void *context) {
    if (section == nullptr)
        return 0;
    Use(cache, path);
    if (cache.broken)
        return 0;
    const uint32_t index = FindSection(cache, section);
    if (index == None)
        return 1;
    // The lines of a section stand together: new keys go in after its last line.
    const uint32_t header = SectionAt(cache, index).header;
    for (uint32_t i = header == None ? cache.head : LineAt(cache, header).next;
         i != None && LineAt(cache, i).section == index; i = LineAt(cache, i).next) {
        const Line &line = LineAt(cache, i);
        if (line.kind == KeyLine)
            visit(context, TextAt(cache, line.name), line.nameLength, i);
    }
    return 1;
}

int WriteProfileText(Profile &cache, const char *path, const char *section, const char *key,
                     const char *value) {
    if (section == nullptr || key == nullptr || value == nullptr)
        return 0;
    const size_t sectionLength = strlen(section), keyLength = strlen(key);
    const size_t valueLength = strlen(value);
    // Names that would not read back as themselves, and line breaks that would make further lines
    // of the file out of a value, are refused.
    if (sectionLength == 0 || HasOuterBlank(section, sectionLength) || HoldsLineBreak(section) ||
        strchr(section, ']') != nullptr)
        return 0;
    if (keyLength == 0 || HasOuterBlank(key, keyLength) || HoldsLineBreak(key) ||
        strchr(key, '=') != nullptr || key[0] == '[')
        return 0;
    if (HoldsLineBreak(value))
        return 0;
    Use(cache, path);
    if (cache.broken)
        return 0;

    // What goes into the file: the value in the file's form, in quotes if a reader would change
    // it. Only a value that must be converted is limited in length.
    char converted[LongestName * 3];
    const char *formed = value;
    size_t formedLength = valueLength;
    if (Unicode(cache)) {
        if (!InFileForm(cache, value, valueLength, converted, sizeof converted, &formedLength))
            return 0;
        formed = converted;
    }
    const bool quoted = NeedsQuotes(value, valueLength);

    char sectionName[LongestName * 3];
    size_t sectionNameLength;
    if (!InFileForm(cache, section, sectionLength, sectionName, sizeof sectionName,
                    &sectionNameLength))
        return 0;
    uint32_t header = Find(cache, HeaderLine, None, sectionName, sectionNameLength);
    if (header == None) {
        Line line{};
        line.kind = HeaderLine;
        // Stored one after the other, the three pieces make the line "[section]".
        uint32_t close;
        if (!Store(cache, "[", 1, &line.text) ||
            !Store(cache, sectionName, sectionNameLength, &line.name) ||
            !Store(cache, "]", 1, &close))
            return 0;
        line.length = static_cast<uint32_t>(sectionNameLength + 2);
        line.nameLength = static_cast<uint32_t>(sectionNameLength);
        header = NewLine(cache, line, None);
        if (header == None)
            return 0;
        const uint32_t index = NewSection(cache, header);
        if (index == None)
            return 0;
        LineAt(cache, header).section = index;
        if (!Index(cache, header))
            return 0;
    }
    const uint32_t sectionIndex = LineAt(cache, header).section;
    char keyName[LongestName * 3];
    size_t keyNameLength;
    if (!InFileForm(cache, key, keyLength, keyName, sizeof keyName, &keyNameLength))
        return 0;
    const uint32_t found = Find(cache, KeyLine, sectionIndex, keyName, keyNameLength);
    if (found != None) {
        Line &line = LineAt(cache, found);
        // The value in place already: nothing changes, and the file is not written for it.
        const size_t quotes = quoted ? 2 : 0;
        if (line.hasValue && line.valueLength == formedLength + quotes &&
            memcmp(TextAt(cache, line.value) + quotes / 2, formed, formedLength) == 0 &&
            (!quoted || (TextAt(cache, line.value)[0] == '"' &&
                         TextAt(cache, line.value)[line.valueLength - 1] == '"')))
            return 1;
        uint32_t stored;
        if (!StoreValue(cache, formed, formedLength, quoted, &stored))
            return 0;
        line.value = stored;
        line.valueLength = static_cast<uint32_t>(formedLength + quotes);
        line.hasValue = true;
        line.changed = true;
    } else {
        Line line{};
        line.kind = KeyLine;
        line.section = sectionIndex;
        line.changed = true;
        line.hasValue = true;
        if (!Store(cache, keyName, keyNameLength, &line.name) ||
            !StoreValue(cache, formed, formedLength, quoted, &line.value))
            return 0;
        line.nameLength = static_cast<uint32_t>(keyNameLength);
        line.valueLength = static_cast<uint32_t>(formedLength + (quoted ? 2 : 0));
        const uint32_t index = NewLine(cache, line, SectionAt(cache, sectionIndex).last);
        if (index == None)
            return 0;
        SectionAt(cache, sectionIndex).last = index;
        if (!Index(cache, index))
            return 0;
    }
    cache.dirty = true;
    return 1;
}

int FlushProfile(Profile &cache, const char *path) {
    if (!cache.loaded || strcmp(cache.path, path) != 0 || !cache.dirty)
        return 1;
    if (!WriteOut(cache))
        return 0;
    cache.dirty = false;
    cache.existed = true;
    return 1;
}

int CloseProfile(Profile &cache, const char *path) {
    const int flushed = FlushProfile(cache, path);
    if (cache.loaded && strcmp(cache.path, path) == 0)
        Drop(cache);
    return flushed;
}

} // namespace korval
