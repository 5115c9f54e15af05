/*
 * Maps zeroed, private memory straight from the kernel and unmaps it by the size the caller kept.
 */
#include "platform/platform.h"

#include <sys/mman.h>

namespace korval::platform {

void *TakePages(size_t size) {
    if (size == 0)
        return nullptr;
    void *pages = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // MAP_FAILED is not null, so failure is turned into null here.
    return pages == MAP_FAILED ? nullptr : pages;
}

void GivePagesBack(void *pages, size_t size) {
    if (pages != nullptr)
        munmap(pages, size);
}

} // namespace korval::platform
