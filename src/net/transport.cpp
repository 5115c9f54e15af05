// The connected socket as a transport: the one place where a receive waits in slices and asks the
// call's deadline, for the plain answer, a proxy's CONNECT answer and every TLS session alike.
#include "net/net.h"

namespace korval {

static_assert(tls::ReceiveTimedOut == platform::ReceiveTimedOut,
              "a receive given up for a time-out reads the same from the socket and the door");

namespace {

int SendThroughLink(void *context, const void *data, size_t length, uint32_t *error) {
    return static_cast<SocketLink *>(context)->Send(data, length, error);
}

int32_t ReceiveThroughLink(void *context, void *buffer, int32_t capacity, uint32_t *error) {
    return static_cast<SocketLink *>(context)->Receive(buffer, capacity, error);
}

int32_t Given(WaitVerdict verdict) {
    switch (verdict) {
    case WaitVerdict::Continue:
        break;
    case WaitVerdict::TimedOut:
        return tls::ReceiveTimedOut;
    case WaitVerdict::Cancelled:
        return tls::ReceiveCancelled;
    }
    return 0;
}

} // namespace

void SocketLink::Attach(platform::Socket connected, Deadline &owner) {
    socket = connected;
    deadline = &owner;
    given = 0;
    // Where the slice cannot be set a receive waits as the platform does.
    (void)platform::SetReceiveTimeout(socket, owner.Slice(), nullptr);
}

tls::Transport SocketLink::AsTransport() {
    tls::Transport transport;
    transport.context = this;
    transport.send = SendThroughLink;
    transport.receive = ReceiveThroughLink;
    return transport;
}

int32_t SocketLink::Receive(void *buffer, int32_t capacity, uint32_t *error) {
    // A verdict the deadline gave while bytes came in: those bytes went to the caller first.
    if (given != 0) {
        const int32_t verdict = given;
        given = 0;
        return verdict;
    }
    for (;;) {
        const int32_t got = platform::ReceiveOnSocket(socket, buffer, capacity, error);
        if (got == platform::ReceiveTimedOut) {
            if (const int32_t verdict = Given(deadline->Check(false)))
                return verdict;
            continue;
        }
        // Bytes that trickle in never hold off a cancel or the connect limit: the deadline is
        // asked after every receive that brought some, and its verdict is the next receive's.
        if (got > 0)
            given = Given(deadline->Check(true));
        return got;
    }
}

int SocketLink::Send(const void *data, size_t length, uint32_t *error) {
    const uint8_t *next = static_cast<const uint8_t *>(data);
    while (length > 0) {
        const int32_t chunk = length > 0x40000000u ? 0x40000000 : static_cast<int32_t>(length);
        const int32_t sent = platform::SendOnSocket(socket, next, chunk, error);
        if (sent <= 0)
            return 0;
        next += sent;
        length -= static_cast<size_t>(sent);
    }
    return 1;
}

ServerConnection::~ServerConnection() {
    tls::EndTlsSession(tls, 0);
    if (socket != platform::InvalidSocket)
        (void)platform::CloseSocket(socket, nullptr);
}

bool ServerConnection::Secure(Session &session, Reports &reports, const char *hostName,
                              const char *proxyName) {
    Attach();
    tls = StartSecureSession(session, reports, link, hostName, proxyName);
    return tls != nullptr;
}

bool ServerConnection::Send(const void *data, size_t length) {
    if (tls != nullptr)
        return tls::SendTls(tls, data, static_cast<int32_t>(length), nullptr) == 1;
    return platform::SendOnSocket(socket, data, static_cast<int32_t>(length), nullptr) ==
           static_cast<int32_t>(length);
}

int32_t ServerConnection::Receive(void *context, void *buffer, int32_t capacity) {
    ServerConnection &connection = *static_cast<ServerConnection *>(context);
    int32_t got = 0;
    if (connection.tls != nullptr) {
        tls::TlsFailure failure = tls::TlsFailure::None;
        got = tls::ReceiveTls(connection.tls, buffer, capacity, &failure, nullptr);
    } else {
        got = connection.link.Receive(buffer, capacity, nullptr);
    }
    return got == tls::ReceiveCancelled ? platform::ReceiveTimedOut : got;
}

void ServerConnection::End(Reports &reports, bool closeAlert) {
    tls::EndTlsSession(tls, closeAlert ? 1 : 0);
    tls = nullptr;
    if (socket != platform::InvalidSocket)
        CloseServerSocket(reports, socket);
    socket = platform::InvalidSocket;
}

} // namespace korval
