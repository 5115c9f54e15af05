#include "frame/path.h"

#include "frame/text.h"
#include "korval.h"
#include "platform/platform.h"

#include <string.h>

namespace korval {

int PathExists(const char *path) {
    if (path == nullptr)
        return 0;
    return platform::FindFirstExists(path);
}

namespace {

// The longest file name the library puts into the host folder by itself.
constexpr size_t SpoolNameLength = sizeof "NETRECV.TXT" - 1;

bool EndsInSeparator(const char *text) {
    const char *last = FindLastChar(text, platform::PathSeparator);
    if (text[0] == platform::PathSeparator && text[1] == '\0')
        return true; // FindLastChar never looks at the first character
    return last != nullptr && last[1] == '\0';
}

} // namespace

void HostDirectory(const Session &session, char (&out)[PathBufferSize]) {
    if (session.folder[0] != '\0') {
        (void)CopyText(out, session.folder);
        return;
    }
    if (!platform::ExecutablePath(out, sizeof out)) {
        out[0] = '\0';
        return;
    }
    size_t length = strlen(out);
    while (length > 0 && out[length - 1] != platform::PathSeparator)
        out[--length] = '\0';
}

int32_t ChooseHostDirectory(Session &session, const char *folder) {
    if (folder == nullptr || folder[0] == '\0') {
        session.folder[0] = '\0';
        return 1;
    }
    char formed[PathBufferSize];
    if (!CopyText(formed, folder))
        return 0;
    if (!EndsInSeparator(formed)) {
        const char separator[2] = {platform::PathSeparator, '\0'};
        if (!AppendText(formed, separator))
            return 0;
    }
    // The spool file's path must fit a path buffer, as every folder the host has would.
    if (strlen(formed) + SpoolNameLength >= PathBufferSize || !platform::IsFolder(formed))
        return 0;
    (void)CopyText(session.folder, formed);
    return 1;
}

} // namespace korval
