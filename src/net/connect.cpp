#include "net/net.h"

#include "frame/report.h"
#include "frame/text.h"

namespace korval {

const char DefaultServerAddress[] = KORVAL_DEFAULT_SERVER_ADDRESS;

static_assert(sizeof KORVAL_DEFAULT_SERVER_ADDRESS <= AddressBufferSize,
              "the default server address must fit the address buffer");

void StartSocketLayer(Session &session, int32_t mode) {
    uint32_t error = 0;
    if (!platform::StartSockets(&error))
        ReportError(session, mode, "ERROR: WSAStartup unsuccessful", error);
}

void ReleaseSocketLayer(Session &session, int32_t mode) {
    uint32_t error = 0;
    if (!platform::ReleaseSockets(&error))
        ReportError(session, mode, "ERROR: WSACleanup unsuccessful", error);
}

void CloseServerSocket(Session &session, int32_t mode, platform::Socket socket) {
    uint32_t error = 0;
    if (!platform::CloseSocket(socket, &error))
        ReportError(session, mode, "ERROR: closesocket unsuccessful", error);
}

bool AddressFromHostName(const char *hostName, uint32_t *address) {
    if (hostName == nullptr)
        return false;
    uint8_t bytes[4];
    if (!platform::LookUpHostAddress(hostName, bytes))
        return false;

    // The address goes through its dotted text, byte by byte in stored order, and back through
    // the same parser the address variants use.
    char dotted[20] = "";
    for (int i = 0; i < 4; ++i) {
        char number[12];
        (void)FormatUnsigned(number, sizeof number, bytes[i]);
        (void)AppendText(dotted, number);
        if (i < 3)
            (void)AppendText(dotted, ".");
    }
    *address = platform::ParseDottedAddress(dotted);
    return true;
}

uint32_t AddressFromText(const char *addressText) {
    const char *firstDot = FindChar(addressText != nullptr ? addressText : "", '.');
    const char *secondDot = firstDot != nullptr ? FindChar(firstDot + 1, '.') : nullptr;

    char address[AddressBufferSize];
    if (secondDot == nullptr) {
        (void)CopyText(address, DefaultServerAddress);
    } else if (!CopyText(address, addressText)) {
        // A cut text could parse as some other server; use none at all, as for any text that
        // is not an address, so that the connection attempt fails and is reported.
        return platform::NoAddress;
    }
    return platform::ParseDottedAddress(address);
}

platform::Socket ConnectToServer(Session &session, int32_t mode, uint32_t address,
                                 Deadline &deadline, uint16_t port) {
    uint32_t error = 0;
    const platform::Socket socket = platform::OpenStreamSocket(&error);
    if (socket == platform::InvalidSocket) {
        ReportError(session, mode, "ERROR: socket unsuccessful", error);
        return platform::InvalidSocket;
    }
    // The attempt is waited for in slices, so that a time-out or a cancel from another thread is
    // seen while nobody answers; without a time-out it lasts until the platform gives up.
    int state = platform::StartConnect(socket, address, port, &error);
    while (state == platform::ConnectPending) {
        const WaitVerdict verdict = deadline.Check();
        if (verdict == WaitVerdict::Cancelled) {
            ReportLibraryError(session, mode, ErrCancelled);
            CloseServerSocket(session, mode, socket);
            return platform::InvalidSocket;
        }
        if (verdict == WaitVerdict::TimedOut) {
            error = platform::TimedOutError;
            state = 0;
            break;
        }
        state = platform::WaitForConnect(socket, deadline.NextWait(), &error);
    }
    if (state != 1) {
        ReportError(session, mode, "ERROR: connect unsuccessful", error);
        CloseServerSocket(session, mode, socket);
        return platform::InvalidSocket;
    }
    deadline.Connected();
    return socket;
}

platform::Socket OpenServerConnection(Session &session, int32_t mode, const char *target,
                                      AddressSource source, LibraryError lookupError,
                                      Cancellation cancellation, Deadline &deadline,
                                      uint16_t port) {
    StartSocketLayer(session, mode);
    uint32_t address = 0;
    if (source == AddressSource::HostName) {
        if (!AddressFromHostName(target, &address)) {
            // The lookup message is the only one on this path: a failed release stays unsaid.
            (void)platform::ReleaseSockets(nullptr);
            ReportLibraryError(session, mode, lookupError);
            return platform::InvalidSocket;
        }
    } else {
        address = AddressFromText(target);
    }
    deadline.Start(session, ConnectTimeoutMilliseconds(session),
                   ReceiveTimeoutMilliseconds(session), cancellation);
    const platform::Socket socket = ConnectToServer(session, mode, address, deadline, port);
    if (socket == platform::InvalidSocket)
        ReleaseSocketLayer(session, mode);
    return socket;
}

} // namespace korval
