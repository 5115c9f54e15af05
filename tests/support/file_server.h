// A concurrent HTTP/1.0 file server for the suites that run many downloads at once: every
// connection is served on a thread of its own, and the answer follows from the request's path,
// so that each download can ask for a different body and tell it from every other:
//   /b/SEED/SIZE/NAME    200, a body of SIZE bytes made from SEED (FileServer::Body)
//   /404/NAME            404 Not Found
//   /cut/SEED/SIZE/NAME  200 naming SIZE bytes, then half of them and a close
//   /stall/NAME          the head of a 200, then nothing until the client goes (or 20 s)
//   /slow/SEED/SIZE/NAME 200, the body in pieces of 4 KiB every 20 ms
// It listens on one loopback address and port, and records how many connections it served.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace korval::test {

class FileServer {
  public:
    explicit FileServer(std::string address, uint16_t port = 80);
    ~FileServer();
    FileServer(const FileServer &) = delete;
    FileServer &operator=(const FileServer &) = delete;

    bool listening() const { return listening_; }
    const std::string &error() const { return error_; }
    size_t served() const { return served_.load(); }

    // The body /b/SEED/SIZE/... answers with.
    static std::string Body(uint32_t seed, size_t size);

  private:
    void run();
    void serve(uintptr_t connection);

    std::string address_;
    uintptr_t listener_ = ~uintptr_t{0};
    bool socketsStarted_ = false;
    bool listening_ = false;
    std::string error_;
    std::atomic<bool> stop_{false};
    std::atomic<size_t> served_{0};
    std::thread thread_;
    // Each connection's thread and whether it has ended, so that ended ones are joined early.
    std::list<std::pair<std::thread, std::shared_ptr<std::atomic<bool>>>> workers_;
};

} // namespace korval::test
