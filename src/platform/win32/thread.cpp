/*
 * Provides worker threads, a processor count, semaphores and locks through Win32 calls, with the
 * system objects kept in records the caller owns. A semaphore record holds a HANDLE, copied in and
 * out as bytes, so InitSemaphore must have succeeded before the other semaphore calls and
 * EndSemaphore comes last. A lock record is used in place as the SRWLOCK itself. A started thread
 * is joined once, as the join also closes its handle.
 */
#include "platform/platform.h"

#include <string.h>
#include <windows.h>

namespace korval::platform {

namespace {

static_assert(sizeof(HANDLE) <= sizeof(Semaphore::storage), "a HANDLE fits the record");

// A signing worker's deepest frame holds one 64 KiB read block; a segment's connection holds an
// answer's head of up to 64 KiB beside its TLS session. The stack is reserved, its pages taken as
// used.
constexpr SIZE_T WorkerStackSize = 1024 * 1024;

DWORD WINAPI RunWorker(LPVOID argument) {
    WorkerThread *thread = static_cast<WorkerThread *>(argument);
    thread->routine(thread->argument);
    return 0;
}

HANDLE HandleOf(const Semaphore *semaphore) {
    HANDLE handle;
    memcpy(&handle, semaphore->storage, sizeof handle);
    return handle;
}

} // namespace

int32_t ProcessorCount() {
    DWORD_PTR process = 0, system = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0) {
        int32_t count = 0;
        // Each pass clears the lowest set bit: a mask of 1011 goes to 1010, 1000 and 0, which
        // counts 3 processors this process may run on.
        for (; process != 0; process &= process - 1)
            ++count;
        return count;
    }
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return info.dwNumberOfProcessors > 0 ? static_cast<int32_t>(info.dwNumberOfProcessors) : 1;
}

// The new thread reads the record by address, so it must stay in place until the join. The routine
// may start before the handle is stored.
int StartWorkerThread(WorkerThread *thread) {
    HANDLE handle = CreateThread(nullptr, WorkerStackSize, RunWorker, thread,
                                 STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (handle == nullptr)
        return 0;
    thread->handle = reinterpret_cast<uintptr_t>(handle);
    return 1;
}

void JoinWorkerThread(WorkerThread *thread) {
    HANDLE handle = reinterpret_cast<HANDLE>(thread->handle);
    (void)WaitForSingleObject(handle, INFINITE);
    CloseHandle(handle);
}

int InitSemaphore(Semaphore *semaphore) {
    HANDLE handle = CreateSemaphoreA(nullptr, 0, 0x7fffffff, nullptr);
    if (handle == nullptr)
        return 0;
    memcpy(semaphore->storage, &handle, sizeof handle);
    return 1;
}

void PostSemaphore(Semaphore *semaphore) {
    (void)ReleaseSemaphore(HandleOf(semaphore), 1, nullptr);
}

void WaitSemaphore(Semaphore *semaphore) {
    (void)WaitForSingleObject(HandleOf(semaphore), INFINITE);
}

int TryWaitSemaphore(Semaphore *semaphore) {
    return WaitForSingleObject(HandleOf(semaphore), 0) == WAIT_OBJECT_0 ? 1 : 0;
}

void EndSemaphore(Semaphore *semaphore) {
    CloseHandle(HandleOf(semaphore));
}

} // namespace korval::platform

namespace korval::platform {

static_assert(sizeof(SRWLOCK) <= sizeof(Lock::storage), "an SRWLOCK fits the record");

// Not recursive: a thread that takes a lock it already holds waits for itself forever.
void TakeLock(Lock *lock) {
    AcquireSRWLockExclusive(reinterpret_cast<SRWLOCK *>(lock->storage));
}

void ReleaseLock(Lock *lock) {
    ReleaseSRWLockExclusive(reinterpret_cast<SRWLOCK *>(lock->storage));
}

uint64_t CurrentThreadId() {
    return GetCurrentThreadId();
}

uint32_t ProcessId() {
    return GetCurrentProcessId();
}

void SleepMilliseconds(uint32_t milliseconds) {
    Sleep(milliseconds);
}

} // namespace korval::platform
