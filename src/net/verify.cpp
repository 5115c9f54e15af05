// The connectivity checks: a TCP connection to the server's port that opens is the whole answer of
// the plain check; nothing is sent or received, and the connection is closed at once. The secure
// check completes a verified TLS handshake on the secure port as well, then closes it with the
// close alert.
#include "net/net.h"
#include "net/proxy.h"

#include "frame/report.h"

namespace korval {

int32_t VerifyServer(Session &session, int32_t mode, const char *target, AddressSource source) {
    ClearErrorText(session);
    // Refused before anything starts, and before the address variant's fallback is considered.
    if (target == nullptr || target[0] == '\0') {
        ReportLibraryError(session, mode, ErrNoHostName);
        return 0;
    }
    NotifyProgress(session, ProgressVerifyStart, 50, 100, nullptr);
    Deadline deadline;
    Reports reports;
    const platform::Socket socket =
        OpenServerConnection(session, reports, target, source, ErrVerifyLookup,
                             Cancellation::Ignored, deadline, ServerPort(session));
    ReportFailures(session, mode, reports);
    if (socket == platform::InvalidSocket)
        return 0;
    NotifyProgress(session, ProgressVerifyConnected, 100, 100, nullptr);
    // The connection answered: failures from here on are reported but do not change the result.
    CloseServerSocket(reports, socket);
    ReleaseSocketLayer(reports);
    ReportFailures(session, mode, reports);
    return 1;
}

int32_t VerifySecureServerOf(Session &session, int32_t mode, const char *hostName) {
    ClearErrorText(session);
    if (hostName == nullptr || hostName[0] == '\0') {
        ReportLibraryError(session, mode, ErrNoHostName);
        return 0;
    }
    NotifyProgress(session, ProgressVerifyStart, 50, 100, nullptr);
    // No cancel here: the check is bounded by the time-outs alone, as the plain check is.
    Deadline deadline;
    ProxyServer proxy{};
    Reports reports;
    const bool proxied = ChooseProxy(session, reports, hostName, true, &proxy);
    char proxyName[ProxyHostSize + 16] = "";
    if (proxied)
        (void)FormHostAndPort(proxy.host, proxy.port, proxyName, sizeof proxyName);
    const platform::Socket socket =
        proxied
            ? OpenProxiedConnection(session, reports, proxy, hostName, SecureServerPort(session),
                                    true, ErrVerifyLookup, Cancellation::Ignored, deadline)
            : OpenServerConnection(session, reports, hostName, AddressSource::HostName,
                                   ErrVerifyLookup, Cancellation::Ignored, deadline,
                                   SecureServerPort(session));
    WipeBytes(&proxy, sizeof proxy);
    if (socket == platform::InvalidSocket) {
        ReportFailures(session, mode, reports);
        return 0;
    }
    SocketLink link;
    link.Attach(socket, deadline);
    tls::TlsSession *secured =
        StartSecureSession(session, reports, link, hostName, proxied ? proxyName : nullptr);
    if (secured == nullptr) {
        CloseServerSocket(reports, socket);
        ReleaseSocketLayer(reports);
        ReportFailures(session, mode, reports);
        return 0;
    }
    ReportFailures(session, mode, reports);
    NotifyProgress(session, ProgressVerifyConnected, 100, 100, tls::TlsProtocolName(secured));
    tls::EndTlsSession(secured, 1);
    CloseServerSocket(reports, socket);
    ReleaseSocketLayer(reports);
    ReportFailures(session, mode, reports);
    return 1;
}

} // namespace korval
