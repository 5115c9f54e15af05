// Verification: the file of every entry must exist and have the recorded signature and size.
#include "manifest/manifest.h"

#include "frame/text.h"
#include "korval.h"
#include "md5/signature.h"
#include "md5/signing_pool.h"

#include <stdint.h>
#include <string.h>

namespace korval {

namespace {

// Steps 1 to 3 shared by both operations: 0 when there is nothing to verify (the failure list is
// then untouched), otherwise the section result of FILES. *readable tells the two apart.
int32_t VerifyFilesSection(Session &session, Profile &profile, const char *folder, char *failures,
                           char (&manifestPath)[PathBufferSize], char (&folderText)[PathBufferSize],
                           bool *verified) {
    *verified = false;
    if (!FormFolderText(folder, folderText) || !FormManifestPath(folderText, manifestPath))
        return 0;
    if (!PathExists(manifestPath))
        return 0;
    const int32_t count = ReadProfileInt(profile, manifestPath, ProductSection, "NextFile", 0);
    if (count <= 0) {
        (void)CloseProfile(profile, manifestPath);
        return 0;
    }
    *verified = true;
    return VerifySection(session, profile, manifestPath, FilesSection, folderText, count, failures);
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
    if (length <= prefix || length > prefix + 10)
        return -1;
    // Key names match in ASCII case only, as the profile reader matches them.
    for (size_t i = 0; i < prefix; ++i) {
        if ((name[i] | 0x20) != "file"[i])
            return -1;
    }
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

// Heap sort, highest first: no memory of its own, and n log n for any order the keys stand in.
void SiftDown(int32_t *items, size_t root, size_t count) {
    for (;;) {
        size_t child = 2 * root + 1;
        if (child >= count)
            return;
        if (child + 1 < count && items[child + 1] < items[child])
            ++child;
        if (items[root] <= items[child])
            return;
        const int32_t held = items[root];
        items[root] = items[child];
        items[child] = held;
        root = child;
    }
}

void SortDescending(int32_t *items, size_t count) {
    for (size_t i = count / 2; i > 0; --i)
        SiftDown(items, i - 1, count);
    for (size_t end = count; end > 1; --end) {
        const int32_t lowest = items[0];
        items[0] = items[end - 1];
        items[end - 1] = lowest;
        SiftDown(items, 0, end - 1);
    }
}

} // namespace

int EntryMatches(const char *computed, const platform::FileAttributeRecord *attributes,
                 const char *signature, int32_t size) {
    if (computed == nullptr || attributes == nullptr)
        return 0;
    if (!platform::EqualNoCase(computed, strlen(computed), signature, strlen(signature)))
        return 0;
    return attributes->sizeLow == static_cast<uint32_t>(size) ? 1 : 0;
}

int VerifyEntry(Session &session, const char *fullPath, const char *signature, int32_t size,
                const char *date) {
    (void)date; // dates are recorded for people, not compared
    if (!PathExists(fullPath))
        return 0;
    char computed[ManifestTextSize];
    if (!SignFileFor(session, ReportToMessageBox, computed, fullPath))
        return 0;
    platform::FileAttributeRecord attributes;
    if (!platform::QueryFileAttributes(fullPath, &attributes))
        return 0;
    return EntryMatches(computed, &attributes, signature, size);
}

namespace {

// One section's verification as the signing pool sees it: the entries are handed over from the
// highest index down, and each comes back signed to be compared.
struct SectionWalk {
    Profile *profile;
    const char *manifestPath;
    const char *section;
    const char *folderText;
    const EntryIndexes *indexes;
    size_t at;
    char *failures;
    int32_t wellFormed;
    bool failed;
};

// The next well-formed entry: path holds its full path (empty when it does not fit, so that it is
// never listed), note its signature, number its size. A missing file fails without being opened.
bool NextEntryOfSection(void *context, SigningItem *item) {
    SectionWalk &walk = *static_cast<SectionWalk *>(context);
    while (walk.at < walk.indexes->used) {
        const size_t at = walk.at++;
        const int32_t index = walk.indexes->items[at];
        if (at > 0 && walk.indexes->items[at - 1] == index)
            continue; // a key given twice: the first one stands, read once
        char key[ManifestTextSize];
        FormKeyName(index, key);
        char value[ManifestTextSize];
        ReadProfileText(*walk.profile, walk.manifestPath, walk.section, key, "", value,
                        sizeof value);
        ManifestEntry entry;
        if (!ReadEntry(value, &entry))
            continue;
        ToPlatformSeparators(entry.relativePath);
        // A full path that does not fit names no file: the entry fails, and is too long to list.
        if (!CopyText(item->path, walk.folderText) || !AppendText(item->path, entry.relativePath))
            item->path[0] = '\0';
        item->sign = item->path[0] != '\0' && PathExists(item->path);
        (void)CopyText(item->note, entry.signature);
        item->number = entry.size;
        return true;
    }
    return false;
}

void CompareEntry(void *context, const SigningItem &item) {
    SectionWalk &walk = *static_cast<SectionWalk *>(context);
    const char *computed = item.signedFile ? item.signature : nullptr;
    if (!EntryMatches(computed, item.haveAttributes ? &item.attributes : nullptr, item.note,
                      item.number)) {
        if (item.path[0] != '\0' &&
            strlen(walk.failures) + strlen(item.path) + 10 < ManifestTextSize) {
            (void)AppendText(walk.failures, FailureListSize, item.path);
            (void)AppendText(walk.failures, FailureListSize, ",");
        }
        walk.failed = true;
    }
    ++walk.wellFormed;
}

} // namespace

int32_t VerifySection(Session &session, Profile &profile, const char *manifestPath,
                      const char *section, const char *folderText, int32_t count, char *failures) {
    failures[0] = '\0';
    if (count <= 0)
        return 0;
    // Only the indexes that have a key can hold an entry: the section's names are read once, and
    // an index without a key, which would read as empty and be skipped, is never looked at.
    EntryIndexes indexes{count};
    const bool listed =
        VisitProfileKeys(profile, manifestPath, section, TakeEntryIndex, &indexes) != 0 &&
        !indexes.failed;
    if (!listed) {
        // Entries that cannot be listed cannot be verified: the section fails.
        platform::GivePagesBack(indexes.items, indexes.capacity * sizeof(int32_t));
        return 0;
    }
    SortDescending(indexes.items, indexes.used);

    SectionWalk walk{&profile, manifestPath, section, folderText, &indexes, 0, failures, 0, false};
    SigningPool pool;
    StartSigning(&pool, session);
    SignInOrder(&pool, NextEntryOfSection, CompareEntry, &walk);
    EndSigning(&pool);
    platform::GivePagesBack(indexes.items, indexes.capacity * sizeof(int32_t));
    return walk.failed ? 0 : walk.wellFormed;
}

int32_t ManifestVerify(Session &session, const char *folder, char *failures) {
    char manifestPath[PathBufferSize];
    char folderText[PathBufferSize];
    bool verified;
    Profile profile;
    const int32_t result =
        VerifyFilesSection(session, profile, folder, failures, manifestPath, folderText, &verified);
    if (!verified)
        return 0;
    int32_t total = result;
    if (result != 0) {
        const int32_t excluded =
            ReadProfileInt(profile, manifestPath, ProductSection, "NextFileExc", 0);
        if (excluded != 0)
            total = static_cast<int32_t>(
                static_cast<uint32_t>(result) +
                static_cast<uint32_t>(VerifySection(session, profile, manifestPath, ExcludedSection,
                                                    folderText, excluded, failures)));
    }
    (void)CloseProfile(profile, manifestPath);
    return total;
}

int32_t ManifestVerifyFiles(Session &session, const char *folder, char *failures) {
    char manifestPath[PathBufferSize];
    char folderText[PathBufferSize];
    bool verified;
    Profile profile;
    (void)VerifyFilesSection(session, profile, folder, failures, manifestPath, folderText,
                             &verified);
    if (verified)
        (void)CloseProfile(profile, manifestPath);
    // The failure list is this operation's only answer.
    return 0;
}

} // namespace korval
