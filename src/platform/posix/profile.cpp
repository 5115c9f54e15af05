// Our stand-in for the profile functions. Like the system's own, it keeps a copy of one file in
// memory: the file is read once into a list of lines with an index of its sections and keys, every
// read and write goes to that copy, and the copy is written out when the library flushes it (after
// each folder of a build and before an operation returns), or before another file is used. Writing
// out replaces the whole file at once (a temporary file beside it, then a rename), so a process
// that ends at any moment leaves the file of the last flush, never a cut one.
//
// Conventions kept from the system's functions: section and key names match without regard to
// (ASCII) case, the first of two equal names wins, blanks around names and values are not part of
// them, a value in matching quotes is read without them, a written value replaces the value where
// its key stands, a new key goes after the last line of its section, a new section at the end of
// the file. A value written is read back unchanged: one that a reader would trim or unquote is
// written in double quotes. Lines are written with CR LF; every other line stays as it stood.
#include "platform/platform.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h> // rename
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace korval::platform {

const char ProfileTemporarySuffix[] = ".tmp";

namespace {

constexpr uint32_t None = 0xffffffffu;
constexpr size_t LargestFile = size_t{1} << 30;

// Pages taken from the system and given back whole, grown by doubling.
struct Region {
    char *base = nullptr;
    size_t used = 0;
    size_t capacity = 0;
};

bool Reserve(Region &region, size_t more) {
    if (more > 0xffffffffu - region.used)
        return false; // offsets are 32-bit
    const size_t need = region.used + more;
    if (need <= region.capacity)
        return true;
    size_t capacity = region.capacity == 0 ? 64 * 1024 : region.capacity;
    while (capacity < need)
        capacity *= 2;
    void *pages =
        mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (pages == MAP_FAILED)
        return false;
    if (region.used > 0)
        memcpy(pages, region.base, region.used);
    if (region.base != nullptr)
        munmap(region.base, region.capacity);
    region.base = static_cast<char *>(pages);
    region.capacity = capacity;
    return true;
}

void Release(Region &region) {
    if (region.base != nullptr)
        munmap(region.base, region.capacity);
    region = Region{};
}

enum LineKind : uint8_t { BlankLine, OtherLine, HeaderLine, KeyLine };

struct Line {
    uint32_t text, length;       // the line as it stands, without its line end
    uint32_t name, nameLength;   // key name, or section name of a header
    uint32_t value, valueLength; // the value as read: unblanked, unquoted
    uint32_t section;            // the section the line lies in; None before the first
    uint32_t next;               // the next line of the file
    LineKind kind;
    bool changed; // written since read: goes out as name=value
};

struct Section {
    uint32_t header; // its header line
    uint32_t last;   // its last line that is not blank: new keys go after it
};

struct Cache {
    char path[4096];
    bool loaded;
    bool broken; // the file cannot be read: reads give their fallbacks, writes are refused
    bool dirty;
    bool existed;
    mode_t mode;
    Region text, lines, sections, slots;
    uint32_t lineCount, sectionCount, slotCount, indexed;
    uint32_t head, tail;
};

Cache cache;

Line &LineAt(uint32_t index) {
    return reinterpret_cast<Line *>(cache.lines.base)[index];
}
Section &SectionAt(uint32_t index) {
    return reinterpret_cast<Section *>(cache.sections.base)[index];
}
uint32_t *Slots() {
    return reinterpret_cast<uint32_t *>(cache.slots.base);
}
const char *TextAt(uint32_t offset) {
    return cache.text.base + offset;
}

bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\v' || c == '\f';
}

char Fold(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

uint32_t Hash(uint32_t section, const char *name, size_t length) {
    uint32_t h = 2166136261u ^ section;
    for (size_t i = 0; i < length; ++i)
        h = (h ^ static_cast<unsigned char>(Fold(name[i]))) * 16777619u;
    return h ^ (h >> 15);
}

// The line's index key: header lines by name alone, key lines by section and name.
uint32_t HashOf(const Line &line) {
    return Hash(line.kind == HeaderLine ? None : line.section, TextAt(line.name), line.nameLength);
}

bool Matches(const Line &line, LineKind kind, uint32_t section, const char *name, size_t length) {
    if (line.kind != kind || (kind == KeyLine && line.section != section))
        return false;
    return EqualNoCase(TextAt(line.name), line.nameLength, name, length) != 0;
}

uint32_t Find(LineKind kind, uint32_t section, const char *name, size_t length) {
    if (cache.slotCount == 0)
        return None;
    const uint32_t mask = cache.slotCount - 1;
    for (uint32_t slot = Hash(kind == HeaderLine ? None : section, name, length) & mask;;
         slot = (slot + 1) & mask) {
        const uint32_t entry = Slots()[slot];
        if (entry == 0)
            return None;
        if (Matches(LineAt(entry - 1), kind, section, name, length))
            return entry - 1;
    }
}

void Place(uint32_t index) {
    const uint32_t mask = cache.slotCount - 1;
    uint32_t slot = HashOf(LineAt(index)) & mask;
    while (Slots()[slot] != 0)
        slot = (slot + 1) & mask;
    Slots()[slot] = index + 1;
}

// Adds a header or key line to the index unless an earlier line holds the name: the first wins.
bool Index(uint32_t index) {
    Line &line = LineAt(index);
    if (line.kind != HeaderLine && (line.kind != KeyLine || line.section == None))
        return true;
    if (Find(line.kind, line.section, TextAt(line.name), line.nameLength) != None)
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
            const Line &other = LineAt(i);
            if (other.kind == HeaderLine || (other.kind == KeyLine && other.section != None)) {
                if (Find(other.kind, other.section, TextAt(other.name), other.nameLength) == None) {
                    Place(i);
                    ++cache.indexed;
                }
            }
        }
    }
    Place(index);
    ++cache.indexed;
    return true;
}

// Appends a line record after `after` (None: at the end of the file).
uint32_t NewLine(const Line &fields, uint32_t after) {
    if (!Reserve(cache.lines, sizeof(Line)))
        return None;
    const uint32_t index = cache.lineCount++;
    cache.lines.used += sizeof(Line);
    Line &line = LineAt(index);
    line = fields;
    if (after == None)
        after = cache.tail;
    if (after == None) {
        line.next = cache.head;
        cache.head = index;
        if (cache.tail == None)
            cache.tail = index;
    } else {
        line.next = LineAt(after).next;
        LineAt(after).next = index;
        if (cache.tail == after)
            cache.tail = index;
    }
    return index;
}

uint32_t NewSection(uint32_t header) {
    if (!Reserve(cache.sections, sizeof(Section)))
        return None;
    const uint32_t index = cache.sectionCount++;
    cache.sections.used += sizeof(Section);
    SectionAt(index) = Section{header, header};
    return index;
}

// Stores bytes in the text region and gives their offset.
bool Store(const char *bytes, size_t length, uint32_t *offset) {
    if (!Reserve(cache.text, length))
        return false;
    *offset = static_cast<uint32_t>(cache.text.used);
    if (length > 0)
        memcpy(cache.text.base + cache.text.used, bytes, length);
    cache.text.used += length;
    return true;
}

void Trim(const char *base, uint32_t *start, uint32_t *length) {
    while (*length > 0 && IsBlank(base[*start])) {
        ++*start;
        --*length;
    }
    while (*length > 0 && IsBlank(base[*start + *length - 1]))
        --*length;
}

// Classifies one line of the text region and files it at the end of the list.
bool ParseLine(uint32_t start, uint32_t length, uint32_t *section) {
    const char *base = cache.text.base;
    Line line{};
    line.text = start;
    line.length = length;
    line.section = *section;
    line.kind = OtherLine;
    uint32_t at = start, left = length;
    Trim(base, &at, &left);
    const char *close =
        left > 0 ? static_cast<const char *>(memchr(base + at, ']', left)) : nullptr;
    const char *equals =
        left > 0 ? static_cast<const char *>(memchr(base + at, '=', left)) : nullptr;
    if (left == 0) {
        line.kind = BlankLine;
    } else if (base[at] == '[' && close != nullptr) {
        line.kind = HeaderLine;
        line.name = at + 1;
        line.nameLength = static_cast<uint32_t>(close - (base + at + 1));
        Trim(base, &line.name, &line.nameLength);
    } else if (equals != nullptr) {
        line.kind = KeyLine;
        line.name = at;
        line.nameLength = static_cast<uint32_t>(equals - (base + at));
        Trim(base, &line.name, &line.nameLength);
        line.value = static_cast<uint32_t>(equals - base) + 1;
        line.valueLength = at + left - line.value;
        Trim(base, &line.value, &line.valueLength);
        const char first = base[line.value];
        if (line.valueLength >= 2 && (first == '"' || first == '\'') &&
            base[line.value + line.valueLength - 1] == first) {
            line.value += 1;
            line.valueLength -= 2;
        }
    }
    const uint32_t index = NewLine(line, None);
    if (index == None)
        return false;
    if (line.kind == HeaderLine) {
        *section = NewSection(index);
        if (*section == None)
            return false;
        LineAt(index).section = *section;
    } else if (line.kind != BlankLine && *section != None) {
        SectionAt(*section).last = index;
    }
    return Index(index);
}

void Drop() {
    Release(cache.text);
    Release(cache.lines);
    Release(cache.sections);
    Release(cache.slots);
    cache.loaded = cache.broken = cache.dirty = cache.existed = false;
    cache.lineCount = cache.sectionCount = cache.slotCount = cache.indexed = 0;
    cache.head = cache.tail = None;
    cache.path[0] = '\0';
}

bool ReadWhole(int fd, size_t size) {
    if (!Reserve(cache.text, size + 1))
        return false;
    for (;;) {
        // The file may have grown since it was measured: room is made as long as it gives more.
        if (cache.text.used == cache.text.capacity &&
            (cache.text.used > LargestFile || !Reserve(cache.text, 64 * 1024)))
            return false;
        const ssize_t n =
            read(fd, cache.text.base + cache.text.used, cache.text.capacity - cache.text.used);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        cache.text.used += static_cast<size_t>(n);
    }
}

void Load(const char *path) {
    Drop();
    const size_t length = strlen(path);
    cache.loaded = true;
    if (length >= sizeof cache.path) {
        cache.broken = true;
        return;
    }
    memcpy(cache.path, path, length + 1);
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        cache.broken = errno != ENOENT;
        return;
    }
    struct stat info;
    bool ok = fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
              static_cast<size_t>(info.st_size) <= LargestFile &&
              ReadWhole(fd, static_cast<size_t>(info.st_size));
    close(fd);
    cache.existed = true;
    cache.mode = info.st_mode & 07777;
    const uint32_t size = static_cast<uint32_t>(cache.text.used);
    uint32_t section = None;
    for (uint32_t start = 0; ok && start < size;) {
        const char *end = static_cast<const char *>(memchr(TextAt(start), '\n', size - start));
        const uint32_t stop = end == nullptr ? size : static_cast<uint32_t>(end - cache.text.base);
        uint32_t lineLength = stop - start;
        if (lineLength > 0 && cache.text.base[start + lineLength - 1] == '\r')
            --lineLength;
        ok = ParseLine(start, lineLength, &section);
        start = stop + 1;
    }
    if (!ok) {
        Drop();
        cache.loaded = cache.broken = true;
        memcpy(cache.path, path, length + 1);
    }
}

// The cached copy of path, read if it is not the one held; the one held before is written out.
void Use(const char *path) {
    if (cache.loaded && strcmp(cache.path, path) == 0)
        return;
    if (cache.loaded)
        CloseProfile(cache.path);
    Load(path);
}

uint32_t FindKey(const char *section, const char *key) {
    if (cache.broken || section == nullptr || key == nullptr)
        return None;
    const uint32_t header = Find(HeaderLine, None, section, strlen(section));
    if (header == None)
        return None;
    return Find(KeyLine, LineAt(header).section, key, strlen(key));
}

bool HoldsLineBreak(const char *text) {
    return strpbrk(text, "\r\n") != nullptr;
}

bool HasOuterBlank(const char *text, size_t length) {
    return length > 0 && (IsBlank(text[0]) || IsBlank(text[length - 1]));
}

// A value a reader would change (outer blanks, or matching quotes around it) goes in quotes.
bool NeedsQuotes(const char *value, size_t length) {
    return HasOuterBlank(value, length) ||
           (length >= 2 && (value[0] == '"' || value[0] == '\'') && value[length - 1] == value[0]);
}

struct Output {
    int fd;
    char buffer[64 * 1024];
    size_t used;
    bool failed;
};

void Flush(Output &out) {
    size_t done = 0;
    while (!out.failed && done < out.used) {
        const ssize_t n = write(out.fd, out.buffer + done, out.used - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            out.failed = true;
        else
            done += static_cast<size_t>(n);
    }
    out.used = 0;
}

void Put(Output &out, const char *bytes, size_t length) {
    while (length > 0) {
        if (out.used == sizeof out.buffer)
            Flush(out);
        const size_t room = sizeof out.buffer - out.used;
        const size_t take = length < room ? length : room;
        memcpy(out.buffer + out.used, bytes, take);
        out.used += take;
        bytes += take;
        length -= take;
    }
}

Output output;

bool WriteLines(int fd) {
    output.fd = fd;
    output.used = 0;
    output.failed = false;
    if (cache.existed)
        (void)fchmod(fd, cache.mode);
    for (uint32_t i = cache.head; i != None; i = LineAt(i).next) {
        const Line &line = LineAt(i);
        if (line.changed) {
            Put(output, TextAt(line.name), line.nameLength);
            Put(output, "=", 1);
            const bool quoted = NeedsQuotes(TextAt(line.value), line.valueLength);
            if (quoted)
                Put(output, "\"", 1);
            Put(output, TextAt(line.value), line.valueLength);
            if (quoted)
                Put(output, "\"", 1);
        } else {
            Put(output, TextAt(line.text), line.length);
        }
        Put(output, "\r\n", 2);
    }
    Flush(output);
    return !output.failed;
}

// The new contents go to the temporary file beside the file, which replaces the file only once it
// is complete. A process that ends while writing leaves that temporary file, which the next flush
// writes anew; a build never records it (ProfileTemporarySuffix).
bool WriteNamed(const char *temporary) {
    const int fd = open(temporary, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0)
        return false;
    const bool written = WriteLines(fd);
    if (close(fd) != 0 || !written) {
        unlink(temporary);
        return false;
    }
    return true;
}

bool WriteOut() {
    char temporary[sizeof cache.path + 8];
    const size_t length = strlen(cache.path);
    if (length + sizeof ".tmp" > sizeof temporary)
        return false;
    memcpy(temporary, cache.path, length);
    memcpy(temporary + length, ProfileTemporarySuffix, sizeof ".tmp");
    if (!WriteNamed(temporary))
        return false;
    if (rename(temporary, cache.path) != 0) {
        unlink(temporary);
        return false;
    }
    return true;
}

} // namespace

uint32_t ReadProfileText(const char *path, const char *section, const char *key,
                         const char *fallback, char *out, uint32_t capacity) {
    if (capacity == 0)
        return 0;
    Use(path);
    const uint32_t found = FindKey(section, key);
    const char *text = fallback == nullptr ? "" : fallback;
    size_t length = strlen(text);
    if (found != None) {
        text = TextAt(LineAt(found).value);
        length = LineAt(found).valueLength;
    }
    if (length > capacity - 1)
        length = capacity - 1;
    memcpy(out, text, length);
    out[length] = '\0';
    return static_cast<uint32_t>(length);
}

int32_t ReadProfileInt(const char *path, const char *section, const char *key, int32_t fallback) {
    Use(path);
    const uint32_t found = FindKey(section, key);
    if (found == None || LineAt(found).valueLength == 0)
        return fallback;
    const char *p = TextAt(LineAt(found).value);
    const char *end = p + LineAt(found).valueLength;
    while (p < end && IsBlank(*p))
        ++p;
    bool negative = false;
    if (p < end && (*p == '+' || *p == '-'))
        negative = *p++ == '-';
    uint32_t value = 0;
    for (; p < end && *p >= '0' && *p <= '9'; ++p)
        value = value * 10 + static_cast<uint32_t>(*p - '0');
    return static_cast<int32_t>(negative ? 0u - value : value);
}

int VisitProfileKeys(const char *path, const char *section,
                     void (*visit)(void *context, const char *name, size_t length), void *context) {
    if (section == nullptr)
        return 0;
    Use(path);
    if (cache.broken)
        return 0;
    const uint32_t header = Find(HeaderLine, None, section, strlen(section));
    if (header == None)
        return 1;
    // The lines of a section stand together: new keys go in after its last line.
    const uint32_t index = LineAt(header).section;
    for (uint32_t i = LineAt(header).next; i != None && LineAt(i).section == index;
         i = LineAt(i).next) {
        const Line &line = LineAt(i);
        if (line.kind == KeyLine)
            visit(context, TextAt(line.name), line.nameLength);
    }
    return 1;
}

int WriteProfileText(const char *path, const char *section, const char *key, const char *value) {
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
    Use(path);
    if (cache.broken)
        return 0;

    uint32_t header = Find(HeaderLine, None, section, sectionLength);
    if (header == None) {
        Line line{};
        line.kind = HeaderLine;
        // Stored one after the other, the three pieces make the line "[section]".
        uint32_t close;
        if (!Store("[", 1, &line.text) || !Store(section, sectionLength, &line.name) ||
            !Store("]", 1, &close))
            return 0;
        line.length = static_cast<uint32_t>(sectionLength + 2);
        line.nameLength = static_cast<uint32_t>(sectionLength);
        header = NewLine(line, None);
        if (header == None)
            return 0;
        const uint32_t index = NewSection(header);
        if (index == None)
            return 0;
        LineAt(header).section = index;
        if (!Index(header))
            return 0;
    }
    const uint32_t sectionIndex = LineAt(header).section;
    uint32_t stored;
    if (!Store(value, valueLength, &stored))
        return 0;
    const uint32_t found = Find(KeyLine, sectionIndex, key, keyLength);
    if (found != None) {
        Line &line = LineAt(found);
        line.value = stored;
        line.valueLength = static_cast<uint32_t>(valueLength);
        line.changed = true;
    } else {
        Line line{};
        line.kind = KeyLine;
        line.section = sectionIndex;
        line.changed = true;
        if (!Store(key, keyLength, &line.name))
            return 0;
        line.nameLength = static_cast<uint32_t>(keyLength);
        line.value = stored;
        line.valueLength = static_cast<uint32_t>(valueLength);
        const uint32_t index = NewLine(line, SectionAt(sectionIndex).last);
        if (index == None)
            return 0;
        SectionAt(sectionIndex).last = index;
        if (!Index(index))
            return 0;
    }
    cache.dirty = true;
    return 1;
}

int FlushProfile(const char *path) {
    if (!cache.loaded || strcmp(cache.path, path) != 0 || !cache.dirty)
        return 1;
    if (!WriteOut())
        return 0;
    cache.dirty = false;
    cache.existed = true;
    return 1;
}

int CloseProfile(const char *path) {
    const int flushed = FlushProfile(path);
    if (cache.loaded && strcmp(cache.path, path) == 0)
        Drop();
    return flushed;
}

} // namespace korval::platform
