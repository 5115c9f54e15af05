// The legacy exports: each takes the default session for the call (LegacyCall) and runs the
// operation of its subsystem. The edge is the only place that calls into every subsystem. (The
// MD5 engine's three exports are the engine itself and stay in md5/engine.cpp.)
#include "frame/frame.h"
#include "korval.h"
#include "manifest/manifest.h"
#include "md5/signature.h"
#include "md5/signing_pool.h"
#include "net/net.h"
#include "net/proxy.h"
#include "net/segments.h"
#include "session/session.h"

extern "C" {

// Downloads.

KORVAL_API int32_t KORVAL_CALL DownloadDataHTTPGet(int32_t mode, const char *hostName,
                                                   const char *requestText, int32_t sidecarFlag) {
    // The hold is a named object so that it lasts until the closing brace: Download has finished
    // and its result is ready before the session is given up. An unnamed LegacyCall would end at
    // its own semicolon and leave the transfer running without the hold. The same pattern serves
    // the other exports here that declare a call.
    const korval::LegacyCall call;
    return korval::Download(call.session(), mode, hostName, korval::AddressSource::HostName,
                            requestText, sidecarFlag, korval::Transport::Plain);
}

// Differs from the plain download only in Transport::Secure. Mode, request text and sidecar flag
// go through unchanged, so a change in how they are treated belongs in Download, where it reaches
// both transports.
KORVAL_API int32_t KORVAL_CALL DownloadDataHTTPSGet(int32_t mode, const char *hostName,
                                                    const char *requestText, int32_t sidecarFlag) {
    const korval::LegacyCall call;
    return korval::Download(call.session(), mode, hostName, korval::AddressSource::HostName,
                            requestText, sidecarFlag, korval::Transport::Secure);
}

// A host name and an address arrive as the same const char *, so AddressSource is what tells
// Download which of the two it was given. The compiler cannot notice a wrong pairing here.
KORVAL_API int32_t KORVAL_CALL DownloadDataHTTPGetIP(int32_t mode, const char *addressText,
                                                     const char *requestText, int32_t sidecarFlag) {
    const korval::LegacyCall call;
    return korval::Download(call.session(), mode, addressText, korval::AddressSource::AddressText,
                            requestText, sidecarFlag, korval::Transport::Plain);
}

// Connection settings, cancel and progress figures.

KORVAL_API int32_t KORVAL_CALL SetServerPort(int32_t port) {
    const korval::LegacyCall call;
    return korval::ChooseServerPort(call.session(), port);
}

// Connect comes first and receive second, both in milliseconds. They share one type, so swapping
// them would still compile.
KORVAL_API int32_t KORVAL_CALL SetNetworkTimeouts(int32_t connectMilliseconds,
                                                  int32_t receiveMilliseconds) {
    const korval::LegacyCall call;
    return korval::ChooseNetworkTimeouts(call.session(), connectMilliseconds, receiveMilliseconds);
}

// From any thread, never waiting for the legacy call that runs: it is the one to stop.
KORVAL_API void KORVAL_CALL CancelTransfer(void) {
    korval::RequestCancel(korval::DefaultSession());
}

// Works without a LegacyCall, like CancelTransfer, so a host can poll from a second thread while a
// download holds the default session. Taking the hold here would keep the figures back until that
// download had ended.
KORVAL_API int32_t KORVAL_CALL GetTransferProgress(int64_t *received, int64_t *expected) {
    return korval::ReadTransferFigures(korval::DefaultSession(), received, expected);
}

KORVAL_API int32_t KORVAL_CALL SetAddressFamilies(int32_t family) {
    const korval::LegacyCall call;
    return korval::ChooseAddressFamilies(call.session(), family);
}

KORVAL_API int32_t KORVAL_CALL SetProxy(const char *url, const char *noProxy) {
    const korval::LegacyCall call;
    return korval::SetProxySetting(call.session(), url, noProxy);
}

// Unlike GetTransferProgress this takes the hold, so it is answered between legacy calls and not
// in the middle of a transfer.
KORVAL_API int32_t KORVAL_CALL GetConnectedAddress(char *buffer, int32_t size) {
    const korval::LegacyCall call;
    return korval::ReadConnectedAddress(call.session(), buffer, size);
}

// Digests.

KORVAL_API int32_t KORVAL_CALL SetSidecarKinds(int32_t kinds) {
    const korval::LegacyCall call;
    return korval::ChooseSidecarKinds(call.session(), kinds);
}

// Download has no parameter for a digest: the session carries it, so a host has to call this
// before the download it is meant for.
KORVAL_API int32_t KORVAL_CALL SetExpectedDigest(const char *digest) {
    const korval::LegacyCall call;
    return korval::ChooseExpectedDigest(call.session(), digest);
}

// The last answer.

KORVAL_API int32_t KORVAL_CALL GetLastAnswer(char *statusLine, int32_t statusCapacity,
                                             char *location, int32_t locationCapacity) {
    // Both texts are read under one hold, so no other legacy call can replace the answer between
    // the status line and the location.
    const korval::LegacyCall call;
    return korval::ReadLastAnswer(call.session(), statusLine, statusCapacity, location,
                                  locationCapacity);
}

// Resume.

KORVAL_API int32_t KORVAL_CALL SetResume(int32_t on) {
    const korval::LegacyCall call;
    return korval::ChooseResume(call.session(), on);
}

// Several connections per file.

KORVAL_API int32_t KORVAL_CALL SetConnectionsPerFile(int32_t connections) {
    const korval::LegacyCall call;
    return korval::ChooseConnectionsPerFile(call.session(), connections);
}

// The size is a signed 32-bit count of bytes, so the largest value a host can pass is 2147483647,
// one byte short of 2 GiB.
KORVAL_API int32_t KORVAL_CALL SetSmallestSegment(int32_t bytes) {
    const korval::LegacyCall call;
    return korval::ChooseSmallestSegment(call.session(), bytes);
}

// The error log and the progress callback.

KORVAL_API ProgressCallback KORVAL_CALL RegisterShowProgress(ProgressCallback callback) {
    const korval::LegacyCall call;
    // The pointer is stored as given, null included, and replaces the one before it. It has a
    // field of its own, apart from the callback and hostPointer pair that
    // SessionSetProgressCallback fills.
    call.session().legacyCallback = callback;
    // Gives back the callback just registered, not the previous one, so a host cannot use the
    // result to restore an earlier callback.
    return callback;
}

KORVAL_API char *KORVAL_CALL RetrieveErrorText(char *out, int32_t capacity) {
    // Checked before the session is taken, so a null buffer or a capacity of 0 neither waits nor
    // touches the log. The result is out in either case and therefore does not tell the host
    // whether text was copied.
    if (out == nullptr || capacity < 1)
        return out;
    // A host buffer smaller than the log cuts the log itself, so a later, larger read gives the
    // same shortened text.
    const korval::LegacyCall call;
    korval::CopyErrorText(call.session(), out, capacity);
    return out;
}

// The host folder.

KORVAL_API int32_t KORVAL_CALL SetHostDirectory(const char *folder) {
    const korval::LegacyCall call;
    return korval::ChooseHostDirectory(call.session(), folder);
}

// Checks.

KORVAL_API int32_t KORVAL_CALL VerifyNetworkAndGetHost(int32_t mode, const char *hostName) {
    const korval::LegacyCall call;
    return korval::VerifyServer(call.session(), mode, hostName, korval::AddressSource::HostName);
}

// Runs the same check as VerifyNetworkAndGetHost; only the AddressSource differs, so both exports
// share one set of results.
KORVAL_API int32_t KORVAL_CALL VerifyNetworkAndGetHostIP(int32_t mode, const char *addressText) {
    const korval::LegacyCall call;
    return korval::VerifyServer(call.session(), mode, addressText,
                                korval::AddressSource::AddressText);
}

KORVAL_API int32_t KORVAL_CALL VerifySecureServer(int32_t mode, const char *hostName) {
    const korval::LegacyCall call;
    return korval::VerifySecureServerOf(call.session(), mode, hostName);
}

// The trust file.

KORVAL_API int32_t KORVAL_CALL SetTrustedCertificates(const char *pemFile) {
    const korval::LegacyCall call;
    return korval::ChooseTrustedCertificates(call.session(), pemFile);
}

// Signatures and sidecars.

KORVAL_API int32_t KORVAL_CALL MD5SigFromFile(int32_t mode, char *out, const char *path) {
    // No capacity comes with out, so the host must provide room for the whole signature text.
    const korval::LegacyCall call;
    return korval::SignFileFor(call.session(), mode, out, path);
}

// A SHA-256 digest has 32 bytes against 16 for MD5, so a buffer sized for the text of
// MD5SigFromFile must not be assumed to be large enough here.
KORVAL_API int32_t KORVAL_CALL SHA256SigFromFile(int32_t mode, char *out, const char *path) {
    const korval::LegacyCall call;
    return korval::SignFileSha256For(call.session(), mode, out, path);
}

KORVAL_API int32_t KORVAL_CALL ExtractMD5FromMD5File(int32_t mode, char *out, const char *path) {
    const korval::LegacyCall call;
    return korval::ReadSidecarFor(call.session(), mode, out, path);
}

KORVAL_API int32_t KORVAL_CALL SetSigningThreads(int32_t count) {
    const korval::LegacyCall call;
    return korval::ChooseSigningThreads(call.session(), count);
}

// Manifests.

KORVAL_API int32_t KORVAL_CALL ManifestTools(int32_t operation, const char *folder, char *out) {
    // One export covers several manifest operations: the number is handed on unchecked, and
    // RunManifestTool decides what it selects and what an unknown one returns.
    const korval::LegacyCall call;
    return korval::RunManifestTool(call.session(), operation, folder, out);
}

} // extern "C"
