// BSD sockets standing in for Windows Sockets 1.1. There is no socket layer to start or release,
// errno is the last error, and the host lookup asks getaddrinfo for IPv4 addresses only.
#include "platform/platform.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

namespace korval::platform {

const uint32_t MessageTooLongError = EMSGSIZE;

namespace {

// Read at once after the failed call, before anything else can change it.
void StoreLastError(uint32_t *error) {
    if (error != nullptr)
        *error = static_cast<uint32_t>(errno);
}

int Descriptor(Socket socket) {
    return static_cast<int>(socket);
}

} // namespace

int StartSockets(uint32_t *) {
    return 1;
}

int ReleaseSockets(uint32_t *) {
    return 1;
}

int LookUpHostAddress(const char *hostName, uint8_t (&address)[4]) {
    addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    // No AI_ADDRCONFIG: inside a namespace that has only loopback it would hide every address.
    addrinfo *found = nullptr;
    if (getaddrinfo(hostName, nullptr, &hints, &found) != 0 || found == nullptr)
        return 0;
    int ok = 0;
    if (found->ai_addr != nullptr && found->ai_addrlen >= sizeof(sockaddr_in)) {
        const sockaddr_in *first = reinterpret_cast<const sockaddr_in *>(found->ai_addr);
        memcpy(address, &first->sin_addr.s_addr, sizeof address);
        ok = 1;
    }
    freeaddrinfo(found);
    return ok;
}

uint32_t ParseDottedAddress(const char *text) {
    return static_cast<uint32_t>(inet_addr(text));
}

Socket OpenStreamSocket(uint32_t *error) {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) {
        StoreLastError(error);
        return InvalidSocket;
    }
    return static_cast<Socket>(s);
}

int ConnectSocket(Socket socket, uint32_t address, uint16_t port, uint32_t *error) {
    sockaddr_in server;
    memset(&server, 0, sizeof server);
    server.sin_family = AF_INET;
    server.sin_port = htons(port);
    server.sin_addr.s_addr = address;
    if (connect(Descriptor(socket), reinterpret_cast<const sockaddr *>(&server), sizeof server) !=
        0) {
        StoreLastError(error);
        return 0;
    }
    return 1;
}

int32_t SendOnSocket(Socket socket, const void *data, int32_t length, uint32_t *error) {
    if (length < 0) {
        if (error != nullptr)
            *error = EINVAL;
        return -1;
    }
    ssize_t n;
    // MSG_NOSIGNAL: a peer that has reset the connection fails the call instead of killing the
    // host with SIGPIPE. A signal that interrupts the call is not a failure of the connection.
    do {
        n = send(Descriptor(socket), data, static_cast<size_t>(length), MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        StoreLastError(error);
        return -1;
    }
    return static_cast<int32_t>(n);
}

int32_t ReceiveOnSocket(Socket socket, void *buffer, int32_t capacity, uint32_t *error) {
    if (capacity < 0) {
        if (error != nullptr)
            *error = EINVAL;
        return -1;
    }
    ssize_t n;
    do {
        n = recv(Descriptor(socket), buffer, static_cast<size_t>(capacity), 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        StoreLastError(error);
        return -1;
    }
    return static_cast<int32_t>(n);
}

int CloseSocket(Socket socket, uint32_t *error) {
    // The descriptor is gone after close whatever it gives, so it is never closed twice.
    if (close(Descriptor(socket)) != 0) {
        StoreLastError(error);
        return 0;
    }
    return 1;
}

} // namespace korval::platform
