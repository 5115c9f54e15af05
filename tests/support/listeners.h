// Listeners for the connection tests, on the platform's sockets: one whose backlog is full, so
// that a further connection attempt gets no answer at all (as from a server whose packets are
// dropped), and one that only listens (a connection completes and is never served), on an IPv4
// or IPv6 loopback address.
#pragma once

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace korval::test {

#ifdef _WIN32
using Native = SOCKET;
inline void CloseNative(Native s) {
    closesocket(s);
}
inline void NonBlocking(Native s) {
    u_long on = 1;
    ioctlsocket(s, FIONBIO, &on);
}
#else
using Native = int;
inline void CloseNative(Native s) {
    close(s);
}
inline void NonBlocking(Native s) {
    fcntl(s, F_SETFL, fcntl(s, F_GETFL) | O_NONBLOCK);
}
#endif

// The socket address of a loopback address text (IPv4 dotted or IPv6) and port.
inline int LocalAddress(const char *address, unsigned short port, sockaddr_storage *out) {
    std::memset(out, 0, sizeof *out);
    sockaddr_in6 *v6 = reinterpret_cast<sockaddr_in6 *>(out);
    if (inet_pton(AF_INET6, address, &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        return static_cast<int>(sizeof *v6);
    }
    sockaddr_in *v4 = reinterpret_cast<sockaddr_in *>(out);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    v4->sin_addr.s_addr = inet_addr(address);
    return static_cast<int>(sizeof *v4);
}

class Listener {
  public:
    // full: the backlog filled, so that nothing more connects.
    Listener(const char *address, bool full, unsigned short port = 80) {
#ifdef _WIN32
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
#endif
        sockaddr_storage local;
        const int length = LocalAddress(address, port, &local);
        const int family = local.ss_family;
        listener_ = socket(family, SOCK_STREAM, 0);
        ok_ = bind(listener_, reinterpret_cast<const sockaddr *>(&local), length) == 0 &&
              listen(listener_, full ? 0 : 16) == 0;
        for (int i = 0; full && ok_ && i < 4; ++i) {
            Native filler = socket(family, SOCK_STREAM, 0);
            NonBlocking(filler);
            connect(filler, reinterpret_cast<const sockaddr *>(&local), length);
            fillers_.push_back(filler);
        }
        if (full)
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    ~Listener() {
        for (Native s : fillers_)
            CloseNative(s);
        CloseNative(listener_);
#ifdef _WIN32
        WSACleanup();
#endif
    }
    Listener(const Listener &) = delete;
    Listener &operator=(const Listener &) = delete;
    bool ok() const {
        return ok_;
    }

  private:
    Native listener_;
    std::vector<Native> fillers_;
    bool ok_ = false;
};

// A listener whose backlog is full.
class FullListener : public Listener {
  public:
    explicit FullListener(const char *address) : Listener(address, true) {}
};

} // namespace korval::test
