// BSD sockets standing in for Windows Sockets 1.1. There is no socket layer to start or release,
// errno is the last error.
#include "platform/platform.h"
#include "platform/socket_address.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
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

uint32_t ParseDottedAddress(const char *text) {
    return static_cast<uint32_t>(inet_addr(text));
}

int LookUpHostAddresses(const char *hostName, NetAddress *addresses, int capacity) {
    addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // No AI_ADDRCONFIG: inside a namespace that has only loopback it would hide every address.
    addrinfo *found = nullptr;
    if (hostName == nullptr || getaddrinfo(hostName, nullptr, &hints, &found) != 0)
        return 0;
    const int count = AddressesOfList(found, addresses, capacity);
    freeaddrinfo(found);
    return count;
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
    if (inet_ntop(address.family == 6 ? AF_INET6 : AF_INET, address.bytes, text, AddressTextSize) ==
        nullptr)
        text[0] = '\0';
}

Socket OpenStreamSocket(uint32_t *error) {
    return OpenStreamSocket(4, error);
}

Socket OpenStreamSocket(int family, uint32_t *error) {
    const int s = socket(family == 6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    if (s < 0) {
        StoreLastError(error);
        return InvalidSocket;
    }
    return static_cast<Socket>(s);
}

const uint32_t TimedOutError = ETIMEDOUT;

namespace {

// Makes the descriptor blocking again once its connection attempt has ended; a failure to do so
// fails an attempt that had connected.
int EndAttempt(int fd, int result, uint32_t *error) {
    const int flags = fcntl(fd, F_GETFL);
    if ((flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) && result == 1) {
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
    const socklen_t length = static_cast<socklen_t>(SocketAddressOf(address, port, &server));
    const int fd = Descriptor(socket);
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
        StoreLastError(error);
        return 0;
    }
    if (connect(fd, reinterpret_cast<const sockaddr *>(&server), length) == 0)
        return EndAttempt(fd, 1, error);
    if (errno == EINPROGRESS)
        return ConnectPending;
    StoreLastError(error);
    return EndAttempt(fd, 0, error);
}

int WaitForAnyConnect(const Socket *sockets, int count, uint32_t milliseconds, int *which,
                      uint32_t *error) {
    pollfd fds[MaxHostAddresses];
    if (count > MaxHostAddresses)
        count = MaxHostAddresses;
    const uint64_t deadline = MonotonicMilliseconds() + milliseconds;
    int ready;
    for (;;) {
        for (int i = 0; i < count; ++i)
            fds[i] = pollfd{Descriptor(sockets[i]), POLLOUT, 0};
        const uint64_t now = MonotonicMilliseconds();
        const int wait = now >= deadline ? 0 : static_cast<int>(deadline - now);
        ready = poll(fds, static_cast<nfds_t>(count), wait);
        if (!(ready < 0 && errno == EINTR))
            break;
    }
    if (ready == 0)
        return ConnectPending;
    if (ready < 0) {
        // The wait itself failed: the first attempt is ended with its error.
        StoreLastError(error);
        *which = 0;
        return EndAttempt(fds[0].fd, 0, error);
    }
    int i = 0;
    while (i < count && fds[i].revents == 0)
        ++i;
    *which = i;
    int reason = 0;
    socklen_t length = sizeof reason;
    if (getsockopt(fds[i].fd, SOL_SOCKET, SO_ERROR, &reason, &length) != 0 || reason != 0) {
        if (error != nullptr)
            *error = static_cast<uint32_t>(reason != 0 ? reason : errno);
        return EndAttempt(fds[i].fd, 0, error);
    }
    return EndAttempt(fds[i].fd, 1, error);
}

int SetReceiveTimeout(Socket socket, uint32_t milliseconds, uint32_t *error) {
    timeval value;
    value.tv_sec = static_cast<time_t>(milliseconds / 1000);
    value.tv_usec = static_cast<suseconds_t>(milliseconds % 1000) * 1000;
    if (setsockopt(Descriptor(socket), SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value) != 0) {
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
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return ReceiveTimedOut;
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
