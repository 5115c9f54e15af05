#include "net/deadline.h"

#include "net/net.h"
#include "platform/platform.h"

namespace korval {

void Deadline::Start(const Session &owner, uint32_t connectMilliseconds,
                     uint32_t receiveMilliseconds, Cancellation cancellation) {
    session = &owner;
    connectLimit = connectMilliseconds;
    receiveLimit = receiveMilliseconds;
    cancellable = cancellation == Cancellation::Honoured;
    connecting = true;
    receiving = false;
    connectEnd = platform::MonotonicMilliseconds() + connectLimit;
    receiveEnd = 0;
}

void Deadline::Connected() {
    receiving = true;
    BytesArrived();
}

void Deadline::Established() {
    connecting = false;
}

void Deadline::BytesArrived() {
    if (receiving && receiveLimit != 0)
        receiveEnd = platform::MonotonicMilliseconds() + receiveLimit;
}

WaitVerdict Deadline::Check(bool arrived) {
    if (cancellable && session != nullptr && CancelRequested(*session))
        return WaitVerdict::Cancelled;
    if (stop != nullptr && __atomic_load_n(stop, __ATOMIC_ACQUIRE) != 0)
        return WaitVerdict::Cancelled;
    if (arrived)
        BytesArrived();
    if ((connecting && connectLimit != 0) || (receiving && receiveLimit != 0)) {
        const uint64_t now = platform::MonotonicMilliseconds();
        // Past the end, not at it: the clock counts whole milliseconds, so a reading equal to the
        // end may still be up to one short of the limit.
        if (connecting && connectLimit != 0 && now > connectEnd)
            return WaitVerdict::TimedOut;
        if (receiving && receiveLimit != 0 && now > receiveEnd)
            return WaitVerdict::TimedOut;
    }
    return WaitVerdict::Continue;
}

uint32_t Deadline::Slice() const {
    uint32_t slice = WaitSlice;
    if (connecting && connectLimit != 0 && connectLimit < slice)
        slice = connectLimit;
    if (receiveLimit != 0 && receiveLimit < slice)
        slice = receiveLimit;
    return slice != 0 ? slice : 1;
}

uint32_t Deadline::NextWait() const {
    uint32_t wait = Slice();
    if ((connecting && connectLimit != 0) || (receiving && receiveLimit != 0)) {
        const uint64_t now = platform::MonotonicMilliseconds();
        auto shorten = [&](uint64_t end) {
            const uint64_t left = end >= now ? end - now + 1 : 1;
            if (left < wait)
                wait = static_cast<uint32_t>(left);
        };
        if (connecting && connectLimit != 0)
            shorten(connectEnd);
        if (receiving && receiveLimit != 0)
            shorten(receiveEnd);
    }
    return wait;
}

} // namespace korval
