// Signing many files at once: the caller hands over the files in its order, worker threads of
// the library's own sign several of them at a time, and the caller takes every result back in
// that same order on its own thread, where each is reported and notified as MD5SigFromFile would
// have done it. No worker outlives the pool; a window of files in flight bounds the memory.
#pragma once

#include "frame/path.h"
#include "md5/signature.h"
#include "platform/platform.h"

#include <stdint.h>

namespace korval {

// The most workers a pool runs (SetSigningThreads takes up to this many), and the most it runs
// when the setting is 0 (one per processor).
constexpr int32_t MostSigningThreads = 64;
constexpr int32_t MostDefaultSigningThreads = 16;

// The most files in flight: handed over and not yet taken back.
constexpr int32_t SigningWindowSize = 64;

// One file as the caller hands it over and takes it back.
struct SigningItem {
    // Filled by the caller.
    char path[PathBufferSize]; // the file to sign, a full path opened as it stands
    bool sign;                 // false: nothing is opened, shown or sent; the item keeps its place
    bool quietWhenMissing;     // a file that is not there is passed over as if sign were false
    char note[PathBufferSize]; // the caller's own, handed back unchanged
    int32_t number;            // the caller's own, handed back unchanged

    // Filled by the pool before the item is taken back, for a file to sign.
    bool signedFile;                   // the file was opened and signed
    char signature[SignatureTextSize]; // its signature text, when signedFile
    bool missing;                      // quietWhenMissing and the file was not there
    bool haveAttributes;               // its attributes: of the file opened, or, when it could
    platform::FileAttributeRecord attributes; // not be opened, queried by its path

    // The pool's own.
    bool byWorker;
    uint32_t openError;
    int32_t done;
};

// Fills the next file into *item (path, sign, note, number) and gives true; false when there is no
// file left. Runs on the caller's thread; it may run up to a window of files ahead of the takes.
using NextSigningItem = bool (*)(void *context, SigningItem *item);

// Takes one file back, in the order they were handed over, on the caller's thread. For a file to
// sign (but a missing one passed over), the error log has been cleared and either the open
// failure shown in a message box or ProgressSignatureComputed sent, just before.
using TakeSigningItem = void (*)(void *context, const SigningItem &item);

// A semaphore whose count lives in the process: taking a count that is there and adding one that
// nobody waits for are atomic operations; only a thread that must sleep, and the one that wakes
// it, call the system's semaphore. Under Wine each call of that semaphore is a round trip to the
// wineserver, which also opens every file, so the pool keeps its own traffic off it.
struct CountedSemaphore {
    int32_t count; // counts to take, or, below 0, how many threads wait or are about to
    platform::Semaphore system;
};

// A count of 0; false when the system gives no semaphore.
bool InitCounted(CountedSemaphore *semaphore);

// Lets the system's semaphore go; nobody may be waiting.
void EndCounted(CountedSemaphore *semaphore);

// One count more; a thread waiting for it is woken through the system's semaphore.
void PostCounted(CountedSemaphore *semaphore);

// Takes one count if there is one, without waiting; never sleeps, never calls the system.
bool TryWaitCounted(CountedSemaphore *semaphore);

// Takes one count, sleeping on the system's semaphore while there is none.
void WaitCounted(CountedSemaphore *semaphore);

struct SigningPool {
    Session *session; // whose log, callback and setting the pool serves
    int32_t threads;  // workers wanted; 1: the caller's thread signs alone
    int32_t window;   // files in flight at most
    int32_t started;  // workers running
    bool haveSemaphores;
    uint32_t handed;       // files handed over, ever (read by the workers)
    uint32_t taken;        // files taken back, ever
    uint32_t claimed;      // work items claimed by the workers, ever
    CountedSemaphore work; // one count per file handed to the workers, one per worker to stop
    CountedSemaphore done; // one count per file a worker has finished
    platform::WorkerThread workers[MostSigningThreads];
    SigningItem items[SigningWindowSize];
};

// Readies a pool for the number of workers SetSigningThreads chose. Workers start as files
// arrive, no more of them than files in flight.
void StartSigning(SigningPool *pool, Session &session);

// Hands over every file next gives, in order, and takes each back through take, in order.
// Returns when every file handed over has been taken back.
void SignInOrder(SigningPool *pool, NextSigningItem next, TakeSigningItem take, void *context);

// Stops and joins every worker. Nothing may be in flight.
void EndSigning(SigningPool *pool);

// The setting SetSigningThreads made: 0 (one worker per processor, at most 16), 1 (the caller's
// thread alone) or 2 to 64.
int32_t SigningThreadsSetting(const Session &session);

// SetSigningThreads for a session: 1 when taken, 0 when refused.
int32_t ChooseSigningThreads(Session &session, int32_t count);

} // namespace korval
