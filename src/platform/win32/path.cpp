#include "platform/platform.h"

#include <windows.h>

namespace korval::platform {

const char PathSeparator = '\\';

int ExecutablePath(char *out, size_t capacity) {
    if (capacity == 0)
        return 0;
    DWORD size = capacity > 0x7fffffff ? 0x7fffffff : static_cast<DWORD>(capacity);
    DWORD n = GetModuleFileNameA(nullptr, out, size);
    // A path cut to fit is no path: refuse it rather than name a folder that is not the host's.
    if (n == 0 || n >= size) {
        out[0] = '\0';
        return 0;
    }
    out[n] = '\0';
    return 1;
}

int IsFolder(const char *path) {
    if (path == nullptr)
        return 0;
    const DWORD attributes = GetFileAttributesA(path);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

int FindFirstExists(const char *path) {
    WIN32_FIND_DATAA found;
    ZeroMemory(&found, sizeof found);
    HANDLE search = FindFirstFileA(path, &found);
    if (search == INVALID_HANDLE_VALUE)
        return 0;
    FindClose(search);
    return 1;
}

} // namespace korval::platform
