#include "frame/path.h"

#include "platform/platform.h"

#include <string.h>

namespace korval {

int PathExists(const char *path) {
    if (path == nullptr)
        return 0;
    return platform::FindFirstExists(path);
}

void HostDirectory(char (&out)[PathBufferSize]) {
    if (!platform::ExecutablePath(out, sizeof out)) {
        out[0] = '\0';
        return;
    }
    size_t length = strlen(out);
    while (length > 0 && out[length - 1] != platform::PathSeparator)
        out[--length] = '\0';
}

} // namespace korval
