// The parts of MANIFEST.TXT that building and verification share: where it lies, its key names,
// its separators, and one entry formed and read back.
#include "manifest/manifest.h"

#include "frame/text.h"

#include <string.h>

namespace korval {

namespace {

// Signed decimal, no leading zeros.
bool AppendSigned(char (&out)[ManifestTextSize], int32_t value) {
    char digits[12];
    if (value < 0) {
        digits[0] = '-';
        if (!FormatUnsigned(digits + 1, sizeof digits - 1, 0u - static_cast<uint32_t>(value)))
            return false;
    } else if (!FormatUnsigned(digits, sizeof digits, static_cast<uint32_t>(value))) {
        return false;
    }
    return AppendText(out, digits);
}

bool AppendUnsigned(char (&out)[ManifestTextSize], uint32_t value) {
    char digits[11];
    return FormatUnsigned(digits, sizeof digits, value) && AppendText(out, digits);
}

// Cuts text after at most limit bytes, never inside a double-byte character.
void CutAtCharacter(char *text, size_t limit) {
    char *p = text;
    while (*p != '\0') {
        char *next = const_cast<char *>(platform::NextChar(p));
        if (static_cast<size_t>(next - text) > limit)
            break;
        p = next;
    }
    *p = '\0';
}

void MapSeparators(char *path, char from, char to) {
    if (from == to)
        return;
    for (char *p = path; *p != '\0'; p = const_cast<char *>(platform::NextChar(p))) {
        if (*p == from)
            *p = to;
    }
}

} // namespace

bool FormFolderText(const char *folder, char (&out)[PathBufferSize]) {
    if (!CopyText(out, folder))
        return false;
    const size_t length = strlen(out);
    // The last character, stepped to as a whole, so that a trail byte is never taken for one.
    if (length > 0 && *platform::PrevChar(out, out + length) == platform::PathSeparator &&
        platform::PrevChar(out, out + length) == out + length - 1)
        return true;
    const char separator[2] = {platform::PathSeparator, '\0'};
    return AppendText(out, separator);
}

bool FormManifestPath(const char *folderText, char (&out)[PathBufferSize]) {
    return CopyText(out, folderText) && AppendText(out, ManifestFileName);
}

void FormDecimal(int32_t value, char (&out)[ManifestTextSize]) {
    out[0] = '\0';
    (void)AppendSigned(out, value);
}

void FormKeyName(int32_t index, char (&out)[ManifestTextSize]) {
    (void)CopyText(out, "File");
    (void)AppendSigned(out, index);
}

void ToPlatformSeparators(char *path) {
    MapSeparators(path, '\\', platform::PathSeparator);
}

void ToManifestSeparators(char *path) {
    MapSeparators(path, platform::PathSeparator, '\\');
}

void FormEntry(const char *relativePath, const char *signature,
               const platform::FileAttributeRecord *attributes, char (&out)[ManifestTextSize]) {
    bool whole = CopyText(out, relativePath) && AppendText(out, ",") &&
                 AppendText(out, signature) && AppendText(out, ",");
    platform::CalendarDate date;
    if (whole && attributes != nullptr) {
        whole =
            AppendSigned(out, static_cast<int32_t>(attributes->sizeLow)) && AppendText(out, ",");
        if (whole && platform::LocalDateOfFileTime(attributes->lastWriteTime, &date))
            whole = AppendUnsigned(out, date.year) && AppendText(out, "-") &&
                    AppendUnsigned(out, date.month) && AppendText(out, "-") &&
                    AppendUnsigned(out, date.day);
    } else if (whole) {
        whole = AppendText(out, ",");
    }
    if (whole)
        return;
    // No field may be cut: the path alone, with three commas, fails verification wherever it
    // points, since no file has an empty signature.
    (void)CopyText(out, relativePath);
    CutAtCharacter(out, ManifestTextSize - 4);
    (void)AppendText(out, ",,,");
}

bool ReadEntry(const char *value, ManifestEntry *out) {
    if (value == nullptr || value[0] == '\0')
        return false;
    const char *first = FindChar(value, ',');
    const char *second = first == nullptr ? nullptr : FindChar(first + 1, ',');
    const char *third = second == nullptr ? nullptr : FindChar(second + 1, ',');
    if (third == nullptr)
        return false;
    char size[ManifestTextSize];
    out->relativePath[0] = out->signature[0] = size[0] = '\0';
    // Each field is a piece of a value of at most 259 characters: none can be cut.
    (void)AppendBytes(out->relativePath, sizeof out->relativePath, value,
                      static_cast<size_t>(first - value));
    (void)AppendBytes(out->signature, sizeof out->signature, first + 1,
                      static_cast<size_t>(second - first - 1));
    (void)AppendBytes(size, sizeof size, second + 1, static_cast<size_t>(third - second - 1));
    out->size = ReadDecimal(size);
    (void)CopyText(out->date, third + 1);
    return true;
}

} // namespace korval
