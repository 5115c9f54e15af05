/*
 * Shows ANSI text in an ownerless warning box, blocking until it closes.
 */
#include "platform/platform.h"

#include <windows.h>

namespace korval::platform {

void ShowMessageBox(const char *text, const char *caption) {
    MessageBoxA(nullptr, text, caption, MB_OK | MB_ICONEXCLAMATION);
}

} // namespace korval::platform
