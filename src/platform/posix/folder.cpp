#include "platform/platform.h"
#include "platform/posix/attributes.h"

#include <dirent.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

namespace korval::platform {

namespace {

// Seconds from 1 January 1601 (the FILETIME origin) to 1 January 1970.
constexpr int64_t FileTimeEpochOffset = 11644473600;
constexpr int64_t FileTimeStepsPerSecond = 10000000;

enum EntryKind { FileEntry, FolderKind, SpecialEntry };

// A folder is told apart by the listing's own record; a symbolic link counts as what it points
// to, as a Windows link to a folder carries the folder attribute, and a dangling one as a file
// (which then cannot be opened). Pipes, sockets and devices are left out: a Windows folder holds
// files and folders only, and opening a pipe to read it would wait for a writer.
EntryKind KindOf(DIR *listing, const struct dirent *entry) {
    unsigned char type = entry->d_type;
    if (type == DT_UNKNOWN || type == DT_LNK) {
        struct stat info;
        if (fstatat(dirfd(listing), entry->d_name, &info, 0) != 0)
            return FileEntry;
        if (S_ISDIR(info.st_mode))
            return FolderKind;
        return S_ISREG(info.st_mode) ? FileEntry : SpecialEntry;
    }
    if (type == DT_DIR)
        return FolderKind;
    return type == DT_REG ? FileEntry : SpecialEntry;
}

int Fill(DIR *listing, const struct dirent *entry, FolderEntry *out) {
    const size_t length = strnlen(entry->d_name, sizeof out->name);
    if (length >= sizeof out->name)
        return 0; // never on Linux, where a name holds at most 255 bytes
    const EntryKind kind = KindOf(listing, entry);
    if (kind == SpecialEntry)
        return 0;
    memcpy(out->name, entry->d_name, length + 1);
    out->isFolder = kind == FolderKind ? 1 : 0;
    return 1;
}

} // namespace

FolderListing StartFolderListing(const char *pattern, FolderEntry *entry) {
    memset(entry, 0, sizeof *entry);
    const size_t length = strlen(pattern);
    if (length < 4 || strcmp(pattern + length - 4, "/*.*") != 0)
        return NoListing;
    char folder[4096];
    if (length - 3 >= sizeof folder)
        return NoListing;
    memcpy(folder, pattern, length - 3);
    folder[length - 3] = '\0';
    DIR *listing = opendir(folder);
    if (listing == nullptr)
        return NoListing;
    FolderListing handle = reinterpret_cast<FolderListing>(listing);
    if (!NextFolderEntry(handle, entry)) {
        closedir(listing);
        return NoListing;
    }
    return handle;
}

int NextFolderEntry(FolderListing listing, FolderEntry *entry) {
    DIR *folder = reinterpret_cast<DIR *>(listing);
    while (const struct dirent *found = readdir(folder)) {
        if (Fill(folder, found, entry))
            return 1;
    }
    return 0;
}

void EndFolderListing(FolderListing listing) {
    closedir(reinterpret_cast<DIR *>(listing));
}

void FileAttributesOfStat(const struct stat &info, FileAttributeRecord *out) {
    out->sizeLow = static_cast<uint32_t>(static_cast<uint64_t>(info.st_size));
    // Before 1601 the count is negative, which the date conversion refuses as Windows does.
    const int64_t seconds = static_cast<int64_t>(info.st_mtim.tv_sec) + FileTimeEpochOffset;
    out->lastWriteTime = static_cast<uint64_t>(seconds) * FileTimeStepsPerSecond +
                         static_cast<uint64_t>(info.st_mtim.tv_nsec / 100);
}

int QueryFileAttributes(const char *path, FileAttributeRecord *out) {
    struct stat info;
    if (stat(path, &info) != 0)
        return 0;
    FileAttributesOfStat(info, out);
    return 1;
}

int LocalDateOfFileTime(uint64_t fileTime, CalendarDate *out) {
    if (fileTime >= (uint64_t{1} << 63))
        return 0;
    // The offset in force now, applied to any date, as FileTimeToLocalFileTime does.
    const time_t now = time(nullptr);
    struct tm local;
    if (localtime_r(&now, &local) == nullptr)
        return 0;
    const int64_t seconds = static_cast<int64_t>(fileTime / FileTimeStepsPerSecond) -
                            FileTimeEpochOffset + static_cast<int64_t>(local.tm_gmtoff);
    const time_t shifted = static_cast<time_t>(seconds);
    struct tm parts;
    if (gmtime_r(&shifted, &parts) == nullptr)
        return 0;
    out->year = static_cast<uint32_t>(parts.tm_year + 1900);
    out->month = static_cast<uint32_t>(parts.tm_mon + 1);
    out->day = static_cast<uint32_t>(parts.tm_mday);
    return 1;
}

} // namespace korval::platform
