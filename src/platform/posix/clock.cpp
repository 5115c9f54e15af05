#include "platform/platform.h"

#include <time.h>

namespace korval::platform {

uint64_t MonotonicMilliseconds() {
    timespec now;
    // CLOCK_MONOTONIC cannot fail for a valid pointer; it never steps back, whatever the wall
    // clock does.
    (void)clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000u +
           static_cast<uint64_t>(now.tv_nsec) / 1000000u;
}

} // namespace korval::platform
