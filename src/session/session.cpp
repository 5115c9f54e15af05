// The default session and the holds the exports take on a session.
#include "session/session.h"

#include "platform/platform.h"

#include <string.h>

namespace korval {

namespace {

// The one mutable record of the library outside the sessions the hosts create: the default
// session the legacy exports serve, and the lock that makes them take turns. Both are valid as
// zero bytes until the first legacy call fills in the settings at load.
struct Legacy {
    platform::Lock lock;
    uint64_t owner; // the thread holding the lock, 0: none
    int32_t depth;  // calls of that thread inside each other
    int32_t ready;
    Session session;
} legacy;

} // namespace

void ResetSession(Session &session, bool isDefault) {
    memset(&session, 0, sizeof session);
    session.isDefault = isDefault;
    session.port = 80;
    session.sidecarKinds = SidecarMD5;
    session.connectionsPerFile = 1;
    session.smallestSegment = 1024 * 1024;
    session.expectedBytes = -1;
}

Session &DefaultSession() {
    // Settings at load are all zero but three; the first call of any export sets those. Cancel and
    // the transfer figures may be read before any other call: zero reads as "nothing running".
    if (__atomic_load_n(&legacy.ready, __ATOMIC_ACQUIRE) == 0) {
        platform::TakeLock(&legacy.lock);
        if (legacy.ready == 0) {
            ResetSession(legacy.session, true);
            __atomic_store_n(&legacy.ready, 1, __ATOMIC_RELEASE);
        }
        platform::ReleaseLock(&legacy.lock);
    }
    return legacy.session;
}

LegacyCall::LegacyCall() {
    (void)DefaultSession();
    const uint64_t me = platform::CurrentThreadId();
    if (__atomic_load_n(&legacy.owner, __ATOMIC_ACQUIRE) == me) {
        ++legacy.depth;
        return;
    }
    platform::TakeLock(&legacy.lock);
    __atomic_store_n(&legacy.owner, me, __ATOMIC_RELEASE);
    legacy.depth = 1;
}

LegacyCall::~LegacyCall() {
    if (--legacy.depth > 0)
        return;
    __atomic_store_n(&legacy.owner, 0, __ATOMIC_RELEASE);
    platform::ReleaseLock(&legacy.lock);
}

Session *FromHandle(KorvalSession *handle) {
    return reinterpret_cast<Session *>(handle);
}

SessionCall::SessionCall(KorvalSession *handle) {
    Session *session = FromHandle(handle);
    if (session == nullptr)
        return;
    int32_t idle = 0;
    if (__atomic_compare_exchange_n(&session->busy, &idle, 1, false, __ATOMIC_ACQ_REL,
                                    __ATOMIC_ACQUIRE))
        session_ = session;
}

SessionCall::~SessionCall() {
    if (session_ != nullptr)
        __atomic_store_n(&session_->busy, 0, __ATOMIC_RELEASE);
}

} // namespace korval
