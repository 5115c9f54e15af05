#include "platform/platform.h"

#include <windows.h>

namespace korval::platform {

// The system's own profile functions, used as they are; any caching is theirs.

uint32_t ReadProfileText(const char *path, const char *section, const char *key,
                         const char *fallback, char *out, uint32_t capacity) {
    if (capacity == 0)
        return 0;
    return GetPrivateProfileStringA(section, key, fallback, out, capacity, path);
}

int32_t ReadProfileInt(const char *path, const char *section, const char *key, int32_t fallback) {
    return static_cast<int32_t>(GetPrivateProfileIntA(section, key, fallback, path));
}

int WriteProfileText(const char *path, const char *section, const char *key, const char *value) {
    // A null value would delete the key, a null key the section: neither is a write.
    if (section == nullptr || key == nullptr || value == nullptr)
        return 0;
    return WritePrivateProfileStringA(section, key, value, path) ? 1 : 0;
}

int FlushProfile(const char *path) {
    return WritePrivateProfileStringA(nullptr, nullptr, nullptr, path) ? 1 : 0;
}

int CloseProfile(const char *path) {
    return FlushProfile(path);
}

} // namespace korval::platform
