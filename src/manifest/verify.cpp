// Verification: the file of every entry must exist and have the recorded signature and size.
#include "manifest/manifest.h"

#include "frame/text.h"
#include "korval.h"
#include "md5/signature.h"

#include <algorithm>
#include <stdint.h>
#include <string.h>

namespace korval {

namespace {

// Steps 1 to 3 shared by both operations: 0 when there is nothing to verify (the failure list is
// then untouched), otherwise the section result of FILES. *readable tells the two apart.
int32_t VerifyFilesSection(const char *folder, char *failures, char (&manifestPath)[PathBufferSize],
                           char (&folderText)[PathBufferSize], bool *verified) {
    *verified = false;
    if (!FormFolderText(folder, folderText) || !FormManifestPath(folderText, manifestPath))
        return 0;
    if (!PathExists(manifestPath))
        return 0;
    const int32_t count = platform::ReadProfileInt(manifestPath, ProductSection, "NextFile", 0);
    if (count <= 0) {
        (void)platform::CloseProfile(manifestPath);
        return 0;
    }
    *verified = true;
    return VerifySection(manifestPath, FilesSection, folderText, count, failures);
}

// The indexes of a section's entry keys below the count, gathered from its key names.
struct EntryIndexes {
    int32_t count;
    int32_t *items = nullptr;
    size_t used = 0, capacity = 0;
    bool failed = false;
};

// The index of a key named "File" (any case) and the index in the form the library writes it:
// decimal, no sign, no leading zero, "0" alone for File0. -1 for any other name.
int32_t EntryIndexOf(const char *name, size_t length) {
    constexpr size_t prefix = 4;
    if (length <= prefix || length > prefix + 10 ||
        !platform::EqualNoCase(name, prefix, "File", prefix))
        return -1;
    const char *digits = name + prefix;
    const size_t digitCount = length - prefix;
    if (digits[0] == '0' && digitCount > 1)
        return -1;
    int64_t value = 0;
    for (size_t i = 0; i < digitCount; ++i) {
        if (digits[i] < '0' || digits[i] > '9')
            return -1;
        value = value * 10 + (digits[i] - '0');
    }
    return value > INT32_MAX ? -1 : static_cast<int32_t>(value);
}

void TakeEntryIndex(void *context, const char *name, size_t length) {
    EntryIndexes &indexes = *static_cast<EntryIndexes *>(context);
    const int32_t index = EntryIndexOf(name, length);
    if (index < 0 || index >= indexes.count || indexes.failed)
        return;
    if (indexes.used == indexes.capacity) {
        const size_t capacity = indexes.capacity == 0 ? 4096 : indexes.capacity * 2;
        auto *items = static_cast<int32_t *>(platform::TakePages(capacity * sizeof(int32_t)));
        if (items == nullptr) {
            indexes.failed = true;
            return;
        }
        if (indexes.used > 0)
            memcpy(items, indexes.items, indexes.used * sizeof(int32_t));
        platform::GivePagesBack(indexes.items, indexes.capacity * sizeof(int32_t));
        indexes.items = items;
        indexes.capacity = capacity;
    }
    indexes.items[indexes.used++] = index;
}

} // namespace

int VerifyEntry(const char *fullPath, const char *signature, int32_t size, const char *date) {
    (void)date; // dates are recorded for people, not compared
    if (!PathExists(fullPath))
        return 0;
    char computed[ManifestTextSize];
    if (!MD5SigFromFile(ReportToMessageBox, computed, fullPath))
        return 0;
    platform::FileAttributeRecord attributes;
    if (!platform::QueryFileAttributes(fullPath, &attributes))
        return 0;
    if (!platform::EqualNoCase(computed, strlen(computed), signature, strlen(signature)))
        return 0;
    return attributes.sizeLow == static_cast<uint32_t>(size) ? 1 : 0;
}

int32_t VerifySection(const char *manifestPath, const char *section, const char *folderText,
                      int32_t count, char *failures) {
    failures[0] = '\0';
    if (count <= 0)
        return 0;
    // Only the indexes that have a key can hold an entry: the section's names are read once, and
    // an index without a key, which would read as empty and be skipped, is never looked at.
    EntryIndexes indexes{count};
    const bool listed =
        platform::VisitProfileKeys(manifestPath, section, TakeEntryIndex, &indexes) != 0 &&
        !indexes.failed;
    if (!listed) {
        // Entries that cannot be listed cannot be verified: the section fails.
        platform::GivePagesBack(indexes.items, indexes.capacity * sizeof(int32_t));
        return 0;
    }
    std::sort(indexes.items, indexes.items + indexes.used,
              [](int32_t a, int32_t b) { return a > b; });

    int32_t wellFormed = 0;
    bool failed = false;
    for (size_t at = 0; at < indexes.used; ++at) {
        const int32_t index = indexes.items[at];
        if (at > 0 && indexes.items[at - 1] == index)
            continue; // a key given twice: the first one stands, read once
        char key[ManifestTextSize];
        FormKeyName(index, key);
        char value[ManifestTextSize];
        platform::ReadProfileText(manifestPath, section, key, "", value, sizeof value);
        ManifestEntry entry;
        if (!ReadEntry(value, &entry))
            continue;
        ToPlatformSeparators(entry.relativePath);
        // A full path that does not fit names no file: the entry fails, and is too long to list.
        char fullPath[PathBufferSize];
        const bool fits =
            CopyText(fullPath, folderText) && AppendText(fullPath, entry.relativePath);
        if (!fits || !VerifyEntry(fullPath, entry.signature, entry.size, entry.date)) {
            if (fits && strlen(failures) + strlen(fullPath) + 10 < ManifestTextSize) {
                (void)AppendText(failures, FailureListSize, fullPath);
                (void)AppendText(failures, FailureListSize, ",");
            }
            failed = true;
        }
        ++wellFormed;
    }
    platform::GivePagesBack(indexes.items, indexes.capacity * sizeof(int32_t));
    return failed ? 0 : wellFormed;
}

int32_t ManifestVerify(const char *folder, char *failures) {
    char manifestPath[PathBufferSize];
    char folderText[PathBufferSize];
    bool verified;
    const int32_t result =
        VerifyFilesSection(folder, failures, manifestPath, folderText, &verified);
    if (!verified)
        return 0;
    int32_t total = result;
    if (result != 0) {
        const int32_t excluded =
            platform::ReadProfileInt(manifestPath, ProductSection, "NextFileExc", 0);
        if (excluded != 0)
            total = static_cast<int32_t>(
                static_cast<uint32_t>(result) +
                static_cast<uint32_t>(
                    VerifySection(manifestPath, ExcludedSection, folderText, excluded, failures)));
    }
    (void)platform::CloseProfile(manifestPath);
    return total;
}

int32_t ManifestVerifyFiles(const char *folder, char *failures) {
    char manifestPath[PathBufferSize];
    char folderText[PathBufferSize];
    bool verified;
    (void)VerifyFilesSection(folder, failures, manifestPath, folderText, &verified);
    if (verified)
        (void)platform::CloseProfile(manifestPath);
    // The failure list is this operation's only answer.
    return 0;
}

} // namespace korval
