#include "platform/platform.h"

#include <string.h>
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

namespace {

// A path that names one entry the way a search takes it: no wildcard, no separator at its end
// (a search for "folder\\" or "C:\\" finds nothing, while the attribute query finds the folder).
bool NamesOneEntry(const char *path) {
    const size_t length = strlen(path);
    if (length == 0 || strpbrk(path, "*?") != nullptr)
        return false;
    const char last = path[length - 1];
    return last != '\\' && last != '/';
}

} // namespace

int FindFirstExists(const char *path) {
    // For a single name the attribute query gives the search's answer at a fraction of its cost
    // where the search reads the whole folder (Wine does: a verification of 10,000 files spent
    // half its time here). Only a clear "no such file" is taken as such; any other failure is
    // left to the search.
    if (NamesOneEntry(path)) {
        if (GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES)
            return 1;
        const DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
            return 0;
    }
    WIN32_FIND_DATAA found;
    ZeroMemory(&found, sizeof found);
    HANDLE search = FindFirstFileA(path, &found);
    if (search == INVALID_HANDLE_VALUE)
        return 0;
    FindClose(search);
    return 1;
}

} // namespace korval::platform
