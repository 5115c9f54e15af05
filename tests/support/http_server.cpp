/*
 * Two loopback servers share the socket helpers at the top: HttpServer plays one fixed script to
 * its connections in turn, RangeServer gives each connection a thread and lets a callback choose
 * the answer. A constructor binds, listens and then starts the accept thread; a failure on the way
 * leaves a text in error_ and no thread. The accept loops poll with a short select, so that they
 * notice stop_, and hand each connection to serve, whose reads end by a deadline. What serve
 * learns goes into a vector under mutex_, which tests copy out from their own thread. Destructors
 * set stop_ and join before closing the listener.
 */
#include "support/http_server.h"

#include <algorithm>
#include <cstring>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace korval::test {

namespace {

using Clock = std::chrono::steady_clock;

// How long one connection may take before the server gives up on it, so that a client that never
// closes fails its test instead of hanging it.
constexpr std::chrono::seconds connectionLimit{20};
// The longest a single wait in Readable lasts, 20 ms. The loops around it test stop_ after each
// wait, so an idle server ends soon after its destructor sets the flag.
constexpr long pollMicroseconds = 20000;

#ifdef _WIN32
using Native = SOCKET;
const Native noSocket = INVALID_SOCKET;
int LastError() {
    return WSAGetLastError();
}
void CloseNative(Native s) {
    closesocket(s);
}
void ShutdownSending(Native s) {
    shutdown(s, SD_SEND);
}
constexpr int sendFlags = 0;
#else
using Native = int;
const Native noSocket = -1;
int LastError() {
    return errno;
}
void CloseNative(Native s) {
    close(s);
}
void ShutdownSending(Native s) {
    shutdown(s, SHUT_WR);
}
constexpr int sendFlags = MSG_NOSIGNAL; // a client that reset must not kill the test with SIGPIPE
#endif

// On Linux noSocket, -1, becomes all ones when widened to uintptr_t, and narrowing it here gives
// -1 again.
Native ToNative(uintptr_t s) {
    return static_cast<Native>(s);
}

// True when s has something to read (bytes, a close or a reset) within one poll interval.
bool Readable(Native s) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(s, &set);
    timeval wait = {0, pollMicroseconds};
    // The first argument is the highest descriptor plus one on Linux; Winsock ignores it. A select
    // that fails gives -1 and counts as nothing to read, like a time-out.
    return select(static_cast<int>(s) + 1, &set, nullptr, nullptr, &wait) > 0;
}

// Closed is an orderly end (recv gave 0), Failed an error such as a reset, Nothing a poll interval
// that passed in silence, after which the caller may try again.
enum class Got { Bytes, Closed, Failed, Nothing };

// Makes at most one recv, and only after Readable, so that a silent client costs one poll
// interval. Bytes are appended, which lets callers find a marker that arrived split over two
// receives.
Got ReceiveSome(Native s, std::string &into) {
    if (!Readable(s))
        return Got::Nothing;
    char block[4096];
    const int n = static_cast<int>(recv(s, block, sizeof block, 0));
    if (n > 0) {
        into.append(block, static_cast<size_t>(n));
        return Got::Bytes;
    }
    return n == 0 ? Got::Closed : Got::Failed;
}

// send may take only part of what it is given: if 4096 of 10000 bytes go, the next call starts at
// offset 4096. An empty string succeeds without a send.
bool SendAll(Native s, const std::string &bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        const int n = static_cast<int>(
            send(s, bytes.data() + sent, static_cast<int>(bytes.size() - sent), sendFlags));
        if (n <= 0)
            return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

} // namespace

HttpServer::HttpServer(std::string address, ServerScript script, uint16_t port)
    : address_(std::move(address)), script_(std::move(script)),
      listener_(static_cast<uintptr_t>(noSocket)) {
#ifdef _WIN32
    // The server's own hold on the socket layer, so that the library's start and release around
    // each call leave the server's sockets alone.
    WSADATA data;
    // WSAStartup returns its error itself. socketsStarted_ is set only after success, so that the
    // destructor's WSACleanup matches a start that happened.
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
    // Only ever loopback: the suites must not listen, or be reached, anywhere else.
    if ((ntohl(local.sin_addr.s_addr) >> 24) != 127) {
        error_ = "not a loopback address: " + address_;
        return;
    }
    Native s = socket(AF_INET, SOCK_STREAM, 0);
    if (s == noSocket) {
        error_ = "socket failed: " + std::to_string(LastError());
        return;
    }
    // Connections of an earlier test may linger in TIME_WAIT on the same address and port.
    int on = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char *>(&on), sizeof on);
    if (bind(s, reinterpret_cast<const sockaddr *>(&local), sizeof local) != 0) {
        error_ = "bind to " + address_ + ":" + std::to_string(port) +
                 " failed: " + std::to_string(LastError());
        // Closed after the text is built, since closing may replace the last error number.
        CloseNative(s);
        return;
    }
    if (listen(s, 16) != 0) {
        error_ = "listen failed: " + std::to_string(LastError());
        CloseNative(s);
        return;
    }
    // Both members are set before the thread starts, because run reads listener_ straight away.
    listener_ = static_cast<uintptr_t>(s);
    listening_ = true;
    thread_ = std::thread([this] { run(); });
}

// The order matters: run still selects on the listener until it is joined, so the socket is closed
// after that, and the socket layer is released last. A connection being served leaves its read
// loops at stop_, but a script pause under way runs out first.
HttpServer::~HttpServer() {
    stop_ = true;
    if (thread_.joinable())
        thread_.join();
    if (listening_)
        CloseNative(ToNative(listener_));
#ifdef _WIN32
    if (socketsStarted_)
        WSACleanup();
#endif
}

// count is a total since construction, not a number of new connections: with two served, waiting
// for 3 waits for one more, and waiting for 2 returns at once.
bool HttpServer::waitForConnections(size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return served_.size() >= count; });
}

std::vector<ServedConnection> HttpServer::connections() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return served_;
}

void HttpServer::run() {
    const Native listener = ToNative(listener_);
    while (!stop_) {
        if (!Readable(listener))
            continue;
        // Called once Readable has reported a pending connection. A failed accept is passed over
        // and the loop goes on. serve runs on this same thread, so later clients wait in the
        // listen queue and served_ keeps the order of acceptance.
        const Native connection = accept(listener, nullptr, nullptr);
        if (connection != noSocket)
            serve(static_cast<uintptr_t>(connection));
    }
}

void HttpServer::serve(uintptr_t handle) {
    const Native s = ToNative(handle);
    const Clock::time_point deadline = Clock::now() + connectionLimit;
    ServedConnection served;
    bool ended = false; // the client closed or reset

    // Reads until the client's side ends, the condition holds, or time runs out.
    auto readWhile = [&](auto keepReading) {
        while (!ended && !stop_ && Clock::now() < deadline && keepReading()) {
            switch (ReceiveSome(s, served.received)) {
            case Got::Closed:
                served.closedByClient = true;
                ended = true;
                break;
            // closedByClient stays false here, which is how a test tells a reset from an orderly
            // close.
            case Got::Failed:
                ended = true;
                break;
            case Got::Bytes:
            case Got::Nothing:
                break;
            }
        }
    };

    int on = 1;
    // Without this, a small piece could be held back until the client acknowledged the one before
    // it.
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char *>(&on), sizeof on);

    // The whole text is searched again after each receive. If the wait ends by the deadline, by
    // stop_ or by the client's end, the pieces are still tried.
    if (!script_.answerAfter.empty())
        readWhile([&] { return served.received.find(script_.answerAfter) == std::string::npos; });

    for (size_t i = 0; i < script_.pieces.size(); ++i) {
        if (i > 0 && script_.pause.count() > 0)
            std::this_thread::sleep_for(script_.pause);
        // A failed send drops the remaining pieces, but the connection is still ended and recorded
        // below.
        if (!SendAll(s, script_.pieces[i]))
            break;
    }

    if (!script_.pieces.empty() && script_.pause.count() > 0)
        std::this_thread::sleep_for(script_.pause);

    if (script_.end == ServerScript::End::Reset) {
        // A zero linger time makes the close abort the connection with a reset.
        linger abort;
        abort.l_onoff = 1;
        abort.l_linger = 0;
        setsockopt(s, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char *>(&abort), sizeof abort);
    } else {
        // The client sees the end of the answer while its own bytes can still be read. Closing
        // with unread bytes pending could send a reset and destroy an answer still on its way.
        ShutdownSending(s);
        readWhile([] { return true; });
    }
    CloseNative(s);

    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Recorded after the close, so that a test woken by waitForConnections finds the
        // connection over.
        served_.push_back(std::move(served));
    }
    changed_.notify_all();
}

namespace {

// "Range: bytes=A-B" or "bytes=A-" and "If-Range: V" of a head, by name in any case.
std::string HeaderValue(const std::string &head, const std::string &name) {
    // The search runs on a lowered copy, but the value is cut from head itself, so that an entity
    // tag keeps its case.
    std::string lower = head;
    for (char &c : lower)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    // The leading line break ties the name to the start of a line; otherwise "Range" would also
    // match within "If-Range".
    std::string key = "\r\n" + name + ":";
    for (char &c : key)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    const size_t at = lower.find(key);
    if (at == std::string::npos)
        return "";
    size_t from = at + key.size();
    while (from < head.size() && head[from] == ' ')
        ++from;
    const size_t end = head.find("\r\n", from);
    return head.substr(from, end == std::string::npos ? std::string::npos : end - from);
}

// "bytes=100-199" has its dash at 9, giving first 100 and last 199. "bytes=100-" ends at the dash,
// so open is set and last stays 0. "bytes=-500" has the dash at 6 and leaves ranged false, as does
// a missing header.
void ReadRange(RangeRequest &request) {
    request.ifRange = HeaderValue(request.text, "If-Range");
    const std::string range = HeaderValue(request.text, "Range");
    if (range.compare(0, 6, "bytes=") != 0)
        return;
    const size_t dash = range.find('-', 6);
    if (dash == std::string::npos || dash == 6)
        return;
    request.ranged = true;
    request.first = std::stoull(range.substr(6, dash - 6));
    request.open = dash + 1 == range.size();
    if (!request.open)
        request.last = std::stoull(range.substr(dash + 1));
}

} // namespace

// Follows the same steps as HttpServer's constructor, with one error text for bind and listen.
// started_, from which request times count, is set before any of them.
RangeServer::RangeServer(std::string address, Responder responder, uint16_t port)
    : address_(std::move(address)), responder_(std::move(responder)),
      listener_(static_cast<uintptr_t>(noSocket)) {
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
        error_ = "socket failed: " + std::to_string(LastError());
        return;
    }
    int on = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char *>(&on), sizeof on);
    if (bind(s, reinterpret_cast<const sockaddr *>(&local), sizeof local) != 0 ||
        listen(s, 32) != 0) {
        error_ = "bind or listen on " + address_ + " failed: " + std::to_string(LastError());
        CloseNative(s);
        return;
    }
    listener_ = static_cast<uintptr_t>(s);
    listening_ = true;
    thread_ = std::thread([this] { run(); });
}

// The accept thread is joined first because it appends to serving_; once it has ended, the vector
// can be walked without a lock.
RangeServer::~RangeServer() {
    stop_ = true;
    if (thread_.joinable())
        thread_.join();
    for (std::thread &serving : serving_)
        serving.join();
    if (listening_)
        CloseNative(ToNative(listener_));
#ifdef _WIN32
    if (socketsStarted_)
        WSACleanup();
#endif
}

std::vector<RangeRequest> RangeServer::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

void RangeServer::run() {
    const Native listener = ToNative(listener_);
    size_t index = 0;
    while (!stop_) {
        if (!Readable(listener))
            continue;
        const Native connection = accept(listener, nullptr, nullptr);
        if (connection != noSocket) {
            // Numbered on the accept thread, so index follows the order of acceptance, while
            // requests_ follows the order in which heads were completed.
            const size_t number = index++;
            serving_.emplace_back(
                [this, connection, number] { serve(static_cast<uintptr_t>(connection), number); });
        }
    }
}

void RangeServer::serve(uintptr_t handle, size_t index) {
    const Native s = ToNative(handle);
    ++open_;
    const Clock::time_point deadline = Clock::now() + connectionLimit;
    RangeRequest request;
    request.index = index;
    bool ended = false;
    while (!ended && !stop_ && Clock::now() < deadline &&
           request.text.find("\r\n\r\n") == std::string::npos) {
        const Got got = ReceiveSome(s, request.text);
        ended = got == Got::Closed || got == Got::Failed;
    }
    // Without a complete head there is no record and no answer, though the number is used up, so
    // the indexes in requests() can have gaps.
    if (request.text.find("\r\n\r\n") == std::string::npos) {
        CloseNative(s);
        --open_;
        return;
    }
    ReadRange(request);
    request.held = open_;
    request.seconds = std::chrono::duration<double>(Clock::now() - started_).count();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(request);
    }
    // Called after the request is recorded and with mutex_ released, so a slow responder holds up
    // neither requests() nor other connections. It may run on several threads at once, and state
    // it shares needs its own guard.
    const RangeAnswer answer = responder_(request);
    // With 1000 bytes, cutAfter 600 and stallAfter 400, count is first 600, then 400, and the
    // connection stalls rather than resets. With both at 600 it isn't a stall, and the reset
    // happens.
    size_t count = answer.cutAfter < answer.bytes.size() ? answer.cutAfter : answer.bytes.size();
    const bool stalls = answer.stallAfter < count;
    if (stalls)
        count = answer.stallAfter;
    // In blocks, so that a client that stops reading (it has its range) ends the sending when it
    // closes; a paced answer in blocks of a twentieth of a second's bytes.
    const size_t block =
        answer.bytesPerSecond == 0
            ? 65536
            : std::max<size_t>(1024, std::min<uint64_t>(65536, answer.bytesPerSecond / 20));
    const Clock::time_point sendStart = Clock::now();
    for (size_t at = 0; at < count && !stop_;) {
        const size_t n = count - at < block ? count - at : block;
        if (!SendAll(s, answer.bytes.substr(at, n)))
            break;
        at += n;
        // At 100000 bytes a second a block is 5000 bytes, and the blocks end 50 ms, 100 ms and so
        // on after sendStart. Waiting for such fixed moments keeps the time spent in sending from
        // adding to the pace.
        if (answer.bytesPerSecond != 0)
            std::this_thread::sleep_until(
                sendStart + std::chrono::microseconds(static_cast<uint64_t>(at) * 1000000 /
                                                      answer.bytesPerSecond));
    }
    if (answer.cutAfter < answer.bytes.size() && !stalls) {
        // Gives the client time to read what was sent, as a reset can discard bytes it has not yet
        // received.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        linger abort;
        abort.l_onoff = 1;
        abort.l_linger = 0;
        setsockopt(s, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char *>(&abort), sizeof abort);
    } else {
        // A stalled connection keeps its sending side open, so that the client sees neither more
        // bytes nor an end.
        if (!stalls)
            ShutdownSending(s);
        std::string rest;
        while (!stop_ && Clock::now() < deadline) {
            const Got got = ReceiveSome(s, rest);
            if (got == Got::Closed || got == Got::Failed)
                break;
        }
    }
    CloseNative(s);
    --open_;
}

// For a 10-byte body, first 2 and last 5 give "bytes 2-5/10" and a length of 4; an open range from
// 2 gives last 9 and length 8. The range must lie within the body, since last is used as given.
// ifRange is not looked at: that choice is the responder's.
std::string TruthfulAnswer(const std::string &body, const RangeRequest &request,
                           const std::string &etag) {
    // The tag goes in verbatim, so its quotes must be part of etag.
    const std::string tag = etag.empty() ? "" : "ETag: " + etag + "\r\n";
    if (!request.ranged)
        return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + tag +
               "\r\n" + body;
    const uint64_t last = request.open ? body.size() - 1 : request.last;
    return "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(request.first) +
           "-" + std::to_string(last) + "/" + std::to_string(body.size()) +
           "\r\nContent-Length: " + std::to_string(last + 1 - request.first) + "\r\n" + tag +
           "\r\n" + body.substr(request.first, last + 1 - request.first);
}

} // namespace korval::test
