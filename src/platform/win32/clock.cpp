#include "platform/platform.h"

#include <windows.h>

namespace korval::platform {

uint64_t MonotonicMilliseconds() {
    // The performance counter, not GetTickCount64: the tick count moves in steps of up to 16 ms,
    // so a wait timed by it could end that much before its limit by the clocks hosts measure with.
    // QueryPerformanceCounter cannot fail on any system since Windows XP.
    LARGE_INTEGER frequency, counter;
    (void)QueryPerformanceFrequency(&frequency);
    (void)QueryPerformanceCounter(&counter);
    const uint64_t perSecond = static_cast<uint64_t>(frequency.QuadPart);
    const uint64_t ticks = static_cast<uint64_t>(counter.QuadPart);
    // Whole seconds and the rest apart, so that the product never overflows.
    return ticks / perSecond * 1000u + ticks % perSecond * 1000u / perSecond;
}

} // namespace korval::platform
