/*
 * Lists the entries matching a search pattern and reads a file's size, write time and calendar
 * date through Win32. StartFolderListing already delivers the first match, NextFolderEntry
 * delivers one more per call, and EndFolderListing closes the search handle that the listing value
 * carries.
 */
#include "platform/platform.h"

#include <string.h>
#include <windows.h>

namespace korval::platform {

namespace {

void Fill(const WIN32_FIND_DATAA &data, FolderEntry *out) {
    static_assert(sizeof out->name == sizeof data.cFileName);
    memcpy(out->name, data.cFileName, sizeof out->name);
    out->name[sizeof out->name - 1] = '\0';
    out->isFolder = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? 1 : 0;
}

} // namespace

FolderListing StartFolderListing(const char *pattern, FolderEntry *entry) {
    WIN32_FIND_DATAA data;
    ZeroMemory(&data, sizeof data);
    // Cleared before the search, so a start that finds nothing leaves a zeroed entry.
    memset(entry, 0, sizeof *entry);
    HANDLE search = FindFirstFileA(pattern, &data);
    if (search == INVALID_HANDLE_VALUE)
        return NoListing;
    Fill(data, entry);
    return reinterpret_cast<FolderListing>(search);
}

int NextFolderEntry(FolderListing listing, FolderEntry *entry) {
    WIN32_FIND_DATAA data;
    ZeroMemory(&data, sizeof data);
    // The end of the matches and a failed call both give 0, and entry then keeps its previous
    // contents.
    if (!FindNextFileA(reinterpret_cast<HANDLE>(listing), &data))
        return 0;
    Fill(data, entry);
    return 1;
}

void EndFolderListing(FolderListing listing) {
    FindClose(reinterpret_cast<HANDLE>(listing));
}

int QueryFileAttributes(const char *path, FileAttributeRecord *out) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExA(path, GetFileExInfoStandard, &data))
        return 0;
    out->sizeLow = data.nFileSizeLow;
    out->lastWriteTime = (static_cast<uint64_t>(data.ftLastWriteTime.dwHighDateTime) << 32) |
                         data.ftLastWriteTime.dwLowDateTime;
    return 1;
}

int LocalDateOfFileTime(uint64_t fileTime, CalendarDate *out) {
    FILETIME universal;
    universal.dwLowDateTime = static_cast<DWORD>(fileTime);
    universal.dwHighDateTime = static_cast<DWORD>(fileTime >> 32);
    FILETIME local;
    SYSTEMTIME parts;
    // Shifting to local time first decides the day: 23:30 UTC in a zone two hours ahead gives the
    // next date.
    if (!FileTimeToLocalFileTime(&universal, &local) || !FileTimeToSystemTime(&local, &parts))
        return 0;
    out->year = parts.wYear;
    out->month = parts.wMonth;
    out->day = parts.wDay;
    return 1;
}

} // namespace korval::platform
