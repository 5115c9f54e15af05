// BSD sockets standing in for Windows Sockets 1.1. There is no socket layer to start or release,
// errno is the last error, and the host lookup asks getaddrinfo for IPv4 addresses only.
#include "platform/platform.h"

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

const uint32_t TimedOutError = ETIMEDOUT;

namespace {

uint64_t MonotonicMilliseconds() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000u +
           static_cast<uint64_t>(now.tv_nsec) / 1000000u;
}

// Waits for events on one descriptor; a signal does not end the wait early.
int PollFor(int fd, short events, uint32_t milliseconds, short *got) {
    const uint64_t deadline = MonotonicMilliseconds() + milliseconds;
    for (;;) {
        pollfd one = {fd, events, 0};
        const uint64_t now = MonotonicMilliseconds();
        const int wait = now >= deadline ? 0 : static_cast<int>(deadline - now);
        const int ready = poll(&one, 1, wait);
        if (ready < 0 && errno == EINTR)
            continue;
        *got = one.revents;
        return ready;
    }
}

} // namespace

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
    sockaddr_in server;
    memset(&server, 0, sizeof server);
    server.sin_family = AF_INET;
    server.sin_port = htons(port);
    server.sin_addr.s_addr = address;
    const int fd = Descriptor(socket);
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
        StoreLastError(error);
        return 0;
    }
    if (connect(fd, reinterpret_cast<const sockaddr *>(&server), sizeof server) == 0)
        return EndAttempt(fd, 1, error);
    if (errno == EINPROGRESS)
        return ConnectPending;
    StoreLastError(error);
    return EndAttempt(fd, 0, error);
}

int WaitForConnect(Socket socket, uint32_t milliseconds, uint32_t *error) {
    const int fd = Descriptor(socket);
    short got = 0;
    const int ready = PollFor(fd, POLLOUT, milliseconds, &got);
    if (ready == 0)
        return ConnectPending;
    if (ready < 0) {
        StoreLastError(error);
        return EndAttempt(fd, 0, error);
    }
    int reason = 0;
    socklen_t length = sizeof reason;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &reason, &length) != 0 || reason != 0) {
        if (error != nullptr)
            *error = static_cast<uint32_t>(reason != 0 ? reason : errno);
        return EndAttempt(fd, 0, error);
    }
    return EndAttempt(fd, 1, error);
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
