// Signs a download's body beside the receive: the receiving thread hands each block over as it
// writes it, and a thread of the signer's own runs the digests while the next block arrives. The
// signer holds one block at a time, so it lags the file by one block at most and the memory it
// needs is one more block. A body of one block, or a system that gives no thread or pages, is
// signed on the receiving thread, with the same digests.
#pragma once

#include "md5/md5.h"
#include "platform/platform.h"
#include "sha256/sha256.h"

#include <stddef.h>
#include <stdint.h>

namespace korval {

class BodySigner {
  public:
    BodySigner() = default;
    ~BodySigner();
    BodySigner(const BodySigner &) = delete;
    BodySigner &operator=(const BodySigner &) = delete;

    // Which digests the body gets; neither: Sign does nothing. blockSize is the size of the
    // caller's blocks, the size of the second buffer the signer may take.
    void Begin(bool md5, bool sha256, size_t blockSize);
    bool Signing() const { return md5_ || sha256_; }

    // Signs data[0, count). Gives the buffer the caller fills next: data itself when it was signed
    // at once; otherwise the other buffer, and data, read by the signer's thread meanwhile, may be
    // read (written to a file) but not changed until it comes back from a later Sign.
    uint8_t *Sign(uint8_t *data, size_t count);

    // Waits until the block handed over last is signed: every buffer is the caller's again.
    void Wait();

    // Every block signed and the thread ended: the contexts hold the whole body, ready to be
    // finished.
    void Finish();
    md5_context *Md5() { return &md5Context_; }
    Sha256Context *Sha256() { return &sha256Context_; }

  private:
    static void Run(void *argument);
    bool StartThread();
    void StopThread();
    void SignHere(const uint8_t *data, size_t count);

    bool md5_ = false, sha256_ = false;
    md5_context md5Context_;
    Sha256Context sha256Context_;
    size_t blockSize_ = 0;
    size_t blocks_ = 0;
    // The thread, once started, and the second buffer.
    bool threaded_ = false, threadFailed_ = false, finished_ = false;
    platform::WorkerThread thread_ = {};
    platform::Semaphore work_ = {}, done_ = {};
    uint8_t *spare_ = nullptr;
    uint8_t *caller_ = nullptr; // the caller's own buffer, once the two take turns
    // The block handed over, written before work_ is posted and read after it is taken.
    const uint8_t *block_ = nullptr;
    size_t blockCount_ = 0;
    bool stop_ = false;
    bool busy_ = false;
};

} // namespace korval
