// Windows Sockets calls, made as the connectivity check and the download need them: stream
// connections of either family, blocking once connected.
#include "platform/platform.h"
#include "platform/socket_address.h"

#include <winsock2.h> // brings windows.h after it, in the order Winsock needs
#include <ws2tcpip.h>

#include <string.h>

namespace korval::platform {

const uint32_t MessageTooLongError = WSAEMSGSIZE;

namespace {

void StoreError(uint32_t *error, uint32_t value) {
    if (error != nullptr)
        *error = value;
}

// Read at once after the failed call, before anything else can change it.
void StoreLastError(uint32_t *error) {
    StoreError(error, static_cast<uint32_t>(WSAGetLastError()));
}

// WSAStartup and WSACleanup take turns across the process. Every call of the library starts and
// ends the layer on its own thread, and Wine's count is a plain integer whose WSACleanup, on
// reaching zero, closes every socket on the process's list and then empties the list, with no lock
// against another thread starting the layer and opening a socket meanwhile: that socket is closed
// under its owner or dropped from the list (its closesocket fails with WSAENOTSOCK, its handle is
// never closed). In turns the count stays exact and a start waits for an end to finish. A lock
// rather than one reference the library keeps: each call still starts and ends the layer as it
// always did, with the same failures reported.
SRWLOCK layerTurns = SRWLOCK_INIT;

} // namespace

int StartSockets(uint32_t *error) {
    WSADATA data; // filled in by the start-up and not examined: any granted version will do
    AcquireSRWLockExclusive(&layerTurns);
    const int result = WSAStartup(MAKEWORD(1, 1), &data);
    ReleaseSRWLockExclusive(&layerTurns);
    if (result != 0) {
        // WSAStartup gives its error as its result; the thread's last error says nothing then.
        StoreError(error, static_cast<uint32_t>(result));
        return 0;
    }
    return 1;
}

int ReleaseSockets(uint32_t *error) {
    AcquireSRWLockExclusive(&layerTurns);
    const int result = WSACleanup();
    if (result != 0)
        StoreLastError(error);
    ReleaseSRWLockExclusive(&layerTurns);
    return result == 0 ? 1 : 0;
}

int LookUpHostAddresses(const char *hostName, NetAddress *addresses, int capacity) {
    addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    if (hostName == nullptr || getaddrinfo(hostName, nullptr, &hints, &found) != 0)
        return 0;
    const int count = AddressesOfList(found, addresses, capacity);
    freeaddrinfo(found);
    return count;
}

uint32_t ParseDottedAddress(const char *text) {
    return static_cast<uint32_t>(inet_addr(text));
}

int ParseIpv6Address(const char *text, NetAddress *address) {
    NetAddress parsed;
    parsed.family = 6;
    if (text == nullptr || inet_pton(AF_INET6, text, parsed.bytes) != 1)
        return 0;
    *address = parsed;
    return 1;
}

void FormatAddress(const NetAddress &address, char *text) {
    if (inet_ntop(address.family == 6 ? AF_INET6 : AF_INET, const_cast<uint8_t *>(address.bytes),
                  text, AddressTextSize) == nullptr)
        text[0] = '\0';
}

Socket OpenStreamSocket(uint32_t *error) {
    return OpenStreamSocket(4, error);
}

Socket OpenStreamSocket(int family, uint32_t *error) {
    const SOCKET s = socket(family == 6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    if (s == INVALID_SOCKET) {
        StoreLastError(error);
        return InvalidSocket;
    }
    return static_cast<Socket>(s);
}

const uint32_t TimedOutError = WSAETIMEDOUT;

namespace {

// Makes the socket blocking again once its connection attempt has ended; a failure to do so
// fails an attempt that had connected.
int EndAttempt(SOCKET s, int result, uint32_t *error) {
    u_long off = 0;
    if (ioctlsocket(s, FIONBIO, &off) != 0 && result == 1) {
        StoreLastError(error);
        return 0;
    }
    return result;
}

} // namespace

int StartConnect(Socket socket, uint32_t address, uint16_t port, uint32_t *error) {
    NetAddress v4;
    memcpy(v4.bytes, &address, 4);
    return StartConnect(socket, v4, port, error);
}

int StartConnect(Socket socket, const NetAddress &address, uint16_t port, uint32_t *error) {
    sockaddr_storage server;
    const int length = SocketAddressOf(address, port, &server);
    const SOCKET s = static_cast<SOCKET>(socket);
    u_long on = 1;
    if (ioctlsocket(s, FIONBIO, &on) != 0) {
        StoreLastError(error);
        return 0;
    }
    if (connect(s, reinterpret_cast<const sockaddr *>(&server), length) == 0)
        return EndAttempt(s, 1, error);
    if (WSAGetLastError() == WSAEWOULDBLOCK)
        return ConnectPending;
    StoreLastError(error);
    return EndAttempt(s, 0, error);
}

int WaitForAnyConnect(const Socket *sockets, int count, uint32_t milliseconds, int *which,
                      uint32_t *error) {
    if (count > MaxHostAddresses)
        count = MaxHostAddresses;
    fd_set writable, failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    for (int i = 0; i < count; ++i) {
        FD_SET(static_cast<SOCKET>(sockets[i]), &writable);
        FD_SET(static_cast<SOCKET>(sockets[i]), &failed);
    }
    timeval wait;
    wait.tv_sec = static_cast<long>(milliseconds / 1000);
    wait.tv_usec = static_cast<long>(milliseconds % 1000) * 1000;
    const int ready = select(0, nullptr, &writable, &failed, &wait);
    if (ready == 0)
        return ConnectPending;
    if (ready == SOCKET_ERROR) {
        // The wait itself failed: the first attempt is ended with its error.
        StoreLastError(error);
        *which = 0;
        return EndAttempt(static_cast<SOCKET>(sockets[0]), 0, error);
    }
    // A failed attempt is looked for first: a socket in both sets has failed.
    for (int i = 0; i < count; ++i) {
        const SOCKET s = static_cast<SOCKET>(sockets[i]);
        if (FD_ISSET(s, &failed)) {
            int reason = 0;
            int length = sizeof reason;
            getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char *>(&reason), &length);
            StoreError(error, static_cast<uint32_t>(reason != 0 ? reason : WSAECONNREFUSED));
            *which = i;
            return EndAttempt(s, 0, error);
        }
    }
    for (int i = 0; i < count; ++i) {
        const SOCKET s = static_cast<SOCKET>(sockets[i]);
        if (FD_ISSET(s, &writable)) {
            *which = i;
            return EndAttempt(s, 1, error);
        }
    }
    return ConnectPending;
}

int SetReceiveTimeout(Socket socket, uint32_t milliseconds, uint32_t *error) {
    const DWORD value = milliseconds;
    if (setsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_RCVTIMEO,
                   reinterpret_cast<const char *>(&value), sizeof value) != 0) {
        StoreLastError(error);
        return 0;
    }
    return 1;
}

int32_t SendOnSocket(Socket socket, const void *data, int32_t length, uint32_t *error) {
    const int n = send(static_cast<SOCKET>(socket), static_cast<const char *>(data), length, 0);
    if (n == SOCKET_ERROR) {
        StoreLastError(error);
        return -1;
    }
    return n;
}

int32_t ReceiveOnSocket(Socket socket, void *buffer, int32_t capacity, uint32_t *error) {
    const int n = recv(static_cast<SOCKET>(socket), static_cast<char *>(buffer), capacity, 0);
    if (n == SOCKET_ERROR) {
        const int reason = WSAGetLastError();
        if (reason == WSAETIMEDOUT)
            return ReceiveTimedOut;
        StoreError(error, static_cast<uint32_t>(reason));
        return -1;
    }
    return n;
}

int CloseSocket(Socket socket, uint32_t *error) {
    if (closesocket(static_cast<SOCKET>(socket)) != 0) {
        StoreLastError(error);
        return 0;
    }
    return 1;
}

} // namespace korval::platform
