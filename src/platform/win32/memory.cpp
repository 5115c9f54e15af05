#include "platform/platform.h"

#include <windows.h>

namespace korval::platform {

void *TakePages(size_t size) {
    if (size == 0)
        return nullptr;
    return VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
}

void GivePagesBack(void *pages, size_t size) {
    (void)size; // a release gives back the whole reservation
    if (pages != nullptr)
        VirtualFree(pages, 0, MEM_RELEASE);
}

} // namespace korval::platform
