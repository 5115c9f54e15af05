// Host names in Unicode to their ASCII form through libidn2 (IDNA 2008).
#include "platform/platform.h"

#include <idn2.h>
#include <string.h>

namespace korval::platform {

int HostNameToAscii(const char *name, char *out, size_t capacity) {
    char *ascii = nullptr;
    if (idn2_to_ascii_8z(name, &ascii, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT) != IDN2_OK)
        return 0;
    const size_t length = strlen(ascii);
    const int fits = length < capacity ? 1 : 0;
    if (fits)
        memcpy(out, ascii, length + 1);
    idn2_free(ascii);
    return fits;
}

} // namespace korval::platform
