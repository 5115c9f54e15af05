// A buffer of whole pages the platform gives for the life of one call, or, when it gives none,
// the smaller buffer the caller holds in reserve, so that a lack of pages costs speed, never the
// operation.
#pragma once

#include "platform/platform.h"

#include <atomic>
#include <stddef.h>
#include <stdint.h>

namespace korval {

// The large blocks go to one download of the process at a time. A download alone gains most from
// them (under Wine each receive and each hand-over to the signer costs wineserver round trips);
// downloads at once share the machine's bandwidth anyway, and eight of them holding a receive and a
// write buffer of 1 MiB each held 16 MiB. The first download that finds the grant free takes it
// for its whole run; the others run with medium blocks meanwhile.
class LargeBlockGrant {
  public:
    LargeBlockGrant() : held_(!Taken().exchange(true, std::memory_order_acquire)) {}
    ~LargeBlockGrant() {
        if (held_)
            Taken().store(false, std::memory_order_release);
    }
    LargeBlockGrant(const LargeBlockGrant &) = delete;
    LargeBlockGrant &operator=(const LargeBlockGrant &) = delete;

    // large when this download holds the grant, medium otherwise.
    size_t Choose(size_t large, size_t medium) const { return held_ ? large : medium; }

  private:
    // One flag for the process: whether a download holds the large blocks now.
    static std::atomic<bool> &Taken() {
        static std::atomic<bool> taken{false};
        return taken;
    }
    bool held_;
};

class PageBuffer {
  public:
    PageBuffer(size_t wanted, uint8_t *reserve, size_t reserveSize)
        : data_(static_cast<uint8_t *>(platform::TakePages(wanted))), size_(wanted),
          owned_(data_ != nullptr) {
        if (!owned_) {
            data_ = reserve;
            size_ = reserveSize;
        }
    }
    ~PageBuffer() {
        if (owned_)
            platform::GivePagesBack(data_, size_);
    }
    PageBuffer(const PageBuffer &) = delete;
    PageBuffer &operator=(const PageBuffer &) = delete;

    uint8_t *Data() const { return data_; }
    size_t Size() const { return size_; }

  private:
    uint8_t *data_;
    size_t size_;
    bool owned_;
};

} // namespace korval
