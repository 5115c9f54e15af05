#include "platform/platform.h"

#include <string.h>
#include <unistd.h>

namespace korval::platform {

namespace {

void WriteAll(const char *text) {
    size_t left = strlen(text);
    while (left > 0) {
        ssize_t n = write(STDERR_FILENO, text, left);
        if (n <= 0)
            return; // nowhere left to tell; the report is best effort, like a box nobody sees
        text += n;
        left -= static_cast<size_t>(n);
    }
}

} // namespace

// There is no desktop to put a box on: the caption and the text go to standard error, and the
// call returns at once, as if the user had pressed OK.
void ShowMessageBox(const char *text, const char *caption) {
    WriteAll("[");
    WriteAll(caption);
    WriteAll("]\n");
    WriteAll(text);
    WriteAll("\n");
}

} // namespace korval::platform
