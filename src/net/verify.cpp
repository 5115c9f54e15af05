// The connectivity checks: a TCP connection to the server's port that opens is the whole answer of
// the plain check; nothing is sent or received, and the connection is closed at once. The secure
// check completes a verified TLS handshake on the secure port as well, then closes it with the
// close alert.
#include "net/net.h"
#include "net/proxy.h"

#include "frame/report.h"

namespace korval {

namespace {

int32_t Verify(int32_t mode, const char *target, AddressSource source) {
    ClearErrorText();
    // Refused before anything starts, and before the address variant's fallback is considered.
    if (target == nullptr || target[0] == '\0') {
        ReportLibraryError(mode, ErrNoHostName);
        return 0;
    }
    NotifyProgress(ProgressVerifyStart, 50, 100, nullptr);
    Deadline deadline;
    const platform::Socket socket = OpenServerConnection(mode, target, source, ErrVerifyLookup,
                                                         Cancellation::Ignored, deadline);
    if (socket == platform::InvalidSocket)
        return 0;
    NotifyProgress(ProgressVerifyConnected, 100, 100, nullptr);
    // The connection answered: failures from here on are reported but do not change the result.
    CloseServerSocket(mode, socket);
    ReleaseSocketLayer(mode);
    return 1;
}

int32_t VerifySecure(int32_t mode, const char *hostName) {
    ClearErrorText();
    if (hostName == nullptr || hostName[0] == '\0') {
        ReportLibraryError(mode, ErrNoHostName);
        return 0;
    }
    NotifyProgress(ProgressVerifyStart, 50, 100, nullptr);
    // No cancel here: the check is bounded by the time-outs alone, as the plain check is.
    Deadline deadline;
    ProxyServer proxy;
    const platform::Socket socket =
        ChooseProxy(mode, hostName, true, &proxy)
            ? OpenProxiedConnection(mode, proxy, hostName, SecureServerPort(), true,
                                    ErrVerifyLookup, Cancellation::Ignored, deadline)
            : OpenServerConnection(mode, hostName, AddressSource::HostName, ErrVerifyLookup,
                                   Cancellation::Ignored, deadline, SecureServerPort());
    WipeBytes(&proxy, sizeof proxy);
    if (socket == platform::InvalidSocket)
        return 0;
    platform::TlsSession *session = StartSecureSession(mode, socket, hostName, &deadline);
    if (session == nullptr) {
        CloseServerSocket(mode, socket);
        ReleaseSocketLayer(mode);
        return 0;
    }
    NotifyProgress(ProgressVerifyConnected, 100, 100, platform::TlsProtocolName(session));
    platform::EndTlsSession(session, 1);
    CloseServerSocket(mode, socket);
    ReleaseSocketLayer(mode);
    return 1;
}

} // namespace

} // namespace korval

extern "C" {

KORVAL_API int32_t KORVAL_CALL VerifyNetworkAndGetHost(int32_t mode, const char *hostName) {
    return korval::Verify(mode, hostName, korval::AddressSource::HostName);
}

KORVAL_API int32_t KORVAL_CALL VerifyNetworkAndGetHostIP(int32_t mode, const char *addressText) {
    return korval::Verify(mode, addressText, korval::AddressSource::AddressText);
}

KORVAL_API int32_t KORVAL_CALL VerifySecureServer(int32_t mode, const char *hostName) {
    return korval::VerifySecure(mode, hostName);
}

} // extern "C"
