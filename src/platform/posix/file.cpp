#include "platform/platform.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace korval::platform {

const uint32_t PathTooLongError = ENAMETOOLONG;

// Share modes are not enforced here: POSIX has no mandatory sharing, so another process may write
// a file while the library reads it. Windows refuses such opens.
FileHandle OpenFile(const char *path, uint32_t access, uint32_t share, FileCreation creation,
                    uint32_t *error) {
    (void)share;
    int flags = O_CLOEXEC;
    if ((access & FileReadAccess) != 0 && (access & FileWriteAccess) != 0)
        flags |= O_RDWR;
    else if ((access & FileWriteAccess) != 0)
        flags |= O_WRONLY;
    else
        flags |= O_RDONLY;
    if (creation == FileCreateAlways)
        flags |= O_CREAT | O_TRUNC;

    int fd;
    do {
        fd = open(path, flags, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) {
        // CreateFileA opens no folder; open(2) does, for reading. Refuse it the same way.
        struct stat info;
        int reason = EISDIR;
        if (fstat(fd, &info) != 0)
            reason = errno;
        else if (!S_ISDIR(info.st_mode))
            return fd;
        close(fd);
        errno = reason;
    }
    if (error != nullptr)
        *error = static_cast<uint32_t>(errno);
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

void CloseFile(FileHandle file) {
    close(static_cast<int>(file));
}

} // namespace korval::platform
