// A scripted HTTP server for the network suites: it listens on one loopback address (port 80 by
// default, which the private network namespace lets the test own), answers every connection with
// a canned raw byte string, piece by piece, then closes or resets, and records every byte each
// connection brought. It runs on a thread of the test process and uses the platform's sockets
// directly, so it serves native and Wine test executables alike.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <cerrno>
#endif

namespace korval::test {

// The socket layer's error numbers for a connection to a loopback address where nobody listens,
// and for a connection the peer reset.
#ifdef _WIN32
inline constexpr uint32_t ConnectionRefused = WSAECONNREFUSED;
inline constexpr uint32_t ConnectionReset = WSAECONNRESET;
#else
inline constexpr uint32_t ConnectionRefused = ECONNREFUSED;
inline constexpr uint32_t ConnectionReset = ECONNRESET;
#endif

struct ServerScript {
    // The answer, sent in this many send calls. None: the server sends nothing.
    std::vector<std::string> pieces;
    // Answer only once the bytes received so far contain this; empty: answer at once.
    std::string answerAfter;
    // Pause before every piece but the first, and before the end, so that each piece arrives in
    // a receive of its own and before the close or reset.
    std::chrono::milliseconds pause{0};
    // After the answer: Close shuts the sending side, then reads until the client closes;
    // Reset aborts the connection at once (RST), dropping what the client may still send.
    enum class End { Close, Reset } end = End::Close;
};

// What one connection brought.
struct ServedConnection {
    std::string received;
    // The client closed its side (a receive gave 0) rather than resetting or going silent.
    bool closedByClient = false;
};

class HttpServer {
  public:
    explicit HttpServer(std::string address, ServerScript script = {}, uint16_t port = 80);
    ~HttpServer();
    HttpServer(const HttpServer &) = delete;
    HttpServer &operator=(const HttpServer &) = delete;

    // False when the address could not be bound; error() then says why.
    bool listening() const { return listening_; }
    const std::string &error() const { return error_; }
    const std::string &address() const { return address_; }

    // Waits until count connections have been served to their end; false on time-out.
    bool waitForConnections(size_t count,
                            std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
    // The connections served to their end so far, in the order they were accepted.
    std::vector<ServedConnection> connections() const;

  private:
    void run();
    void serve(uintptr_t connection);

    std::string address_;
    ServerScript script_;
    uintptr_t listener_;
    bool socketsStarted_ = false; // Windows: the server's own WSAStartup, released at the end
    bool listening_ = false;
    std::string error_;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<ServedConnection> served_; // guarded by mutex_
    std::thread thread_;
};

// A request as the range server read it: its connection's number (from 0), its head, and the
// range it asks for.
struct RangeRequest {
    size_t index = 0;
    std::string text;
    bool ranged = false; // "Range: bytes=first-last" or "bytes=first-"
    bool open = false;   // no last byte: to the end
    uint64_t first = 0, last = 0;
    std::string ifRange; // the If-Range value, "" for none
    size_t held = 0;     // connections the server held when it read this request, this one too
    double seconds = 0;  // when it read it, from the server's start
};

// What the server sends for a request: the bytes, up to cutAfter of them (then it resets), or up
// to stallAfter (then it sends nothing more until the client closes), at most bytesPerSecond of
// them each second (0: as fast as they go).
struct RangeAnswer {
    std::string bytes;
    size_t cutAfter = std::string::npos;
    size_t stallAfter = std::string::npos;
    uint64_t bytesPerSecond = 0;
};

// A server that answers each connection on a thread of its own, several at once, with what the
// test's responder makes of its request: for downloads over several connections. Every request is
// recorded as it comes.
class RangeServer {
  public:
    using Responder = std::function<RangeAnswer(const RangeRequest &)>;
    RangeServer(std::string address, Responder responder, uint16_t port = 80);
    ~RangeServer();
    RangeServer(const RangeServer &) = delete;
    RangeServer &operator=(const RangeServer &) = delete;

    bool listening() const { return listening_; }
    const std::string &error() const { return error_; }
    std::vector<RangeRequest> requests() const;

  private:
    void run();
    void serve(uintptr_t connection, size_t index);

    std::string address_;
    Responder responder_;
    uintptr_t listener_;
    bool socketsStarted_ = false;
    bool listening_ = false;
    std::string error_;
    std::atomic<bool> stop_{false};
    std::atomic<size_t> open_{0};
    std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
    mutable std::mutex mutex_;
    std::vector<RangeRequest> requests_; // guarded by mutex_
    std::vector<std::thread> serving_;   // touched by the accepting thread only
    std::thread thread_;
};

// The true answer to a request for body: the whole of it (200) without a range, else the 206 of
// the range asked for (an open range to the end), each with the ETag given (none for "").
std::string TruthfulAnswer(const std::string &body, const RangeRequest &request,
                           const std::string &etag);

} // namespace korval::test
