#include "platform/platform.h"

#include <windows.h>

namespace korval::platform {

const uint32_t PathTooLongError = ERROR_FILENAME_EXCED_RANGE;

FileHandle OpenFile(const char *path, uint32_t access, uint32_t share, FileCreation creation,
                    uint32_t *error) {
    DWORD desired = 0;
    if ((access & FileReadAccess) != 0)
        desired |= GENERIC_READ;
    if ((access & FileWriteAccess) != 0)
        desired |= GENERIC_WRITE;
    DWORD sharing = 0;
    if ((share & FileShareRead) != 0)
        sharing |= FILE_SHARE_READ;
    if ((share & FileShareWrite) != 0)
        sharing |= FILE_SHARE_WRITE;
    if ((share & FileShareDelete) != 0)
        sharing |= FILE_SHARE_DELETE;
    const DWORD disposition = creation == FileCreateAlways ? CREATE_ALWAYS
                              : creation == FileCreateNew  ? CREATE_NEW
                                                           : OPEN_EXISTING;

    HANDLE file =
        CreateFileA(path, desired, sharing, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        if (error != nullptr)
            *error = GetLastError();
        return InvalidFile;
    }
    return reinterpret_cast<FileHandle>(file);
}

int32_t ReadFromFile(FileHandle file, void *buffer, uint32_t capacity) {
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
    if (!MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING)) {
        if (error != nullptr)
            *error = GetLastError();
        return 0;
    }
    return 1;
}

int MoveReplacingThrough(const char *from, const char *to, uint32_t *error) {
    if (!MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        if (error != nullptr)
            *error = GetLastError();
        return 0;
    }
    return 1;
}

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
    // system; the holder itself may delete it while it is open.
    HANDLE file =
        CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    const DWORD status = GetLastError();
    if (file == INVALID_HANDLE_VALUE) {
        *inUse = status == ERROR_SHARING_VIOLATION || status == ERROR_LOCK_VIOLATION ? 1 : 0;
        if (error != nullptr)
            *error = status;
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
