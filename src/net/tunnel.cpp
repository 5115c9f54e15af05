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

void AppendProxyName(char (&detail)[ReportTextSize], const char *proxyName) {
    (void)AppendText(detail, " (the proxy ");
    (void)AppendText(detail, proxyName);
    (void)AppendText(detail, ")");
}

bool ProxyAsksForCredentials(Reports &reports, const AnswerHead &head, const char *proxyName) {
    const ProxyAnswer answer = ReadProxyAnswer(head);
    if (answer.status != 407)
        return false;
    char detail[ReportTextSize] = "";
    (void)AppendBytes(detail, sizeof detail, head.text,
                      answer.statusLength < 200 ? answer.statusLength : 200);
    (void)AppendText(detail, " (it asks for credentials; it offers: ");
    (void)AppendText(detail, answer.schemes[0] != '\0' ? answer.schemes : "no scheme");
    (void)AppendText(detail, ")");
    AppendProxyName(detail, proxyName);
    reports.Add(LibraryFailure(ErrProxyAuthentication, detail));
    return true;
}

namespace {

// The proxy's answer to CONNECT as far as it was received: its head, gathered by the rule of
// every head, how many bytes came after its end, and whether the proxy closed before it ended.
struct ConnectAnswer {
    AnswerHead head;
    HeadCollector collector{head};
    size_t after = 0;
    bool closed = false;
};

// Receives the proxy's answer to CONNECT until its head is settled (ended, or unable to end), or
// the proxy closes. The origin says nothing before the handshake's first record, which goes out
// only after this, so whatever comes with the head or before that record is the proxy's own and
// may be taken here. False for a time-out or a cancel (added to reports).
bool ReceiveConnectAnswer(Reports &reports, platform::Socket socket, Deadline &deadline,
                          ConnectAnswer *answer, const char *target, const char *proxyName) {
    SocketLink link;
    link.Attach(socket, deadline);
    uint8_t bytes[4096];
    while (!answer->collector.Settled()) {
        const int32_t got = link.Receive(bytes, static_cast<int32_t>(sizeof bytes), nullptr);
        if (got == tls::ReceiveCancelled) {
            reports.Add(LibraryFailure(ErrCancelled));
            return false;
        }
        if (got == tls::ReceiveTimedOut) {
            char detail[ReportTextSize] = "";
            (void)AppendText(detail, target);
            AppendProxyName(detail, proxyName);
            reports.Add(PlatformFailure(
                "Error! Proxy did not answer CONNECT in time: ", platform::TimedOutError, detail));
            return false;
        }
        if (got <= 0) {
            answer->closed = true; // closed or reset: what came is all there is
            answer->collector.Close();
            break;
        }
        const size_t count = static_cast<size_t>(got);
        answer->after += count - answer->collector.Take(bytes, count);
    }
    NoteInterimAnswers(reports, answer->collector);
    return true;
}

// Opens the tunnel; false with why not added to reports, each failure naming the proxy.
bool OpenTunnel(Reports &reports, platform::Socket socket, const ProxyServer &proxy,
                const char *proxyName, const char *host, uint16_t port, Deadline &deadline) {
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
        char detail[ReportTextSize] = "";
        (void)AppendText(detail, target);
        AppendProxyName(detail, proxyName);
        reports.Add(
            PlatformFailure("Error! Proxy closed the connection before CONNECT: ", error, detail));
        return false;
    }
    // Held in the call's frame only while the tunnel opens: the head is large.
    ConnectAnswer got;
    if (!ReceiveConnectAnswer(reports, socket, deadline, &got, target, proxyName))
        return false;
    const ProxyAnswer answer = ReadProxyAnswer(got.head);
    const bool success = answer.status >= 200 && answer.status <= 299;
    const bool ended = got.collector.state() == HeadCollector::State::Ended;
    // A 2xx is a tunnel only when its head ended and nothing of the proxy's own followed it.
    if (success && ended && got.after == 0)
        return true;
    if (!success && ProxyAsksForCredentials(reports, got.head, proxyName))
        return false;
    char detail[ReportTextSize] = "";
    if (answer.status == 0)
        (void)CopyText(detail, got.collector.Gathered() == 0 ? "(no answer)" : "(no status line)");
    else
        (void)AppendBytes(detail, sizeof detail, got.head.text,
                          answer.statusLength < 200 ? answer.statusLength : 200);
    if (success && !ended) {
        (void)AppendText(detail, got.closed     ? ", closed before its head ended,"
                                 : got.head.nul ? HeadWithNulText
                                                : HeadTooLongText);
    } else if (success) {
        char count[21];
        (void)FormatUnsigned(count, sizeof count, got.after);
        (void)AppendText(detail, ", then ");
        (void)AppendText(detail, count);
        (void)AppendText(detail, " bytes of its own,");
    }
    (void)AppendText(detail, " to CONNECT ");
    (void)AppendText(detail, target);
    AppendProxyName(detail, proxyName);
    reports.Add(LibraryFailure(success ? ErrProxyTunnelBroken : ErrProxyTunnel, detail));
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
    platform::NetAddress reached;
    const platform::Socket socket =
        ConnectToServer(reports, addresses, deadline, proxy.port, &reached,
                        "Error! Proxy cannot be reached: ", where);
    if (socket == platform::InvalidSocket) {
        ReleaseSocketLayer(reports);
        return platform::InvalidSocket;
    }
    SetConnectedAddress(session, &reached);
    if (tunnel && !OpenTunnel(reports, socket, proxy, where, host, port, deadline)) {
        CloseServerSocket(reports, socket);
        ReleaseSocketLayer(reports);
        return platform::InvalidSocket;
    }
    return socket;
}

} // namespace korval
