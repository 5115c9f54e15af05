#include "platform/platform.h"
#include "platform/posix/attributes.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace korval::platform {

const uint32_t PathTooLongError = ENAMETOOLONG;
const uint32_t NotRegularFileError = ELOOP;

namespace {

int AccessFlags(uint32_t access) {
    if ((access & FileReadAccess) != 0 && (access & FileWriteAccess) != 0)
        return O_RDWR;
    if ((access & FileWriteAccess) != 0)
        return O_WRONLY;
    return O_RDONLY;
}

// A working file is taken as a regular file of one name only: through another name (a hard link)
// its bytes would be written into a file elsewhere as well.
bool IsOwnRegularFile(const struct stat &info) {
    return S_ISREG(info.st_mode) && info.st_nlink <= 1;
}

// Why the open of a working file failed: a name that holds anything but a regular file (a link
// that O_NOFOLLOW stopped at, a folder, a socket) is refused as such, whatever open(2) said.
uint32_t WorkingOpenError(const char *path, int reason) {
    struct stat info;
    if (reason != ENOENT && lstat(path, &info) == 0 && !S_ISREG(info.st_mode))
        return NotRegularFileError;
    return static_cast<uint32_t>(reason);
}

} // namespace

// Share modes are not enforced here: POSIX has no mandatory sharing, so another process may write
// a file while the library reads it. Windows refuses such opens.
FileHandle OpenFile(const char *path, uint32_t access, uint32_t share, FileCreation creation,
                    uint32_t *error) {
    (void)share;
    int flags = O_CLOEXEC | AccessFlags(access);
    if (creation == FileCreateAlways)
        flags |= O_CREAT | O_TRUNC;
    else if (creation == FileCreateNew)
        flags |= O_CREAT | O_EXCL;

    // Not blocking while it opens: a FIFO would otherwise hold the call until a writer came.
    int fd;
    do {
        fd = open(path, flags | O_NONBLOCK, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) {
        // CreateFileA opens no folder; open(2) does, for reading. Refuse it the same way, and a
        // FIFO, socket or character device too: reading one never ends (or waits for ever).
        struct stat info;
        int reason = EISDIR;
        if (fstat(fd, &info) != 0) {
            reason = errno;
        } else if (!S_ISDIR(info.st_mode)) {
            reason = EINVAL;
            if ((S_ISREG(info.st_mode) || S_ISBLK(info.st_mode)) &&
                fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) == 0)
                return fd;
        }
        close(fd);
        errno = reason;
    }
    if (error != nullptr)
        *error = static_cast<uint32_t>(errno);
    return InvalidFile;
}

FileHandle OpenFileWithAttributes(const char *path, uint32_t share, uint32_t *error,
                                  FileAttributeRecord *attributes, bool *haveAttributes) {
    (void)share;
    *haveAttributes = false;
    int fd;
    do {
        fd = open(path, O_CLOEXEC | O_RDONLY | O_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) {
        // What OpenFile refuses is refused alike. A regular file's reads ignore O_NONBLOCK, so it
        // stays; a block device gets blocking reads as OpenFile gives it.
        struct stat info;
        int reason = EISDIR;
        if (fstat(fd, &info) != 0) {
            reason = errno;
        } else if (!S_ISDIR(info.st_mode)) {
            reason = EINVAL;
            if (S_ISREG(info.st_mode) ||
                (S_ISBLK(info.st_mode) && fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) == 0)) {
                FileAttributesOfStat(info, attributes);
                *haveAttributes = true;
                return fd;
            }
        }
        close(fd);
        errno = reason;
    }
    if (error != nullptr)
        *error = static_cast<uint32_t>(errno);
    return InvalidFile;
}

FileHandle OpenWorkingFile(const char *path, uint32_t access, uint32_t share, FileCreation creation,
                           uint32_t *error) {
    (void)share;
    // Not blocking while it opens, as OpenFile; and no O_TRUNC, which would empty whatever the
    // name holds before it is known to be a file of ours.
    int flags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | AccessFlags(access);
    if (creation == FileCreateAlways)
        flags |= O_CREAT;
    else if (creation == FileCreateNew)
        flags |= O_CREAT | O_EXCL;
    int fd;
    do {
        fd = open(path, flags, 0666);
    } while (fd < 0 && errno == EINTR);
    uint32_t reason = 0;
    if (fd < 0) {
        reason = WorkingOpenError(path, errno);
    } else {
        struct stat info;
        if (fstat(fd, &info) != 0)
            reason = static_cast<uint32_t>(errno);
        else if (!IsOwnRegularFile(info))
            reason = NotRegularFileError;
        else if (creation == FileCreateAlways && ftruncate(fd, 0) != 0)
            reason = static_cast<uint32_t>(errno);
        else if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0)
            reason = static_cast<uint32_t>(errno);
        else
            return fd;
        close(fd);
    }
    if (error != nullptr)
        *error = reason;
    return InvalidFile;
}

int32_t ReadFromFile(FileHandle file, void *buffer, uint32_t capacity) {
    if (capacity > 0x7fffffff)
        capacity = 0x7fffffff;
    ssize_t got;
    do {
        got = read(static_cast<int>(file), buffer, capacity);
    } while (got < 0 && errno == EINTR);
    return got < 0 ? -1 : static_cast<int32_t>(got);
}

int WriteToFile(FileHandle file, const void *data, uint32_t count, uint32_t *error) {
    const char *next = static_cast<const char *>(data);
    size_t left = count;
    // write(2) may take part of the bytes; the rest goes in further calls until the disk refuses.
    while (left > 0) {
        const ssize_t put = write(static_cast<int>(file), next, left);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0) {
            if (error != nullptr)
                *error = static_cast<uint32_t>(put == 0 ? ENOSPC : errno);
            return 0;
        }
        next += put;
        left -= static_cast<size_t>(put);
    }
    return 1;
}

int WriteToFileAt(FileHandle file, uint64_t offset, const void *data, uint32_t count,
                  uint32_t *error) {
    const char *next = static_cast<const char *>(data);
    size_t left = count;
    if (offset > static_cast<uint64_t>(INT64_MAX) - count) {
        if (error != nullptr)
            *error = EFBIG;
        return 0;
    }
    while (left > 0) {
        const ssize_t put = pwrite(static_cast<int>(file), next, left, static_cast<off_t>(offset));
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0) {
            if (error != nullptr)
                *error = static_cast<uint32_t>(put == 0 ? ENOSPC : errno);
            return 0;
        }
        next += put;
        offset += static_cast<uint64_t>(put);
        left -= static_cast<size_t>(put);
    }
    return 1;
}

int32_t ReadFromFileAt(FileHandle file, uint64_t offset, void *buffer, uint32_t capacity) {
    if (capacity > 0x7fffffff)
        capacity = 0x7fffffff;
    if (offset > static_cast<uint64_t>(INT64_MAX))
        return -1;
    for (;;) {
        const ssize_t got =
            pread(static_cast<int>(file), buffer, capacity, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR)
            continue;
        return got < 0 ? -1 : static_cast<int32_t>(got);
    }
}

int SetFileSize(FileHandle file, uint64_t size, uint32_t *error) {
    if (size > static_cast<uint64_t>(INT64_MAX) ||
        ftruncate(static_cast<int>(file), static_cast<off_t>(size)) != 0) {
        if (error != nullptr)
            *error = static_cast<uint32_t>(size > static_cast<uint64_t>(INT64_MAX) ? EFBIG : errno);
        return 0;
    }
    return 1;
}

int SetFilePosition(FileHandle file, uint64_t offset) {
    if (offset > static_cast<uint64_t>(INT64_MAX))
        return 0;
    return lseek(static_cast<int>(file), static_cast<off_t>(offset), SEEK_SET) >= 0 ? 1 : 0;
}

int FileSize(FileHandle file, uint64_t *size) {
    struct stat info;
    if (fstat(static_cast<int>(file), &info) != 0)
        return 0;
    *size = static_cast<uint64_t>(info.st_size);
    return 1;
}

void CloseFile(FileHandle file) {
    close(static_cast<int>(file));
}

int DeleteFilePath(const char *path, uint32_t *error) {
    // DeleteFileA removes no folder; unlink(2) does not either.
    if (unlink(path) != 0) {
        if (error != nullptr)
            *error = static_cast<uint32_t>(errno);
        return 0;
    }
    return 1;
}

int MoveReplacing(const char *from, const char *to, uint32_t *error) {
    // rename(2) would also replace an empty folder of that name; MoveFileExA never does.
    struct stat info;
    if (stat(to, &info) == 0 && S_ISDIR(info.st_mode)) {
        if (error != nullptr)
            *error = EISDIR;
        return 0;
    }
    if (rename(from, to) != 0) {
        if (error != nullptr)
            *error = static_cast<uint32_t>(errno);
        return 0;
    }
    return 1;
}

int MoveReplacingThrough(const char *from, const char *to, uint32_t *error) {
    return MoveReplacing(from, to, error);
}

int IsMissingFileError(uint32_t error) {
    return error == ENOENT || error == ENOTDIR ? 1 : 0;
}

void KeepFileMode(const char *path, FileHandle file) {
    struct stat info;
    if (stat(path, &info) == 0)
        (void)fchmod(static_cast<int>(file), info.st_mode & 07777);
}

} // namespace korval::platform

namespace korval::platform {

FileHandle OpenHeldFile(const char *path, int *created, int *inUse, uint32_t *error) {
    *created = 0;
    *inUse = 0;
    // The file found at path may be deleted by its holder between the open and the lock; the lock
    // then holds a file nobody else can find, so the open is made again.
    for (int attempt = 0; attempt < 100; ++attempt) {
        int made = 1;
        int fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0 && errno == EEXIST) {
            made = 0;
            fd = open(path, O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        }
        if (fd < 0) {
            if (errno == ENOENT && made == 0)
                continue; // deleted between the two opens
            if (error != nullptr)
                *error = WorkingOpenError(path, errno);
            return InvalidFile;
        }
        struct stat held;
        const bool stated = fstat(fd, &held) == 0;
        if (!stated || !IsOwnRegularFile(held)) {
            const uint32_t reason = stated ? NotRegularFileError : static_cast<uint32_t>(errno);
            close(fd);
            if (error != nullptr)
                *error = reason;
            return InvalidFile;
        }
        (void)fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int reason = errno;
            close(fd);
            if (reason == EWOULDBLOCK)
                *inUse = 1;
            if (error != nullptr)
                *error = static_cast<uint32_t>(reason);
            return InvalidFile;
        }
        // lstat: a link put at the name meanwhile is no longer the file held, even to it.
        struct stat standing;
        if (lstat(path, &standing) == 0 && standing.st_dev == held.st_dev &&
            standing.st_ino == held.st_ino) {
            *created = made;
            return fd;
        }
        close(fd);
    }
    if (error != nullptr)
        *error = EAGAIN;
    *inUse = 1;
    return InvalidFile;
}

int EmptyFile(FileHandle file) {
    return ftruncate(static_cast<int>(file), 0) == 0 &&
           lseek(static_cast<int>(file), 0, SEEK_SET) == 0;
}

int IsExistingFileError(uint32_t error) {
    return error == EEXIST;
}

} // namespace korval::platform
