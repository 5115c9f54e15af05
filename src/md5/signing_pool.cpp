// The signing pool and SetSigningThreads.
//
// Files go round a ring of SigningWindowSize items. The caller fills the item of the next
// sequence number and counts it on the work semaphore; a worker that takes a count claims the
// next sequence number, signs that item, marks it done and counts it on the done semaphore. The
// caller takes the items back in sequence order, waiting on the done semaphore until the oldest
// is marked done (counts of items finished out of order are used up by later waits). The caller
// fills an item again only after taking it back, so nobody else touches it then.
#include "md5/signing_pool.h"

#include "frame/path.h"
#include "frame/report.h"
#include "frame/text.h"
#include "korval.h"

namespace korval {

namespace {

// 0 at load: one worker per processor. Read and written with the compiler's atomic operations,
// which leave no symbol of a threading runtime behind.

uint32_t Load(const uint32_t *value) {
    return __atomic_load_n(value, __ATOMIC_ACQUIRE);
}

void Store(uint32_t *value, uint32_t to) {
    __atomic_store_n(value, to, __ATOMIC_RELEASE);
}

// Signs an item: one open that gives the file's attributes with it, the reads, the close. Only a
// file that cannot be opened is looked up by its path: whether it is there at all, and its
// attributes.
void SignItem(SigningItem &item) {
    if (!item.sign)
        return;
    item.signedFile = SignFileQuietly(item.path, item.signature, &item.openError,
                                      &item.attributes, &item.haveAttributes);
    if (item.signedFile)
        return;
    if (item.quietWhenMissing &&
        (platform::IsMissingFileError(item.openError) || !PathExists(item.path))) {
        item.missing = true;
        return;
    }
    item.haveAttributes = platform::QueryFileAttributes(item.path, &item.attributes) != 0;
}

// Signs the item of the sequence number just claimed, on a worker or on the caller's thread.
void SignClaimed(SigningPool *pool, uint32_t sequence) {
    SigningItem &item = pool->items[sequence % static_cast<uint32_t>(pool->window)];
    SignItem(item);
    __atomic_store_n(&item.done, 1, __ATOMIC_RELEASE);
    PostCounted(&pool->done);
}

void RunWorker(void *argument) {
    SigningPool *pool = static_cast<SigningPool *>(argument);
    for (;;) {
        WaitCounted(&pool->work);
        const uint32_t sequence = __atomic_fetch_add(&pool->claimed, 1u, __ATOMIC_ACQ_REL);
        // Counts beyond the files handed over are the stops, which come after the last file.
        if (static_cast<int32_t>(sequence - Load(&pool->handed)) >= 0)
            return;
        SignClaimed(pool, sequence);
    }
}

// One more worker; false when none could be started.
bool StartWorker(SigningPool *pool) {
    platform::WorkerThread &worker = pool->workers[pool->started];
    worker.routine = RunWorker;
    worker.argument = pool;
    worker.handle = 0;
    if (!platform::StartWorkerThread(&worker))
        return false;
    ++pool->started;
    return true;
}

void HandOver(SigningPool *pool, SigningItem &item) {
    item.signedFile = false;
    item.signature[0] = '\0';
    item.missing = false;
    item.haveAttributes = false;
    item.openError = 0;
    item.done = 0;
    const uint32_t inFlight = pool->handed - pool->taken + 1;
    if (pool->threads > 1 && pool->started < pool->threads &&
        static_cast<uint32_t>(pool->started) < inFlight && !StartWorker(pool)) {
        // The system gives no more threads: the ones running do the work, or, without any, the
        // caller's thread alone.
        pool->threads = pool->started > 0 ? pool->started : 1;
    }
    // With workers every item goes through them, one claimed per count, so that the sequence
    // numbers they claim are those of the items.
    item.byWorker = pool->threads > 1;
    Store(&pool->handed, pool->handed + 1);
    if (item.byWorker)
        PostCounted(&pool->work);
}

void TakeBack(SigningPool *pool, SigningItem &item, TakeSigningItem take, void *context) {
    if (item.byWorker) {
        // Rather than wait for the oldest file, the caller's thread signs a file no worker has
        // taken yet (no stop is counted while files are in flight); it waits only when there is
        // none left.
        while (__atomic_load_n(&item.done, __ATOMIC_ACQUIRE) == 0) {
            if (TryWaitCounted(&pool->work))
                SignClaimed(pool, __atomic_fetch_add(&pool->claimed, 1u, __ATOMIC_ACQ_REL));
            else
                WaitCounted(&pool->done);
        }
    } else {
        SignItem(item);
    }
    // What MD5SigFromFile does around the signing, on the caller's thread.
    if (item.sign && !item.missing) {
        Session &session = *pool->session;
        ClearErrorText(session);
        if (item.signedFile)
            NotifyProgress(session, ProgressSignatureComputed, 100, 100, nullptr);
        else
            ReportFailure(session, ReportToMessageBox,
                          SignatureOpenFailure(item.path, item.openError));
    }
    take(context, item);
    ++pool->taken;
}

} // namespace

bool InitCounted(CountedSemaphore *semaphore) {
    semaphore->count = 0;
    return platform::InitSemaphore(&semaphore->system) != 0;
}

void EndCounted(CountedSemaphore *semaphore) {
    platform::EndSemaphore(&semaphore->system);
}

void PostCounted(CountedSemaphore *semaphore) {
    if (__atomic_fetch_add(&semaphore->count, 1, __ATOMIC_ACQ_REL) < 0)
        platform::PostSemaphore(&semaphore->system);
}

bool TryWaitCounted(CountedSemaphore *semaphore) {
    int32_t count = __atomic_load_n(&semaphore->count, __ATOMIC_ACQUIRE);
    while (count > 0) {
        if (__atomic_compare_exchange_n(&semaphore->count, &count, count - 1, true,
                                        __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
            return true;
    }
    return false;
}

// A waiter that has counted itself below 0 is owed exactly one post of the system's semaphore.
void WaitCounted(CountedSemaphore *semaphore) {
    if (TryWaitCounted(semaphore))
        return;
    if (__atomic_fetch_sub(&semaphore->count, 1, __ATOMIC_ACQ_REL) <= 0)
        platform::WaitSemaphore(&semaphore->system);
}

int32_t SigningThreadsSetting(const Session &session) {
    return __atomic_load_n(&session.signingThreads, __ATOMIC_SEQ_CST);
}

int32_t ChooseSigningThreads(Session &session, int32_t count) {
    if (count < 0 || count > MostSigningThreads)
        return 0;
    __atomic_store_n(&session.signingThreads, count, __ATOMIC_SEQ_CST);
    return 1;
}

void StartSigning(SigningPool *pool, Session &session) {
    pool->session = &session;
    int32_t threads = SigningThreadsSetting(session);
    if (threads == 0) {
        threads = platform::ProcessorCount();
        if (threads > MostDefaultSigningThreads)
            threads = MostDefaultSigningThreads;
    }
    if (threads > MostSigningThreads)
        threads = MostSigningThreads;
    pool->started = 0;
    pool->handed = pool->taken = pool->claimed = 0;
    pool->haveSemaphores = false;
    if (threads > 1) {
        if (InitCounted(&pool->work)) {
            if (InitCounted(&pool->done))
                pool->haveSemaphores = true;
            else
                EndCounted(&pool->work);
        }
        if (!pool->haveSemaphores)
            threads = 1;
    }
    pool->threads = threads;
    // The whole window, handed over half of it at a time, keeps every worker busy while the caller
    // records and writes: with four files in flight per worker (20 on five processors) the
    // workers ran dry and slept whenever a folder's manifest was flushed, and 10,000 small files
    // took 0.053 s to build against 0.046 s with the 64 (median of 7; the floor 0.050 s). The
    // caller's thread alone signs each file as it is handed over.
    pool->window = threads == 1 ? 1 : SigningWindowSize;
}

void SignInOrder(SigningPool *pool, NextSigningItem next, TakeSigningItem take, void *context) {
    const uint32_t window = static_cast<uint32_t>(pool->window);
    bool more = true;
    for (;;) {
        // Files are handed over in batches, once half of the window has been taken back: a worker
        // that wakes then finds more than one file to sign.
        if (pool->handed - pool->taken <= window / 2) {
            while (more && pool->handed - pool->taken < window) {
                SigningItem &item = pool->items[pool->handed % window];
                item.quietWhenMissing = false;
                if (!next(context, &item)) {
                    more = false;
                    break;
                }
                HandOver(pool, item);
            }
        }
        if (pool->handed == pool->taken)
            return;
        TakeBack(pool, pool->items[pool->taken % window], take, context);
    }
}

void EndSigning(SigningPool *pool) {
    for (int32_t i = 0; i < pool->started; ++i)
        PostCounted(&pool->work);
    for (int32_t i = 0; i < pool->started; ++i)
        platform::JoinWorkerThread(&pool->workers[i]);
    pool->started = 0;
    if (pool->haveSemaphores) {
        EndCounted(&pool->work);
        EndCounted(&pool->done);
        pool->haveSemaphores = false;
    }
}

} // namespace korval
