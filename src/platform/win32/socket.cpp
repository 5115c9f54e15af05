// Windows Sockets 1.1 calls, made as the connectivity check and the download need them: one
// IPv4 stream connection at a time, blocking once connected.
#include "platform/platform.h"

#include <winsock2.h> // brings windows.h after it, in the order Winsock needs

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

} // namespace

int StartSockets(uint32_t *error) {
    WSADATA data; // filled in by the start-up and not examined: any granted version will do
    const int result = WSAStartup(MAKEWORD(1, 1), &data);
    if (result != 0) {
        // WSAStartup gives its error as its result; the thread's last error says nothing then.
        StoreError(error, static_cast<uint32_t>(result));
        return 0;
    }
    return 1;
}

int ReleaseSockets(uint32_t *error) {
    if (WSACleanup() != 0) {
        StoreLastError(error);
        return 0;
    }
    return 1;
}

int LookUpHostAddress(const char *hostName, uint8_t (&address)[4]) {
    const hostent *entry = gethostbyname(hostName);
    // The address type and length are not examined: the first entry's first four bytes are it.
    if (entry == nullptr || entry->h_addr_list == nullptr || entry->h_addr_list[0] == nullptr)
        return 0;
    memcpy(address, entry->h_addr_list[0], sizeof address);
    return 1;
}

uint32_t ParseDottedAddress(const char *text) {
    return static_cast<uint32_t>(inet_addr(text));
}

Socket OpenStreamSocket(uint32_t *error) {
    const SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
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
    sockaddr_in server;
    memset(&server, 0, sizeof server);
    server.sin_family = AF_INET;
    server.sin_port = htons(port);
    server.sin_addr.s_addr = address;
    const SOCKET s = static_cast<SOCKET>(socket);
    u_long on = 1;
    if (ioctlsocket(s, FIONBIO, &on) != 0) {
        StoreLastError(error);
        return 0;
    }
    if (connect(s, reinterpret_cast<const sockaddr *>(&server), sizeof server) == 0)
        return EndAttempt(s, 1, error);
    if (WSAGetLastError() == WSAEWOULDBLOCK)
        return ConnectPending;
    StoreLastError(error);
    return EndAttempt(s, 0, error);
}

int WaitForConnect(Socket socket, uint32_t milliseconds, uint32_t *error) {
    const SOCKET s = static_cast<SOCKET>(socket);
    fd_set writable, failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(s, &writable);
    FD_SET(s, &failed);
    timeval wait;
    wait.tv_sec = static_cast<long>(milliseconds / 1000);
    wait.tv_usec = static_cast<long>(milliseconds % 1000) * 1000;
    const int ready = select(0, nullptr, &writable, &failed, &wait);
    if (ready == 0)
        return ConnectPending;
    if (ready == SOCKET_ERROR) {
        StoreLastError(error);
        return EndAttempt(s, 0, error);
    }
    if (FD_ISSET(s, &failed)) {
        int reason = 0;
        int length = sizeof reason;
        getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char *>(&reason), &length);
        StoreError(error, static_cast<uint32_t>(reason != 0 ? reason : WSAECONNREFUSED));
        return EndAttempt(s, 0, error);
    }
    return EndAttempt(s, 1, error);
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
