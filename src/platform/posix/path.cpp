#include "platform/platform.h"

#include <dirent.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace korval::platform {

const char PathSeparator = '/';

int ExecutablePath(char *out, size_t capacity) {
    if (capacity == 0)
        return 0;
    ssize_t n = readlink("/proc/self/exe", out, capacity);
    // A path cut to fit is no path: refuse it rather than name a folder that is not the host's.
    if (n <= 0 || static_cast<size_t>(n) >= capacity) {
        out[0] = '\0';
        return 0;
    }
    out[n] = '\0';
    return 1;
}

int IsFolder(const char *path) {
    struct stat info;
    return path != nullptr && stat(path, &info) == 0 && S_ISDIR(info.st_mode) ? 1 : 0;
}

namespace {

// The wildcards of a Windows file search: '*' any run, '?' any one character. Nothing else is
// special, '[' included.
bool MatchesPattern(const char *pattern, const char *name) {
    const char *star = nullptr;
    const char *resume = nullptr;
    while (*name != '\0') {
        if (*pattern == '?' || (*pattern != '*' && *pattern == *name)) {
            ++pattern;
            ++name;
        } else if (*pattern == '*') {
            star = pattern++;
            resume = name;
        } else if (star != nullptr) {
            pattern = star + 1;
            name = ++resume;
        } else {
            return false;
        }
    }
    while (*pattern == '*')
        ++pattern;
    return *pattern == '\0';
}

} // namespace

// Like a Windows search, wildcards count in the last path segment only.
int FindFirstExists(const char *path) {
    if (path == nullptr || path[0] == '\0')
        return 0;
    const char *slash = strrchr(path, '/');
    const char *leaf = slash == nullptr ? path : slash + 1;
    if (strpbrk(leaf, "*?") == nullptr) {
        struct stat info;
        return lstat(path, &info) == 0 ? 1 : 0;
    }

    char folder[4096];
    if (slash == nullptr) {
        folder[0] = '.';
        folder[1] = '\0';
    } else {
        size_t length = static_cast<size_t>(slash - path);
        if (length == 0)
            length = 1; // the root folder
        if (length >= sizeof folder)
            return 0;
        memcpy(folder, path, length);
        folder[length] = '\0';
    }
    DIR *listing = opendir(folder);
    if (listing == nullptr)
        return 0;
    int found = 0;
    while (struct dirent *entry = readdir(listing)) {
        if (MatchesPattern(leaf, entry->d_name)) {
            found = 1;
            break;
        }
    }
    closedir(listing);
    return found;
}

} // namespace korval::platform
