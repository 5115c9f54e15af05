// The floor of a plain download: connect to an IPv4 address, send the head, receive into one
// buffer until the server closes, and write everything after the head's end to a file. No
// checks, no progress, no time-outs, no spool file: what any HTTP/1.0 client must do at least.
// The download benchmarks hold the library against it, natively and as a Windows build under
// Wine.
// usage: floor_get ADDRESS PORT PATH OUTFILE [BUFFER-KIB]
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
using SocketType = SOCKET;
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
using SocketType = int;
#endif

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

int Fail(const char *what) {
    fprintf(stderr, "floor_get: %s failed\n", what);
    return 1;
}

// The end of the head (just after its empty line) within data, or 0 while it has not come.
size_t HeadEnd(const char *data, size_t length) {
    for (size_t i = 0; i + 3 < length; ++i)
        if (memcmp(data + i, "\r\n\r\n", 4) == 0)
            return i + 4;
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 5) {
        fprintf(stderr, "usage: floor_get ADDRESS PORT PATH OUTFILE [BUFFER-KIB]\n");
        return 2;
    }
    const size_t capacity = (argc > 5 ? static_cast<size_t>(atoi(argv[5])) : 256) * 1024;
#ifdef _WIN32
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0)
        return Fail("WSAStartup");
#endif
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<unsigned short>(atoi(argv[2])));
    address.sin_addr.s_addr = inet_addr(argv[1]);
    const SocketType s = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(s, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0)
        return Fail("connect");
    char head[1024];
    const int headLength =
        snprintf(head, sizeof head, "GET %s HTTP/1.0\r\nHost: %s\r\n\r\n", argv[3], argv[1]);
    if (send(s, head, headLength, 0) != headLength)
        return Fail("send");
    FILE *out = fopen(argv[4], "wb");
    if (out == nullptr)
        return Fail("fopen");
    setvbuf(out, nullptr, _IONBF, 0); // every write goes straight to the system, as ours do
    char *buffer = static_cast<char *>(malloc(capacity));
    size_t filled = 0;
    bool inBody = false;
    for (;;) {
        const int got =
            static_cast<int>(recv(s, buffer + filled, static_cast<int>(capacity - filled), 0));
        if (got < 0)
            return Fail("recv");
        filled += static_cast<size_t>(got);
        size_t from = 0;
        if (!inBody) {
            from = HeadEnd(buffer, filled);
            if (from == 0 && got > 0 && filled < capacity)
                continue;
            inBody = true;
        }
        if (filled > from && fwrite(buffer + from, 1, filled - from, out) != filled - from)
            return Fail("write");
        filled = 0;
        if (got == 0)
            break;
    }
    fclose(out);
#ifdef _WIN32
    closesocket(s);
#else
    close(s);
#endif
    return 0;
}
