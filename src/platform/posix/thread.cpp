#include "platform/platform.h"

#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <signal.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

namespace korval::platform {

namespace {

static_assert(sizeof(sem_t) <= sizeof(Semaphore::storage), "a sem_t fits the record");
static_assert(alignof(sem_t) <= alignof(Semaphore), "and is aligned in it");
static_assert(sizeof(pthread_t) <= sizeof(uintptr_t), "a pthread_t fits the handle");

// A signing worker's deepest frame holds one 64 KiB read block; a segment's connection holds an
// answer's head of up to 64 KiB beside its TLS session. The stack is reserved, its pages taken as
// used.
constexpr size_t WorkerStackSize = 1024 * 1024;

void *RunWorker(void *argument) {
    WorkerThread *thread = static_cast<WorkerThread *>(argument);
    thread->routine(thread->argument);
    return nullptr;
}

sem_t *SemaphoreOf(Semaphore *semaphore) {
    return reinterpret_cast<sem_t *>(semaphore->storage);
}

} // namespace

int32_t ProcessorCount() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count > 0)
            return count;
    }
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<int32_t>(online) : 1;
}

int StartWorkerThread(WorkerThread *thread) {
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0)
        return 0;
    (void)pthread_attr_setstacksize(&attributes, WorkerStackSize);
    // The host's signals are for the host's threads: a worker starts with them all blocked (it
    // inherits the mask of the thread that starts it), and the caller's mask is put back.
    sigset_t all, callers;
    sigfillset(&all);
    const bool masked = pthread_sigmask(SIG_SETMASK, &all, &callers) == 0;
    pthread_t handle;
    const int started = pthread_create(&handle, &attributes, RunWorker, thread);
    if (masked)
        (void)pthread_sigmask(SIG_SETMASK, &callers, nullptr);
    pthread_attr_destroy(&attributes);
    if (started != 0)
        return 0;
    thread->handle = 0;
    memcpy(&thread->handle, &handle, sizeof handle);
    return 1;
}

void JoinWorkerThread(WorkerThread *thread) {
    pthread_t handle;
    memcpy(&handle, &thread->handle, sizeof handle);
    (void)pthread_join(handle, nullptr);
}

int InitSemaphore(Semaphore *semaphore) {
    return sem_init(SemaphoreOf(semaphore), 0, 0) == 0 ? 1 : 0;
}

void PostSemaphore(Semaphore *semaphore) {
    (void)sem_post(SemaphoreOf(semaphore));
}

void WaitSemaphore(Semaphore *semaphore) {
    // A signal handler of the host's may cut a wait short; it is simply waited again.
    while (sem_wait(SemaphoreOf(semaphore)) != 0) {
    }
}

int TryWaitSemaphore(Semaphore *semaphore) {
    return sem_trywait(SemaphoreOf(semaphore)) == 0 ? 1 : 0;
}

void EndSemaphore(Semaphore *semaphore) {
    (void)sem_destroy(SemaphoreOf(semaphore));
}

} // namespace korval::platform

namespace korval::platform {

static_assert(sizeof(pthread_mutex_t) <= sizeof(Lock::storage),
              "a pthread_mutex_t fits the record");
static_assert(alignof(pthread_mutex_t) <= alignof(Lock), "and is aligned in it");

void TakeLock(Lock *lock) {
    (void)pthread_mutex_lock(reinterpret_cast<pthread_mutex_t *>(lock->storage));
}

void ReleaseLock(Lock *lock) {
    (void)pthread_mutex_unlock(reinterpret_cast<pthread_mutex_t *>(lock->storage));
}

uint64_t CurrentThreadId() {
    return static_cast<uint64_t>(gettid());
}

uint32_t ProcessId() {
    return static_cast<uint32_t>(getpid());
}

void SleepMilliseconds(uint32_t milliseconds) {
    struct timespec wait = {static_cast<time_t>(milliseconds / 1000),
                            static_cast<long>(milliseconds % 1000) * 1000000L};
    while (nanosleep(&wait, &wait) != 0 && errno == EINTR) {
    }
}

} // namespace korval::platform
