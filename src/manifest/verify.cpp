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

// A key line of a section whose name is an entry index below the count: the index, the line, and
// where the line stands among the section's keys.
struct EntryKey {
    int32_t index;
    uint32_t order;
    uint32_t line;
};

// The section's entry keys below the count, gathered in one pass over its lines.
struct EntryKeys {
    int32_t count;
    EntryKey *items = nullptr;
    size_t used = 0, capacity = 0;
    uint32_t visited = 0;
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

void TakeEntryKey(void *context, const char *name, size_t length, uint32_t line) {
    EntryKeys &keys = *static_cast<EntryKeys *>(context);
    const uint32_t order = keys.visited++;
    const int32_t index = EntryIndexOf(name, length);
    if (index < 0 || index >= keys.count || keys.failed)
        return;
    if (keys.used == keys.capacity) {
        const size_t capacity = keys.capacity == 0 ? 4096 : keys.capacity * 2;
        auto *items = static_cast<EntryKey *>(platform::TakePages(capacity * sizeof(EntryKey)));
        if (items == nullptr) {
            keys.failed = true;
            return;
        }
        if (keys.used > 0)
            memcpy(items, keys.items, keys.used * sizeof(EntryKey));
        platform::GivePagesBack(keys.items, keys.capacity * sizeof(EntryKey));
        keys.items = items;
        keys.capacity = capacity;
    }
    keys.items[keys.used++] = EntryKey{index, order, line};
}

// The order of verification: the highest index first, and of two keys of one index (which the
// reader takes as one, the first in the file standing) the first in the file first.
bool ComesBefore(const EntryKey &a, const EntryKey &b) {
    return a.index != b.index ? a.index > b.index : a.order < b.order;
}

// Heap sort: no memory of its own, and n log n for any order the keys stand in.
void SiftDown(EntryKey *items, size_t root, size_t count) {
    for (;;) {
        size_t child = 2 * root + 1;
        if (child >= count)
            return;
        if (child + 1 < count && ComesBefore(items[child], items[child + 1]))
            ++child;
        if (!ComesBefore(items[root], items[child]))
            return;
        const EntryKey held = items[root];
        items[root] = items[child];
        items[child] = held;
        root = child;
    }
}

void SortForVerification(EntryKey *items, size_t count) {
    for (size_t i = count / 2; i > 0; --i)
        SiftDown(items, i - 1, count);
    for (size_t end = count; end > 1; --end) {
        const EntryKey last = items[0];
        items[0] = items[end - 1];
        items[end - 1] = last;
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
    const char *folderText;
    const EntryKeys *keys;
    size_t at;
    char *failures;
    int32_t wellFormed;
    bool failed;
};

// The next well-formed entry: path holds its full path (empty when it does not fit, so that it is
// never listed), note its signature, number its size. A missing file fails without a message.
bool NextEntryOfSection(void *context, SigningItem *item) {
    SectionWalk &walk = *static_cast<SectionWalk *>(context);
    while (walk.at < walk.keys->used) {
        const size_t at = walk.at++;
        const EntryKey &key = walk.keys->items[at];
        if (at > 0 && walk.keys->items[at - 1].index == key.index)
            continue; // a key given twice: the first one stands, read once
        char value[ManifestTextSize];
        ReadProfileLine(*walk.profile, key.line, value, sizeof value);
        ManifestEntry entry;
        if (!ReadEntry(value, &entry))
            continue;
        ToPlatformSeparators(entry.relativePath);
        // A full path that does not fit names no file: the entry fails, and is too long to list.
        if (!CopyText(item->path, walk.folderText) || !AppendText(item->path, entry.relativePath))
            item->path[0] = '\0';
        // Whether the file is there is asked only when it cannot be opened, on the worker.
        item->sign = item->path[0] != '\0';
        item->quietWhenMissing = true;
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
    // Only the indexes that have a key can hold an entry: the section's lines are gone through
    // once, each entry then read from its line, and an index without a key, which would read as
    // empty and be skipped, is never looked at.
    EntryKeys keys{count};
    const bool listed =
        VisitProfileKeys(profile, manifestPath, section, TakeEntryKey, &keys) != 0 && !keys.failed;
    if (!listed) {
        // Entries that cannot be listed cannot be verified: the section fails.
        platform::GivePagesBack(keys.items, keys.capacity * sizeof(EntryKey));
        return 0;
    }
    SortForVerification(keys.items, keys.used);

    SectionWalk walk{&profile, folderText, &keys, 0, failures, 0, false};
    SigningPool pool;
    StartSigning(&pool, session);
    SignInOrder(&pool, NextEntryOfSection, CompareEntry, &walk);
    EndSigning(&pool);
    platform::GivePagesBack(keys.items, keys.capacity * sizeof(EntryKey));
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
