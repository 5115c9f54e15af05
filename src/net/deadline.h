// The one deadline every wait of a network call ends by, read from the platform's monotonic
// clock: how long a wait really took counts, never how long it was meant to take. The connect
// time-out bounds the connect and a TLS handshake together, from the moment the call starts to
// connect; the receive time-out bounds each wait for the next bytes, and any bytes that arrive,
// however few, start it again. A cancel is seen at every check where the call honours one.
#pragma once

#include <stdint.h>

namespace korval {

struct Session;

// A wait for the network lasts at most this long at a time, so that a time-out or a cancel from
// another thread is seen while the server is silent or trickles its bytes.
constexpr uint32_t WaitSlice = 100;

// Whether a cancel requested by the host ends the operation: a download's connect, handshake and
// receives honour it, the connectivity checks do not.
enum class Cancellation { Ignored, Honoured };

// What a check of the deadline comes to.
enum class WaitVerdict { Continue, TimedOut, Cancelled };

struct Deadline {
    const Session *session = nullptr; // whose cancel is seen
    uint32_t connectLimit = 0; // 0: the connect and handshake wait as long as the platform allows
    uint32_t receiveLimit = 0; // 0: a wait for bytes lasts as long as the platform allows
    bool cancellable = false;
    // Where set, a nonzero value there ends the waits as a cancel does: a download's own stop of
    // its further connections, which the host did not ask for.
    const int32_t *stop = nullptr;
    // Monotonic milliseconds at which each limit runs out; meaningful while its limit is on.
    uint64_t connectEnd = 0;
    uint64_t receiveEnd = 0;
    bool connecting = true; // the connect limit still applies
    bool receiving = false; // the receive limit applies (from the connection's start)

    // Starts the call's waits now, with the time-outs the session's host set.
    void Start(const Session &owner, uint32_t connectMilliseconds, uint32_t receiveMilliseconds,
               Cancellation cancellation);
    // The connection has opened: from now on each wait for bytes is bounded by the receive limit.
    void Connected();
    // The connection stands, secured where it is secure: the connect limit no longer applies.
    void Established();
    // Bytes came in: the receive limit starts again.
    void BytesArrived();
    // Whether the call goes on waiting: a cancel (where honoured) first, then both limits against
    // the clock. arrived: bytes came in since the last check.
    WaitVerdict Check(bool arrived = false);
    // The longest single wait that still lets every limit and a cancel be seen in time: WaitSlice,
    // or the shortest limit that is on when it is shorter; at least 1 ms.
    uint32_t Slice() const;
    // The next single wait: Slice(), or less when a limit that is on runs out sooner; at least 1
    // ms.
    uint32_t NextWait() const;
};

} // namespace korval
