// The current user's proxy setting, read from the registry where the system's Internet settings
// keep it; read again for each connection, so a change applies to the next download.
#include "platform/platform.h"

#include <windows.h>

#include <string.h>

namespace korval::platform {

namespace {

void ReadText(HKEY key, const char *name, char *out, size_t capacity) {
    out[0] = '\0';
    DWORD type = 0;
    DWORD size = static_cast<DWORD>(capacity - 1);
    if (RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE *>(out), &size) !=
            ERROR_SUCCESS ||
        (type != REG_SZ && type != REG_EXPAND_SZ)) {
        out[0] = '\0';
        return;
    }
    out[size < capacity ? size : capacity - 1] = '\0';
}

} // namespace

int ReadSystemProxySettings(SystemProxySettings *out) {
    *out = SystemProxySettings();
    HKEY key;
    if (RegOpenKeyExA(HKEY_CURRENT_USER,
                      "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings", 0,
                      KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
        return 1;
    DWORD enabled = 0, type = 0, size = sizeof enabled;
    if (RegQueryValueExA(key, "ProxyEnable", nullptr, &type, reinterpret_cast<BYTE *>(&enabled),
                         &size) == ERROR_SUCCESS &&
        type == REG_DWORD)
        out->enabled = enabled != 0 ? 1 : 0;
    ReadText(key, "ProxyServer", out->server, sizeof out->server);
    ReadText(key, "ProxyOverride", out->bypass, sizeof out->bypass);
    ReadText(key, "AutoConfigURL", out->autoConfig, sizeof out->autoConfig);
    RegCloseKey(key);
    return 1;
}

} // namespace korval::platform
