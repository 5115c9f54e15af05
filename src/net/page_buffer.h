// A buffer of whole pages the platform gives for the life of one call, or, when it gives none,
// the smaller buffer the caller holds in reserve, so that a lack of pages costs speed, never the
// operation.
#pragma once

#include "platform/platform.h"

#include <stddef.h>
#include <stdint.h>

namespace korval {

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
