// What a host may set beyond the plain calls: time-outs for connecting and receiving, and the
// cancellation of a running download. Hosts that never call these see the platform's waits.
#include "net/net.h"

#include "korval.h"

#include <atomic>

namespace korval {

namespace {

// 0: as long as the platform allows, the setting at load.
std::atomic<uint32_t> connectTimeout{0};
std::atomic<uint32_t> receiveTimeout{0};
// Set by CancelTransfer, from any thread; cleared as each download starts.
std::atomic<bool> cancelRequested{false};

} // namespace

uint32_t ConnectTimeoutMilliseconds() {
    return connectTimeout.load();
}

uint32_t ReceiveTimeoutMilliseconds() {
    return receiveTimeout.load();
}

void ClearCancel() {
    cancelRequested.store(false);
}

bool CancelRequested() {
    return cancelRequested.load();
}

} // namespace korval

extern "C" {

KORVAL_API int32_t KORVAL_CALL SetNetworkTimeouts(int32_t connectMilliseconds,
                                                  int32_t receiveMilliseconds) {
    if (connectMilliseconds < 0 || receiveMilliseconds < 0)
        return 0;
    korval::connectTimeout.store(static_cast<uint32_t>(connectMilliseconds));
    korval::receiveTimeout.store(static_cast<uint32_t>(receiveMilliseconds));
    return 1;
}

KORVAL_API void KORVAL_CALL CancelTransfer(void) {
    korval::cancelRequested.store(true);
}

} // extern "C"
