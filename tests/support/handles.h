// How many descriptors (Linux) or handles (Windows) the process holds, for the tests that show
// that many calls leave nothing open.
#pragma once

#include <cstddef>
#include <filesystem>

#ifdef _WIN32
#include <windows.h>
#endif

namespace korval::test {

inline size_t OpenHandles() {
#ifdef _WIN32
    DWORD count = 0;
    GetProcessHandleCount(GetCurrentProcess(), &count);
    return count;
#else
    size_t count = 0;
    for ([[maybe_unused]] const auto &entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++count;
    return count;
#endif
}

} // namespace korval::test
