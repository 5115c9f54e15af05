/*
 * Serves generated bodies over HTTP/1.0 on a loopback address, with whole, truncated, slow and
 * stalled answers chosen by the request path. The constructor binds the listener and starts one
 * accepting thread, which gives each connection its own worker thread; a failed setup leaves a
 * message in error_ and starts no thread. A worker reads the request head, sends the chosen
 * answer, waits for the client to close and then closes its socket. All the loops watch stop_,
 * which the destructor sets before it joins the threads.
 */
#include "support/file_server.h"

#include <chrono>
#include <cstdlib>
#include <cstring>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace korval::test {

namespace {

using Clock = std::chrono::steady_clock;

#ifdef _WIN32
using Native = SOCKET;
const Native noSocket = INVALID_SOCKET;
void CloseNative(Native s) {
    closesocket(s);
}
constexpr int sendFlags = 0;
void ShutdownSending(Native s) {
    shutdown(s, SD_SEND);
}
#else
using Native = int;
const Native noSocket = -1;
void CloseNative(Native s) {
    close(s);
}
// Without this flag, sending to a client that has already gone would raise SIGPIPE and by default
// end the whole process; with it, send just returns an error.
constexpr int sendFlags = MSG_NOSIGNAL;
void ShutdownSending(Native s) {
    shutdown(s, SHUT_WR);
}
#endif

// Waits at most the given time, so callers can recheck stop_ between short waits. The set is
// rebuilt on each call because select overwrites it. A closed peer also counts as readable; the
// recv that follows tells the two apart.
bool Readable(Native s, long microseconds) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(s, &set);
    timeval wait = {0, microseconds};
    return select(static_cast<int>(s) + 1, &set, nullptr, nullptr, &wait) > 0;
}

bool SendAll(Native s, const char *data, size_t size) {
    while (size > 0) {
        // send may take fewer bytes than offered, so the loop advances by what it reports. The cap
        // keeps the length within an int.
        const int chunk = size > 65536 ? 65536 : static_cast<int>(size);
        const int n = static_cast<int>(send(s, data, chunk, sendFlags));
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Reads until the client closes or resets, or the limit passes.
void DrainUntilClosed(Native s, const std::atomic<bool> &stop, std::chrono::seconds limit) {
    const Clock::time_point deadline = Clock::now() + limit;
    char block[4096];
    while (!stop && Clock::now() < deadline) {
        if (!Readable(s, 20000))
            continue;
        if (recv(s, block, sizeof block, 0) <= 0)
            return;
    }
}

// Starts at 1 to skip the leading slash: "/b/7/100/x" gives "b", "7", "100", "x". "/" gives one
// empty part, an empty path gives none.
std::vector<std::string> Split(const std::string &path) {
    std::vector<std::string> parts;
    size_t at = 1;
    while (at <= path.size()) {
        const size_t slash = path.find('/', at);
        const size_t end = slash == std::string::npos ? path.size() : slash;
        parts.push_back(path.substr(at, end - at));
        at = end + 1;
    }
    return parts;
}

std::string Head(const char *status, size_t length) {
    return std::string("HTTP/1.0 ") + status + "\r\nContent-Length: " + std::to_string(length) +
           "\r\nConnection: close\r\n\r\n";
}

} // namespace

// The same seed and size give the same bytes, so the expected content can be recomputed without a
// transfer. Unsigned arithmetic wraps modulo 2^32, and each byte is the top eight bits of the
// state: with seed 0, the first is 0xd3.
std::string FileServer::Body(uint32_t seed, size_t size) {
    std::string body(size, '\0');
    uint32_t x = seed * 2654435761u + 12345u;
    for (size_t i = 0; i < size; ++i) {
        x = x * 1103515245u + 12345u;
        body[i] = static_cast<char>(x >> 24);
    }
    return body;
}

FileServer::FileServer(std::string address, uint16_t port) : address_(std::move(address)) {
#ifdef _WIN32
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) {
        error_ = "WSAStartup failed";
        return;
    }
    socketsStarted_ = true;
#endif
    sockaddr_in local;
    std::memset(&local, 0, sizeof local);
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    local.sin_addr.s_addr = inet_addr(address_.c_str());
    if ((ntohl(local.sin_addr.s_addr) >> 24) != 127) {
        error_ = "not a loopback address: " + address_;
        return;
    }
    Native s = socket(AF_INET, SOCK_STREAM, 0);
    if (s == noSocket) {
        error_ = "socket failed";
        return;
    }
    int on = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char *>(&on), sizeof on);
    if (bind(s, reinterpret_cast<const sockaddr *>(&local), sizeof local) != 0 ||
        listen(s, 128) != 0) {
        error_ = "bind or listen on " + address_ + " failed";
        // listening_ is still false here, so the destructor won't close this socket.
        CloseNative(s);
        return;
    }
    // Set before the thread starts, since run() reads it at once.
    listener_ = static_cast<uintptr_t>(s);
    listening_ = true;
    thread_ = std::thread([this] { run(); });
}

FileServer::~FileServer() {
    stop_ = true;
    // The accepting thread must end first: it alone adds to and erases from workers_ while it
    // runs. After that the list can be walked without a lock.
    if (thread_.joinable())
        thread_.join();
    for (auto &worker : workers_)
        worker.first.join();
    workers_.clear();
    if (listening_)
        CloseNative(static_cast<Native>(listener_));
#ifdef _WIN32
    if (socketsStarted_)
        WSACleanup();
#endif
}

void FileServer::run() {
    const Native listener = static_cast<Native>(listener_);
    while (!stop_) {
        if (!Readable(listener, 20000))
            continue;
        const Native connection = accept(listener, nullptr, nullptr);
        if (connection == noSocket)
            continue;
        // Finished workers are reaped on each new connection, so the list doesn't grow with every
        // request served. The flag is set after serve() returns, so this join hardly waits.
        for (auto it = workers_.begin(); it != workers_.end();) {
            if (it->second->load()) {
                it->first.join();
                it = workers_.erase(it);
            } else {
                ++it;
            }
        }
        auto done = std::make_shared<std::atomic<bool>>(false);
        workers_.emplace_back(std::thread([this, connection, done] {
                                  serve(static_cast<uintptr_t>(connection));
                                  *done = true;
                              }),
                              done);
    }
}

void FileServer::serve(uintptr_t handle) {
    const Native s = static_cast<Native>(handle);
    std::string request;
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(20);
    // The search covers the whole accumulated request, because the blank line ending the head may
    // be split between two reads.
    while (request.find("\r\n\r\n") == std::string::npos && !stop_ && Clock::now() < deadline) {
        if (!Readable(s, 20000))
            continue;
        char block[4096];
        const int n = static_cast<int>(recv(s, block, sizeof block, 0));
        if (n <= 0)
            break;
        request.append(block, static_cast<size_t>(n));
    }
    const size_t pathStart = request.find(' ');
    const size_t pathEnd =
        pathStart == std::string::npos ? pathStart : request.find(' ', pathStart + 1);
    // For "GET /b/7/100/x HTTP/1.0" this is the text between the first two spaces. A request
    // without two spaces becomes "/", which ends in the 404 answer.
    const std::string path = pathEnd == std::string::npos
                                 ? std::string("/")
                                 : request.substr(pathStart + 1, pathEnd - pathStart - 1);
    const std::vector<std::string> parts = Split(path);
    const std::string kind = parts.empty() ? "" : parts[0];
    // A missing or non-numeric part counts as 0.
    auto number = [&](size_t i) {
        return i < parts.size() ? std::strtoull(parts[i].c_str(), nullptr, 10) : 0ull;
    };
    if ((kind == "b" || kind == "cut" || kind == "slow") && parts.size() >= 4) {
        const std::string body = Body(static_cast<uint32_t>(number(1)), number(2));
        const std::string head = Head("200 OK", body.size());
        if (SendAll(s, head.data(), head.size())) {
            if (kind == "b") {
                SendAll(s, body.data(), body.size());
            } else if (kind == "cut") {
                // The head still announces the full length: for a 1001-byte body the client gets
                // 500 bytes and then the end of the stream.
                SendAll(s, body.data(), body.size() / 2);
            } else {
                // A 10000-byte body goes out as 4096, 4096 and 1808 bytes with a pause after each,
                // so it takes at least 60 ms.
                for (size_t at = 0; at < body.size() && !stop_; at += 4096) {
                    const size_t n = body.size() - at < 4096 ? body.size() - at : 4096;
                    if (!SendAll(s, body.data() + at, n))
                        break;
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                }
            }
        }
    } else if (kind == "stall") {
        const std::string head = "HTTP/1.0 200 OK\r\nContent-Length: 1000\r\n\r\n";
        SendAll(s, head.data(), head.size());
    } else {
        const std::string head = Head("404 Not Found", 0);
        SendAll(s, head.data(), head.size());
    }
    // A stalled answer keeps the connection open: the client must wait, not see the end.
    if (kind != "stall")
        ShutdownSending(s);
    // Closing with unread input can make TCP reset the connection and lose data the client hasn't
    // read yet, so the client gets time to close first.
    DrainUntilClosed(s, stop_, std::chrono::seconds(kind == "stall" ? 20 : 5));
    CloseNative(s);
    ++served_;
}

} // namespace korval::test
