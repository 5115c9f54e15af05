// Host names in Unicode to their ASCII form through the system's conversion, IdnToAscii.
#include "platform/platform.h"

#include <windows.h>

namespace korval::platform {

int HostNameToAscii(const char *name, char *out, size_t capacity) {
    wchar_t wide[256], ascii[256];
    if (MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, name, -1, wide, 256) == 0)
        return 0;
    // No IDN_USE_STD3_ASCII_RULES: Wine refuses every name with it (ERROR_INVALID_NAME), so the
    // letters, digits and hyphens of the result are the caller's to check.
    const int length = IdnToAscii(0, wide, -1, ascii, 256);
    if (length <= 0 || static_cast<size_t>(length) > capacity)
        return 0;
    // The form is ASCII by its nature; anything else is no host name.
    for (int i = 0; i < length; ++i) {
        if (ascii[i] > 0x7e)
            return 0;
        out[i] = static_cast<char>(ascii[i]);
    }
    out[length - 1] = '\0';
    return 1;
}

} // namespace korval::platform
