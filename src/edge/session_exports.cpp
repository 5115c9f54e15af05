// The session exports, at the edge above every subsystem: each takes its session's hold for the
// call (refusing a busy session) and runs the operation the legacy export of the same name runs
// on the default session.
#include "session/session.h"

#include "frame/frame.h"
#include "manifest/manifest.h"
#include "md5/signature.h"
#include "md5/signing_pool.h"
#include "net/net.h"
#include "net/segments.h"
#include "platform/platform.h"

namespace korval {

namespace {

// Runs operation on the session of handle: 0 for a null handle, SessionBusy for a busy one.
template <typename Operation> int32_t OnSession(KorvalSession *handle, Operation operation) {
    // Null is answered before SessionCall is built, so the hold never has to deal with a missing
    // session.
    if (handle == nullptr)
        return 0;
    // Tries to take the session and keeps it until OnSession returns, after the operation has
    // produced its result. If one thread is inside SessionDownloadDataHTTPGet and another calls
    // SessionSetResume on the same handle, the second gets SessionBusy and its value is not
    // stored.
    const SessionCall call(handle);
    if (!call.taken())
        return SessionBusy;
    // The operation's own result passes through unchanged, so a 0 can come from a null handle or
    // from the operation itself. The lambdas below capture by reference, which holds because they
    // run here, before the export that owns the arguments returns.
    return operation(call.session());
}

} // namespace

} // namespace korval

extern "C" {

using korval::OnSession;
using korval::Session;

// Returns a handle the host owns and gives back through SessionDestroy, or null when no pages
// could be had. The handle is the address of the Session itself under an opaque type, so no table
// of sessions has to be kept in step.
KORVAL_API KorvalSession *KORVAL_CALL SessionCreate(void) {
    // Pages of its own, so that the library keeps no heap; every session lives until destroyed.
    void *pages = korval::platform::TakePages(sizeof(Session));
    if (pages == nullptr)
        return nullptr;
    // A record of plain fields: the pages become one by being filled in.
    static_assert(__is_trivial(Session), "a session is plain data");
    // No constructor runs on these pages, which is why Session has to stay trivial: a member with
    // a constructor of its own would never be constructed, and the assertion above stops such a
    // change at compile time.
    Session *session = static_cast<Session *>(pages);
    // Must come before the handle is handed out, since every later call relies on fields such as
    // busy and keptSpool having been set.
    korval::ResetSession(*session, false);
    return reinterpret_cast<KorvalSession *>(session);
}

// Ends a session: claims it, deletes its kept spool file, then returns the pages. It gives 1 when
// the session is gone, 0 when there was none, and SessionBusy when a call still holds it, in which
// case nothing has changed and the host can try again later.
KORVAL_API int32_t KORVAL_CALL SessionDestroy(KorvalSession *handle) {
    Session *session = korval::FromHandle(handle);
    if (session == nullptr)
        return 0;
    int32_t idle = 0;
    // Moves busy from 0 to 1 in one atomic step, so of two threads that try to claim an idle
    // session only one succeeds. The exchange is the strong form, which does not fail by chance: a
    // refusal means busy really was not 0. The mark is not cleared afterwards, because the memory
    // that holds it goes away.
    if (!__atomic_compare_exchange_n(&session->busy, &idle, 1, false, __ATOMIC_ACQ_REL,
                                     __ATOMIC_ACQUIRE))
        return ::SessionBusy;
    // A spool file kept after the last failure goes with the session that kept it.
    if (session->keptSpool[0] != '\0')
        (void)korval::platform::DeleteFilePath(session->keptSpool, nullptr);
    // Has to be last, because keptSpool lies inside these pages and is read just above. The size
    // must match the one SessionCreate passed to TakePages. The result of the deletion is ignored,
    // so a spool file that cannot be removed does not keep the session alive.
    korval::platform::GivePagesBack(session, sizeof(Session));
    return 1;
}

KORVAL_API int32_t KORVAL_CALL SessionSetResume(KorvalSession *handle, int32_t on) {
    return OnSession(handle, [&](Session &s) { return korval::ChooseResume(s, on); });
}

KORVAL_API int32_t KORVAL_CALL SessionSetConnectionsPerFile(KorvalSession *handle,
                                                            int32_t connections) {
    return OnSession(handle,
                     [&](Session &s) { return korval::ChooseConnectionsPerFile(s, connections); });
}

KORVAL_API int32_t KORVAL_CALL SessionSetSmallestSegment(KorvalSession *handle, int32_t bytes) {
    return OnSession(handle, [&](Session &s) { return korval::ChooseSmallestSegment(s, bytes); });
}

KORVAL_API int32_t KORVAL_CALL SessionSetHostDirectory(KorvalSession *handle, const char *folder) {
    return OnSession(handle, [&](Session &s) { return korval::ChooseHostDirectory(s, folder); });
}

KORVAL_API int32_t KORVAL_CALL SessionSetServerPort(KorvalSession *handle, int32_t port) {
    return OnSession(handle, [&](Session &s) { return korval::ChooseServerPort(s, port); });
}

KORVAL_API int32_t KORVAL_CALL SessionSetNetworkTimeouts(KorvalSession *handle,
                                                         int32_t connectMilliseconds,
                                                         int32_t receiveMilliseconds) {
    return OnSession(handle, [&](Session &s) {
        return korval::ChooseNetworkTimeouts(s, connectMilliseconds, receiveMilliseconds);
    });
}

KORVAL_API int32_t KORVAL_CALL SessionSetTrustedCertificates(KorvalSession *handle,
                                                             const char *pemFile) {
    return OnSession(handle,
                     [&](Session &s) { return korval::ChooseTrustedCertificates(s, pemFile); });
}

KORVAL_API int32_t KORVAL_CALL SessionSetSigningThreads(KorvalSession *handle, int32_t count) {
    return OnSession(handle, [&](Session &s) { return korval::ChooseSigningThreads(s, count); });
}

KORVAL_API int32_t KORVAL_CALL SessionSetProgressCallback(KorvalSession *handle,
                                                          SessionProgressCallback callback,
                                                          void *hostPointer) {
    // Both fields change under one hold, so a transfer on this session never sees a new callback
    // with the old hostPointer. The pointer is only stored here, so what it refers to stays the
    // host's to keep alive.
    return OnSession(handle, [&](Session &s) {
        s.callback = callback;
        s.hostPointer = hostPointer;
        return 1;
    });
}

KORVAL_API int32_t KORVAL_CALL SessionRetrieveErrorText(KorvalSession *handle, char *out,
                                                        int32_t capacity) {
    // Bad buffers are refused before the session is looked at, so they give 0 even when it is
    // busy. Unlike RetrieveErrorText, which returns the buffer, this export reports 1 once the
    // text has been copied.
    if (out == nullptr || capacity < 1)
        return 0;
    return OnSession(handle, [&](Session &s) {
        korval::CopyErrorText(s, out, capacity);
        return 1;
    });
}

KORVAL_API int32_t KORVAL_CALL SessionGetLastAnswer(KorvalSession *handle, char *statusLine,
                                                    int32_t statusCapacity, char *location,
                                                    int32_t locationCapacity) {
    return OnSession(handle, [&](Session &s) {
        return korval::ReadLastAnswer(s, statusLine, statusCapacity, location, locationCapacity);
    });
}

KORVAL_API int32_t KORVAL_CALL SessionGetSpoolPath(KorvalSession *handle, char *out,
                                                   int32_t capacity) {
    // This check must precede the cast below: a capacity of -1 turned into size_t would become the
    // largest possible size and no longer limit the copy.
    if (out == nullptr || capacity < 1)
        return 0;
    return OnSession(handle, [&](Session &s) {
        // Turns the bool of CopyText into the 1 or 0 of the exports. An empty keptSpool is how the
        // session records that no spool file is kept, the same test SessionDestroy makes.
        return korval::CopyText(out, static_cast<size_t>(capacity), s.keptSpool) ? 1 : 0;
    });
}

KORVAL_API int32_t KORVAL_CALL SessionGetTransferProgress(KorvalSession *handle, int64_t *received,
                                                          int64_t *expected) {
    // Reads through FromHandle and not OnSession, because the figures matter most while a download
    // holds the session; OnSession would answer SessionBusy just then. As no hold is taken, the
    // host must keep the session alive until this call returns.
    const Session *session = korval::FromHandle(handle);
    return session == nullptr ? 0 : korval::ReadTransferFigures(*session, received, expected);
}

KORVAL_API int32_t KORVAL_CALL SessionCancelTransfer(KorvalSession *handle) {
    // Also goes around the hold: the call to be stopped is the one that has it. SessionDestroy is
    // not kept out during this call, so the host must not destroy the session at the same time.
    Session *session = korval::FromHandle(handle);
    if (session == nullptr)
        return 0;
    korval::RequestCancel(*session);
    // Says that the request was made, not that the transfer has stopped. The call being cancelled
    // may still be running, and until it returns SessionDestroy can still answer SessionBusy.
    return 1;
}

KORVAL_API int32_t KORVAL_CALL SessionVerifyNetworkAndGetHost(KorvalSession *handle, int32_t mode,
                                                              const char *hostName) {
    return OnSession(handle, [&](Session &s) {
        return korval::VerifyServer(s, mode, hostName, korval::AddressSource::HostName);
    });
}

// The lambda fixes the AddressSource, so the choice between name and address is made by which
// export the host calls and not by inspecting the text.
KORVAL_API int32_t KORVAL_CALL SessionVerifyNetworkAndGetHostIP(KorvalSession *handle, int32_t mode,
                                                                const char *addressText) {
    return OnSession(handle, [&](Session &s) {
        return korval::VerifyServer(s, mode, addressText, korval::AddressSource::AddressText);
    });
}

// VerifySecureServerOf takes no AddressSource, so this check has no counterpart for address text,
// just as the secure download has none.
KORVAL_API int32_t KORVAL_CALL SessionVerifySecureServer(KorvalSession *handle, int32_t mode,
                                                         const char *hostName) {
    return OnSession(handle,
                     [&](Session &s) { return korval::VerifySecureServerOf(s, mode, hostName); });
}

// The hold lasts for the whole transfer. Until it ends, other exports that go through OnSession
// with this handle return SessionBusy, while SessionGetTransferProgress and SessionCancelTransfer
// still work. Downloads on different handles do not refuse one another, as each session has its
// own busy mark.
KORVAL_API int32_t KORVAL_CALL SessionDownloadDataHTTPGet(KorvalSession *handle, int32_t mode,
                                                          const char *hostName,
                                                          const char *requestText,
                                                          int32_t sidecarFlag) {
    return OnSession(handle, [&](Session &s) {
        return korval::Download(s, mode, hostName, korval::AddressSource::HostName, requestText,
                                sidecarFlag, korval::Transport::Plain);
    });
}

KORVAL_API int32_t KORVAL_CALL SessionDownloadDataHTTPGetIP(KorvalSession *handle, int32_t mode,
                                                            const char *addressText,
                                                            const char *requestText,
                                                            int32_t sidecarFlag) {
    return OnSession(handle, [&](Session &s) {
        return korval::Download(s, mode, addressText, korval::AddressSource::AddressText,
                                requestText, sidecarFlag, korval::Transport::Plain);
    });
}

// HostName goes with Transport::Secure here as in the legacy export; address text is paired with
// the plain transport only.
KORVAL_API int32_t KORVAL_CALL SessionDownloadDataHTTPSGet(KorvalSession *handle, int32_t mode,
                                                           const char *hostName,
                                                           const char *requestText,
                                                           int32_t sidecarFlag) {
    return OnSession(handle, [&](Session &s) {
        return korval::Download(s, mode, hostName, korval::AddressSource::HostName, requestText,
                                sidecarFlag, korval::Transport::Secure);
    });
}

// A long signing run keeps the session busy like a download does. The host must leave out and path
// valid until the call returns, since the lambda refers to them and does not copy them.
KORVAL_API int32_t KORVAL_CALL SessionMD5SigFromFile(KorvalSession *handle, int32_t mode, char *out,
                                                     const char *path) {
    return OnSession(handle, [&](Session &s) { return korval::SignFileFor(s, mode, out, path); });
}

KORVAL_API int32_t KORVAL_CALL SessionExtractMD5FromMD5File(KorvalSession *handle, int32_t mode,
                                                            char *out, const char *path) {
    return OnSession(handle,
                     [&](Session &s) { return korval::ReadSidecarFor(s, mode, out, path); });
}

// On a null handle or a busy session the tool does not run and out is left as it was, so a host
// should look at the result before it reads the buffer.
KORVAL_API int32_t KORVAL_CALL SessionManifestTools(KorvalSession *handle, int32_t operation,
                                                    const char *folder, char *out) {
    return OnSession(
        handle, [&](Session &s) { return korval::RunManifestTool(s, operation, folder, out); });
}

KORVAL_API int32_t KORVAL_CALL SessionSHA256SigFromFile(KorvalSession *handle, int32_t mode,
                                                        char *out, const char *path) {
    return OnSession(handle,
                     [&](Session &s) { return korval::SignFileSha256For(s, mode, out, path); });
}

KORVAL_API int32_t KORVAL_CALL SessionSetAddressFamilies(KorvalSession *handle, int32_t family) {
    return OnSession(handle, [&](Session &s) { return korval::ChooseAddressFamilies(s, family); });
}

// Goes through OnSession, so while a transfer runs it gives SessionBusy and leaves the buffer
// untouched.
KORVAL_API int32_t KORVAL_CALL SessionGetConnectedAddress(KorvalSession *handle, char *buffer,
                                                          int32_t size) {
    return OnSession(handle,
                     [&](Session &s) { return korval::ReadConnectedAddress(s, buffer, size); });
}

// Both texts are handed over in one call, so no other held call on this session can run with the
// new url and the old noProxy.
KORVAL_API int32_t KORVAL_CALL SessionSetProxy(KorvalSession *handle, const char *url,
                                               const char *noProxy) {
    return OnSession(handle, [&](Session &s) { return korval::SetProxySetting(s, url, noProxy); });
}

KORVAL_API int32_t KORVAL_CALL SessionSetSidecarKinds(KorvalSession *handle, int32_t kinds) {
    return OnSession(handle, [&](Session &s) { return korval::ChooseSidecarKinds(s, kinds); });
}

// Sets the digest on this session alone; the default session and other handles keep their own, so
// parallel downloads can each expect a different one.
KORVAL_API int32_t KORVAL_CALL SessionSetExpectedDigest(KorvalSession *handle, const char *digest) {
    return OnSession(handle, [&](Session &s) { return korval::ChooseExpectedDigest(s, digest); });
}

} // extern "C"
