#include "platform/platform.h"

#include <string.h>
#include <windows.h>

namespace korval::platform {

// The system writes its profile files in place.
const char ProfileTemporarySuffix[] = "";

// The system's own profile functions, used as they are; any caching is theirs. They look for a
// file named without a full path in the Windows folder, not in the current one, so such a path is
// made full first, as every other file function takes it; one that cannot be is no file.

namespace {

bool FullPath(const char *path, char (&out)[MAX_PATH]) {
    if (path == nullptr)
        return false;
    const DWORD length = GetFullPathNameA(path, MAX_PATH, out, nullptr);
    return length > 0 && length < MAX_PATH;
}

} // namespace

uint32_t ReadProfileText(const char *path, const char *section, const char *key,
                         const char *fallback, char *out, uint32_t capacity) {
    if (capacity == 0)
        return 0;
    char full[MAX_PATH];
    if (!FullPath(path, full)) {
        const char *text = fallback == nullptr ? "" : fallback;
        size_t length = strlen(text);
        if (length > capacity - 1)
            length = capacity - 1;
        memcpy(out, text, length);
        out[length] = '\0';
        return static_cast<uint32_t>(length);
    }
    return GetPrivateProfileStringA(section, key, fallback, out, capacity, full);
}

int32_t ReadProfileInt(const char *path, const char *section, const char *key, int32_t fallback) {
    char full[MAX_PATH];
    if (!FullPath(path, full))
        return fallback;
    return static_cast<int32_t>(GetPrivateProfileIntA(section, key, fallback, full));
}

int VisitProfileKeys(const char *path, const char *section,
                     void (*visit)(void *context, const char *name, size_t length), void *context) {
    char full[MAX_PATH];
    if (section == nullptr || !FullPath(path, full))
        return 0;
    // The names come as one list, each ended by a NUL; a list that did not fit comes back two
    // short of the buffer, and is read again into one twice the size.
    for (size_t size = 64 * 1024; size <= (size_t{1} << 30); size *= 2) {
        char *names = static_cast<char *>(TakePages(size));
        if (names == nullptr)
            return 0;
        const DWORD length =
            GetPrivateProfileStringA(section, nullptr, "", names, static_cast<DWORD>(size), full);
        if (length + 2 < size) {
            for (const char *name = names; name < names + length && *name != '\0';) {
                const size_t nameLength = strlen(name);
                visit(context, name, nameLength);
                name += nameLength + 1;
            }
            GivePagesBack(names, size);
            return 1;
        }
        GivePagesBack(names, size);
    }
    return 0;
}

int WriteProfileText(const char *path, const char *section, const char *key, const char *value) {
    // A null value would delete the key, a null key the section: neither is a write.
    char full[MAX_PATH];
    if (section == nullptr || key == nullptr || value == nullptr || !FullPath(path, full))
        return 0;
    return WritePrivateProfileStringA(section, key, value, full) ? 1 : 0;
}

int FlushProfile(const char *path) {
    char full[MAX_PATH];
    if (!FullPath(path, full))
        return 0;
    return WritePrivateProfileStringA(nullptr, nullptr, nullptr, full) ? 1 : 0;
}

int CloseProfile(const char *path) {
    return FlushProfile(path);
}

} // namespace korval::platform
