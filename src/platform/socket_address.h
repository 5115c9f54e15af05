// What the Windows and Linux socket doors share word for word: the addresses of a lookup's list,
// and the socket address of an address and port. Both systems give the same structures here.
#pragma once

#include "platform/platform.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <string.h>

namespace korval::platform {

// The IPv4 and IPv6 addresses of getaddrinfo's list, in its order, each once, at most capacity;
// their count.
inline int AddressesOfList(const addrinfo *found, NetAddress *addresses, int capacity) {
    int count = 0;
    for (const addrinfo *entry = found; entry != nullptr && count < capacity;
         entry = entry->ai_next) {
        NetAddress address;
        if (entry->ai_family == AF_INET && entry->ai_addrlen >= sizeof(sockaddr_in)) {
            address.family = 4;
            memcpy(address.bytes, &reinterpret_cast<const sockaddr_in *>(entry->ai_addr)->sin_addr,
                   4);
        } else if (entry->ai_family == AF_INET6 && entry->ai_addrlen >= sizeof(sockaddr_in6)) {
            address.family = 6;
            memcpy(address.bytes,
                   &reinterpret_cast<const sockaddr_in6 *>(entry->ai_addr)->sin6_addr, 16);
        } else {
            continue;
        }
        bool seen = false;
        for (int i = 0; i < count && !seen; ++i)
            seen = addresses[i].family == address.family &&
                   memcmp(addresses[i].bytes, address.bytes, sizeof address.bytes) == 0;
        if (!seen)
            addresses[count++] = address;
    }
    return count;
}

// The socket address of port (host byte order) at address, the rest zero; its length.
inline int SocketAddressOf(const NetAddress &address, uint16_t port, sockaddr_storage *out) {
    memset(out, 0, sizeof *out);
    if (address.family == 6) {
        sockaddr_in6 *v6 = reinterpret_cast<sockaddr_in6 *>(out);
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        memcpy(&v6->sin6_addr, address.bytes, 16);
        return static_cast<int>(sizeof *v6);
    }
    sockaddr_in *v4 = reinterpret_cast<sockaddr_in *>(out);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    memcpy(&v4->sin_addr, address.bytes, 4);
    return static_cast<int>(sizeof *v4);
}

} // namespace korval::platform
