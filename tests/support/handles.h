// How many descriptors (Linux) or handles (Windows) the process holds, for the tests that show
// that many calls leave nothing open.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#include <winternl.h>
// windows.h first
#include <tlhelp32.h>
#endif

namespace korval::test {

#ifdef _WIN32
// The process's entries in the system's handle list (NtQuerySystemInformation, class 16): Wine
// answers GetProcessHandleCount with 0 whatever the process holds, but keeps this list right.
inline size_t HandlesInSystemList() {
    using Query = LONG(WINAPI *)(ULONG, PVOID, ULONG, PULONG);
    const auto query = reinterpret_cast<Query>(reinterpret_cast<void (*)()>(
        GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtQuerySystemInformation")));
    if (query == nullptr)
        return 0;
    constexpr LONG InfoLengthMismatch = static_cast<LONG>(0xC0000004);
    std::vector<unsigned char> buffer(1 << 20);
    LONG status;
    while ((status = query(16, buffer.data(), static_cast<ULONG>(buffer.size()), nullptr)) ==
           InfoLengthMismatch)
        buffer.resize(buffer.size() * 2);
    if (status != 0)
        return 0;
    const auto *list = reinterpret_cast<const SYSTEM_HANDLE_INFORMATION *>(buffer.data());
    const SYSTEM_HANDLE_ENTRY *entries = reinterpret_cast<const SYSTEM_HANDLE_ENTRY *>(
        buffer.data() + offsetof(SYSTEM_HANDLE_INFORMATION, Handle));
    size_t own = 0;
    for (ULONG i = 0; i < list->Count; ++i)
        own += entries[i].OwnerPid == GetCurrentProcessId() ? 1 : 0;
    return own;
}
#endif

inline size_t OpenHandles() {
#ifdef _WIN32
    DWORD count = 0;
    GetProcessHandleCount(GetCurrentProcess(), &count);
    return count != 0 ? count : HandlesInSystemList();
#else
    size_t count = 0;
    for ([[maybe_unused]] const auto &entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++count;
    return count;
#endif
}

// The count once it has come back to expected, or after 10 s the count then. Under Wine the
// process also holds handles of the system's own (its worker threads'), which come and go on
// their own time: a count that is off by one of them for a moment settles, a lost handle does not.
inline size_t HandlesSettledAt(size_t expected) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    size_t count = OpenHandles();
    while (count != expected && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        count = OpenHandles();
    }
    return count;
}

// How far above the count before a count after many calls may settle. Under Wine the process also
// holds handles of the system's own workers (its thread pool, its socket I/O), and on a loaded
// two-core machine a few of them stayed past the 10 s wait (three, after 150 failed handshakes);
// a handle the library loses shows once per call, tens or hundreds in these tests. On Linux the
// count of descriptors is exact.
#ifdef _WIN32
constexpr size_t SystemHandleMargin = 8;
#else
constexpr size_t SystemHandleMargin = 0;
#endif

// How many threads the process runs.
inline size_t RunningThreads() {
#ifdef _WIN32
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return 0;
    size_t count = 0;
    THREADENTRY32 entry;
    entry.dwSize = sizeof entry;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry))
        count += entry.th32OwnerProcessID == GetCurrentProcessId() ? 1 : 0;
    CloseHandle(snapshot);
    return count;
#else
    size_t count = 0;
    for ([[maybe_unused]] const auto &entry :
         std::filesystem::directory_iterator("/proc/self/task"))
        ++count;
    return count;
#endif
}

} // namespace korval::test
