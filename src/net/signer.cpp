/*
 * Computes up to two digests of a body, block by block, with two buffers taking turns between the
 * caller and a worker thread. Begin comes first, then Sign for each block, then Finish before the
 * digest contexts are read. While a block is out, the worker alone touches the contexts; work_
 * hands it over and done_ hands it back.
 */
#include "net/signer.h"

namespace korval {

BodySigner::~BodySigner() {
    // The worker may still be reading spare_, so it ends before the pages go.
    StopThread();
    if (spare_ != nullptr)
        platform::GivePagesBack(spare_, blockSize_);
}

void BodySigner::Begin(bool md5, bool sha256, size_t blockSize) {
    md5_ = md5;
    sha256_ = sha256;
    blockSize_ = blockSize;
    if (md5_)
        md5_init(&md5Context_);
    if (sha256_)
        Sha256Init(&sha256Context_);
}

void BodySigner::SignHere(const uint8_t *data, size_t count) {
    if (md5_)
        md5_append(&md5Context_, data, static_cast<int32_t>(count));
    if (sha256_)
        Sha256Append(&sha256Context_, data, count);
}

void BodySigner::Run(void *argument) {
    BodySigner *signer = static_cast<BodySigner *>(argument);
    for (;;) {
        platform::WaitSemaphore(&signer->work_);
        if (signer->stop_)
            return;
        signer->SignHere(signer->block_, signer->blockCount_);
        platform::PostSemaphore(&signer->done_);
    }
}

bool BodySigner::StartThread() {
    spare_ = static_cast<uint8_t *>(platform::TakePages(blockSize_));
    if (spare_ == nullptr)
        return false;
    if (!platform::InitSemaphore(&work_))
        return false;
    if (!platform::InitSemaphore(&done_)) {
        platform::EndSemaphore(&work_);
        return false;
    }
    thread_.routine = Run;
    thread_.argument = this;
    if (!platform::StartWorkerThread(&thread_)) {
        platform::EndSemaphore(&work_);
        platform::EndSemaphore(&done_);
        return false;
    }
    // Set last, so StopThread never touches semaphores or a thread that failed to start.
    threaded_ = true;
    return true;
}

void BodySigner::StopThread() {
    if (!threaded_)
        return;
    // Run tests stop_ before it signs, so a block still pending would be skipped.
    Wait();
    stop_ = true;
    platform::PostSemaphore(&work_);
    platform::JoinWorkerThread(&thread_);
    platform::EndSemaphore(&work_);
    platform::EndSemaphore(&done_);
    threaded_ = false;
}

uint8_t *BodySigner::Sign(uint8_t *data, size_t count) {
    if (!Signing() || count == 0)
        return data;
    // The first block is signed here: a small body costs no thread. A second one says more are
    // likely to come, and from then on the signer's thread takes them.
    ++blocks_;
    if (!threaded_) {
        if (blocks_ < 2 || threadFailed_ || finished_ || count > blockSize_) {
            SignHere(data, count);
            return data;
        }
        if (!StartThread()) {
            // Stops later blocks from calling StartThread again, which would overwrite spare_
            // while it may still hold pages.
            threadFailed_ = true;
            SignHere(data, count);
            return data;
        }
        caller_ = data;
    }
    Wait(); // the block before, in the other buffer, is signed: that buffer is free
    block_ = data;
    blockCount_ = count;
    busy_ = true;
    platform::PostSemaphore(&work_);
    // Block 2 in the caller's buffer gives spare_; block 3 in spare_ gives caller_.
    return data == spare_ ? caller_ : spare_;
}

void BodySigner::Wait() {
    // Without a block out no done_ post is coming, and waiting would never end.
    if (busy_) {
        platform::WaitSemaphore(&done_);
        busy_ = false;
    }
}

void BodySigner::Finish() {
    StopThread();
    finished_ = true;
}

} // namespace korval
