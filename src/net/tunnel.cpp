// Connections through an HTTP proxy: which proxy a connection takes, the connection to the proxy,
// and for the secure calls the tunnel CONNECT opens through it, after which the TLS handshake is
// the origin's, exactly as on a direct connection. Credentials go on the wire only: no report,
// log line or notification holds them.
#include "net/net.h"
#include "net/proxy.h"

#include "frame/frame.h"

#include <string.h>

namespace korval {

bool ChooseProxy(Session &session, Reports &reports, const char *host, bool secure,
                 ProxyServer *proxy) {
    const ProxySetting &setting = session.proxy;
    platform::SystemProxySettings system;
    const bool haveSystem =
        setting.mode == ProxyMode::System && platform::ReadSystemProxySettings(&system) != 0;
    bool autoConfigOnly = false;
    const bool through =
        ProxyFor(setting, haveSystem ? &system : nullptr, host, secure, proxy, &autoConfigOnly);
    if (autoConfigOnly)
        reports.Note("the system's proxy setting is an automatic configuration script, which "
                     "the library does not run; connecting directly");
    return through;
}

bool ProxyAsksForCredentials(Reports &reports, const char *head, size_t length) {
    const ProxyAnswer answer = ReadProxyAnswer(head, length);
    if (answer.status != 407)
        return false;
    char detail[ReportTextSize] = "";
    (void)AppendBytes(detail, sizeof detail, head,
                      answer.statusLength < 200 ? answer.statusLength : 200);
    (void)AppendText(detail, " (it asks for credentials; it offers: ");
    (void)AppendText(detail, answer.schemes[0] != '\0' ? answer.schemes : "no scheme");
    (void)AppendText(detail, ")");
    reports.Add(LibraryFailure(ErrProxyAuthentication, detail));
    return true;
}

namespace {

// Reads the proxy's answer to CONNECT up to the end of its head, one byte at a time: the bytes
// after it are the origin's TLS records and stay in the socket. The length of the head, 0 when
// the proxy closed or the head outgrew head, -1 for a time-out or a cancel (added to reports).
int32_t ReceiveConnectAnswer(Reports &reports, platform::Socket socket, Deadline &deadline,
                             char *head, size_t capacity, const char *target) {
    SocketLink link;
    link.Attach(socket, deadline);
    size_t length = 0;
    while (length + 1 < capacity) {
        char byte;
        const int32_t got = link.Receive(&byte, 1, nullptr);
        if (got == 1) {
            head[length++] = byte;
            head[length] = '\0';
            if (length >= 4 && memcmp(head + length - 4, "\r\n\r\n", 4) == 0)
                return static_cast<int32_t>(length);
            if (length >= 2 && memcmp(head + length - 2, "\n\n", 2) == 0)
                return static_cast<int32_t>(length);
            continue;
        }
        if (got == tls::ReceiveCancelled) {
            reports.Add(LibraryFailure(ErrCancelled));
            return -1;
        }
        if (got == tls::ReceiveTimedOut) {
            reports.Add(PlatformFailure(
                "Error! Proxy did not answer CONNECT in time: ", platform::TimedOutError, target));
            return -1;
        }
        head[length] = '\0';
        return static_cast<int32_t>(length); // closed or reset: what came is all there is
    }
    head[length] = '\0';
    return static_cast<int32_t>(length);
}

// Opens the tunnel; false with why not added to reports.
bool OpenTunnel(Reports &reports, platform::Socket socket, const ProxyServer &proxy,
                const char *host, uint16_t port, Deadline &deadline) {
    char request[ConnectRequestSize];
    const size_t length = FormConnectRequest(proxy, host, port, request, sizeof request);
    char target[ProxyHostSize + 16];
    (void)FormHostAndPort(host, port, target, sizeof target);
    if (length == 0) {
        reports.Add(PlatformFailure(
            "Error with send (request too long): ", platform::MessageTooLongError, target));
        return false;
    }
    uint32_t error = 0;
    const bool sent = platform::SendOnSocket(socket, request, static_cast<int32_t>(length),
                                             &error) == static_cast<int32_t>(length);
    WipeBytes(request, sizeof request);
    if (!sent) {
        reports.Add(
            PlatformFailure("Error! Proxy closed the connection before CONNECT: ", error, target));
        return false;
    }
    char head[HeadLimit];
    const int32_t got = ReceiveConnectAnswer(reports, socket, deadline, head, sizeof head, target);
    if (got < 0)
        return false;
    const ProxyAnswer answer = ReadProxyAnswer(head, static_cast<size_t>(got));
    if (answer.status >= 200 && answer.status <= 299)
        return true;
    char detail[ReportTextSize];
    if (answer.status == 0) {
        (void)CopyText(detail, got == 0 ? "(no answer) " : "(no status line) ");
    } else {
        (void)CopyText(detail, "");
        (void)AppendBytes(detail, sizeof detail, head,
                          answer.statusLength < 200 ? answer.statusLength : 200);
        (void)AppendText(detail, " ");
    }
    if (ProxyAsksForCredentials(reports, head, static_cast<size_t>(got)))
        return false;
    (void)AppendText(detail, "to CONNECT ");
    (void)AppendText(detail, target);
    reports.Add(LibraryFailure(ErrProxyTunnel, detail));
    return false;
}

} // namespace

platform::Socket OpenProxiedConnection(Session &session, Reports &reports, const ProxyServer &proxy,
                                       const char *host, uint16_t port, bool tunnel,
                                       LibraryError lookupError, Cancellation cancellation,
                                       Deadline &deadline) {
    SetConnectedAddress(session, nullptr);
    StartSocketLayer(reports);
    char where[ProxyHostSize + 16];
    (void)FormHostAndPort(proxy.host, proxy.port, where, sizeof where);
    ServerAddresses addresses;
    const Lookup lookup = AddressesFromHostName(session, proxy.host, &addresses);
    if (lookup != Lookup::Found) {
        (void)platform::ReleaseSockets(nullptr);
        char detail[ProxyHostSize + 32] = "(the proxy ";
        (void)AppendText(detail, where);
        (void)AppendText(detail, ")");
        reports.Add(LookupFailure(session, lookup, proxy.host, lookupError, detail));
        return platform::InvalidSocket;
    }
    deadline.Start(session, ConnectTimeoutMilliseconds(session),
                   ReceiveTimeoutMilliseconds(session), cancellation);
    const platform::Socket socket =
        ConnectToServer(session, reports, addresses, deadline, proxy.port,
                        "Error! Proxy cannot be reached: ", where);
    if (socket == platform::InvalidSocket) {
        ReleaseSocketLayer(reports);
        return platform::InvalidSocket;
    }
    if (tunnel && !OpenTunnel(reports, socket, proxy, host, port, deadline)) {
        CloseServerSocket(reports, socket);
        ReleaseSocketLayer(reports);
        return platform::InvalidSocket;
    }
    return socket;
}

} // namespace korval
