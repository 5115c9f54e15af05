#include "platform/platform.h"

#include <windows.h>

namespace korval::platform {

uint64_t MonotonicMilliseconds() {
    return GetTickCount64();
}

} // namespace korval::platform
