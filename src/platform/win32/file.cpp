#include "platform/platform.h"

#include <windows.h>

namespace korval::platform {

const uint32_t PathTooLongError = ERROR_FILENAME_EXCED_RANGE;
const uint32_t NotRegularFileError = ERROR_CANT_ACCESS_FILE;

namespace {

constexpr DWORD NotRegularAttributes =
    FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE;

// What the open handle is decides, not what the name showed before the open: a working file is
// taken as a regular file on a disk, no reparse point, with one name only (through a hard link its
// bytes would be written into a file elsewhere as well).
bool IsOwnRegularFile(HANDLE file) {
    BY_HANDLE_FILE_INFORMATION info;
    return GetFileType(file) == FILE_TYPE_DISK && GetFileInformationByHandle(file, &info) &&
           (info.dwFileAttributes & NotRegularAttributes) == 0 && info.nNumberOfLinks <= 1;
}

// Why the open of a working file failed: a folder, or a reparse point that cannot be opened as a
// file, is refused as such (CreateFileA says only ERROR_ACCESS_DENIED or ERROR_FILE_EXISTS). This
// only picks the report; the open itself never went through anything.
DWORD WorkingOpenError(const char *path, DWORD reason) {
    const DWORD attributes = GetFileAttributesA(path);
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & NotRegularAttributes) != 0)
        return NotRegularFileError;
    return reason;
}

DWORD DesiredAccess(uint32_t access) {
    DWORD desired = 0;
    if ((access & FileReadAccess) != 0)
        desired |= GENERIC_READ;
    if ((access & FileWriteAccess) != 0)
        desired |= GENERIC_WRITE;
    return desired;
}

DWORD Sharing(uint32_t share) {
    DWORD sharing = 0;
    if ((share & FileShareRead) != 0)
        sharing |= FILE_SHARE_READ;
    if ((share & FileShareWrite) != 0)
        sharing |= FILE_SHARE_WRITE;
    if ((share & FileShareDelete) != 0)
        sharing |= FILE_SHARE_DELETE;
    return sharing;
}

} // namespace

FileHandle OpenFile(const char *path, uint32_t access, uint32_t share, FileCreation creation,
                    uint32_t *error) {
    const DWORD disposition = creation == FileCreateAlways ? CREATE_ALWAYS
                              : creation == FileCreateNew  ? CREATE_NEW
                                                           : OPEN_EXISTING;

    HANDLE file = CreateFileA(path, DesiredAccess(access), Sharing(share), nullptr, disposition,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        if (error != nullptr)
            *error = GetLastError();
        return InvalidFile;
    }
    return reinterpret_cast<FileHandle>(file);
}

// The attributes come from the handle: under Wine these queries use the handle's descriptor,
// which the first read of the file needs anyway, and make no round trip of their own.
FileHandle OpenFileWithAttributes(const char *path, uint32_t share, uint32_t *error,
                                  FileAttributeRecord *attributes, bool *haveAttributes) {
    *haveAttributes = false;
    const FileHandle file = OpenFile(path, FileReadAccess, share, FileOpenExisting, error);
    if (file == InvalidFile)
        return InvalidFile;
    HANDLE handle = reinterpret_cast<HANDLE>(file);
    LARGE_INTEGER size;
    FILETIME written;
    if (GetFileSizeEx(handle, &size) && GetFileTime(handle, nullptr, nullptr, &written)) {
        attributes->sizeLow = static_cast<uint32_t>(size.QuadPart);
        attributes->lastWriteTime =
            (static_cast<uint64_t>(written.dwHighDateTime) << 32) | written.dwLowDateTime;
        *haveAttributes = true;
    }
    return file;
}

// FILE_FLAG_OPEN_REPARSE_POINT opens a symbolic link or junction at the name itself, never its
// target, so that the check of the handle that follows is free of races: whatever stood at the
// name when it was opened is what is checked, and a link is closed again untouched. CREATE_ALWAYS
// would empty what it opened at once: OPEN_ALWAYS, then SetEndOfFile once the file is known.
FileHandle OpenWorkingFile(const char *path, uint32_t access, uint32_t share, FileCreation creation,
                           uint32_t *error) {
    const DWORD disposition = creation == FileCreateAlways ? OPEN_ALWAYS
                              : creation == FileCreateNew  ? CREATE_NEW
                                                           : OPEN_EXISTING;
    HANDLE file = CreateFileA(path, DesiredAccess(access), Sharing(share), nullptr, disposition,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        if (error != nullptr)
            *error = WorkingOpenError(path, GetLastError());
        return InvalidFile;
    }
    DWORD reason = NotRegularFileError;
    if (IsOwnRegularFile(file)) {
        if (creation != FileCreateAlways || EmptyFile(reinterpret_cast<FileHandle>(file)))
            return reinterpret_cast<FileHandle>(file);
        reason = GetLastError();
    }
    CloseHandle(file);
    if (error != nullptr)
        *error = reason;
    return InvalidFile;
}

int32_t ReadFromFile(FileHandle file, void *buffer, uint32_t capacity) {
    // Keeps the count within int32_t, so it cannot be confused with the -1 of a failure; a larger
    // request just reads less. A result of 0 for a nonzero capacity is the end of a disk file.
    if (capacity > 0x7fffffff)
        capacity = 0x7fffffff;
    DWORD got = 0;
    if (!ReadFile(reinterpret_cast<HANDLE>(file), buffer, capacity, &got, nullptr))
        return -1;
    return static_cast<int32_t>(got);
}

int WriteToFile(FileHandle file, const void *data, uint32_t count, uint32_t *error) {
    DWORD put = 0;
    if (!WriteFile(reinterpret_cast<HANDLE>(file), data, count, &put, nullptr)) {
        if (error != nullptr)
            *error = GetLastError();
        return 0;
    }
    // A short write that succeeded sets no error code, so one is supplied here. The bytes already
    // put stay in the file.
    if (put != count) {
        if (error != nullptr)
            *error = ERROR_DISK_FULL;
        return 0;
    }
    return 1;
}

int WriteToFileAt(FileHandle file, uint64_t offset, const void *data, uint32_t count,
                  uint32_t *error) {
    OVERLAPPED at = {};
    at.Offset = static_cast<DWORD>(offset & 0xffffffffu);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD put = 0;
    if (!WriteFile(reinterpret_cast<HANDLE>(file), data, count, &put, &at)) {
        if (error != nullptr)
            *error = GetLastError();
        return 0;
    }
    if (put != count) {
        if (error != nullptr)
            *error = ERROR_DISK_FULL;
        return 0;
    }
    return 1;
}

int32_t ReadFromFileAt(FileHandle file, uint64_t offset, void *buffer, uint32_t capacity) {
    if (capacity > 0x7fffffff)
        capacity = 0x7fffffff;
    OVERLAPPED at = {};
    at.Offset = static_cast<DWORD>(offset & 0xffffffffu);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD got = 0;
    if (!ReadFile(reinterpret_cast<HANDLE>(file), buffer, capacity, &got, &at))
        return GetLastError() == ERROR_HANDLE_EOF ? 0 : -1;
    return static_cast<int32_t>(got);
}

int SetFileSize(FileHandle file, uint64_t size, uint32_t *error) {
    LARGE_INTEGER distance;
    distance.QuadPart = static_cast<LONGLONG>(size);
    if (size > static_cast<uint64_t>(INT64_MAX) ||
        !SetFilePointerEx(reinterpret_cast<HANDLE>(file), distance, nullptr, FILE_BEGIN) ||
        !SetEndOfFile(reinterpret_cast<HANDLE>(file))) {
        if (error != nullptr)
            *error =
                size > static_cast<uint64_t>(INT64_MAX) ? ERROR_FILE_TOO_LARGE : GetLastError();
        return 0;
    }
    return 1;
}

int SetFilePosition(FileHandle file, uint64_t offset) {
    LARGE_INTEGER distance;
    distance.QuadPart = static_cast<LONGLONG>(offset);
    // QuadPart is signed, so a larger offset would turn negative; it is refused before the handle
    // is touched.
    if (offset > static_cast<uint64_t>(INT64_MAX))
        return 0;
    return SetFilePointerEx(reinterpret_cast<HANDLE>(file), distance, nullptr, FILE_BEGIN) ? 1 : 0;
}

int FileSize(FileHandle file, uint64_t *size) {
    LARGE_INTEGER got;
    if (!GetFileSizeEx(reinterpret_cast<HANDLE>(file), &got))
        return 0;
    *size = static_cast<uint64_t>(got.QuadPart);
    return 1;
}

void CloseFile(FileHandle file) {
    CloseHandle(reinterpret_cast<HANDLE>(file));
}

int DeleteFilePath(const char *path, uint32_t *error) {
    if (!DeleteFileA(path)) {
        if (error != nullptr)
            *error = GetLastError();
        return 0;
    }
    return 1;
}

int MoveReplacing(const char *from, const char *to, uint32_t *error) {
    // Without MOVEFILE_COPY_ALLOWED, a move to another volume fails instead of becoming a copy and
    // delete.
    if (!MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING)) {
        if (error != nullptr)
            *error = GetLastError();
        return 0;
    }
    return 1;
}

int MoveReplacingThrough(const char *from, const char *to, uint32_t *error) {
    // Write-through holds the return until the move has been flushed to disk.
    if (!MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        if (error != nullptr)
            *error = GetLastError();
        return 0;
    }
    return 1;
}

// The second code covers a missing directory on the way to the file.
int IsMissingFileError(uint32_t error) {
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? 1 : 0;
}

void KeepFileMode(const char *path, FileHandle file) {
    (void)path;
    (void)file;
}

} // namespace korval::platform

namespace korval::platform {

FileHandle OpenHeldFile(const char *path, int *created, int *inUse, uint32_t *error) {
    *created = 0;
    *inUse = 0;
    // Nobody else may read it, so a second holder's open (which reads too) is refused by the
    // system; the holder itself may delete it while it is open. A link at the name is opened
    // itself, as in OpenWorkingFile, and refused.
    HANDLE file = CreateFileA(path, GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    const DWORD status = GetLastError();
    if (file == INVALID_HANDLE_VALUE) {
        *inUse = status == ERROR_SHARING_VIOLATION || status == ERROR_LOCK_VIOLATION ? 1 : 0;
        if (error != nullptr)
            *error = *inUse ? status : WorkingOpenError(path, status);
        return InvalidFile;
    }
    if (!IsOwnRegularFile(file)) {
        CloseHandle(file);
        if (error != nullptr)
            *error = NotRegularFileError;
        return InvalidFile;
    }
    *created = status == ERROR_ALREADY_EXISTS ? 0 : 1;
    return reinterpret_cast<FileHandle>(file);
}

int EmptyFile(FileHandle file) {
    LARGE_INTEGER start;
    start.QuadPart = 0;
    return SetFilePointerEx(reinterpret_cast<HANDLE>(file), start, nullptr, FILE_BEGIN) &&
                   SetEndOfFile(reinterpret_cast<HANDLE>(file))
               ? 1
               : 0;
}

int IsExistingFileError(uint32_t error) {
    return error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS ? 1 : 0;
}

} // namespace korval::platform
