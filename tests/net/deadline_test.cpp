// Time-outs and cancels in real time, against the servers of deadline_servers.py (which starts
// this suite): a listener whose accept queue is full, TLS servers that never answer or trickle
// their handshake, and plain and TLS servers that fall silent or trickle before the head or in
// the middle of the body. Every call ends no earlier than its limit and no later than the limit
// and 600 ms (where bytes trickle for a while first, the limit counts from the last of them:
// bytes start the wait again); a
// cancel from another thread ends it within 400 ms. The clock is read inside the process, so that
// under Wine the program's start is not counted. Each measure is printed for the record.
#include "korval.h"
#include "platform/platform.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

namespace korval {
namespace {

using Clock = std::chrono::steady_clock;

long long Since(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

std::string Environment(const char *name) {
    const char *value = std::getenv(name);
    return value != nullptr ? value : "";
}

int BasePort() {
    return std::atoi(Environment("KORVAL_TEST_BASE_PORT").c_str());
}

#ifdef _WIN32
#ifdef _WIN64
const char *const Build = "win64";
#else
const char *const Build = "win32";
#endif
#else
const char *const Build = "native";
#endif

enum class Stage { Connect, Handshake, Receive };

struct Row {
    const char *name;
    int offset; // the server's port, from the base port
    bool secure;
    Stage stage;
    bool trickled; // bytes come for a while, then silence: the limit counts from the last byte
};

// The servers, by port offset, as deadline_servers.py numbers them.
const Row TimeOutRows[] = {
    {"connect, accept queue full", 0, false, Stage::Connect, false},
    {"connect, accept queue full, TLS", 0, true, Stage::Connect, false},
    {"handshake, never answers", 10, true, Stage::Handshake, false},
    {"handshake, a byte every 50 ms", 11, true, Stage::Handshake, false},
    {"before the head, silent", 1, false, Stage::Receive, false},
    {"before the head, trickled", 2, false, Stage::Receive, true},
    {"mid-body, silent", 4, false, Stage::Receive, false},
    {"mid-body, trickled", 5, false, Stage::Receive, true},
    {"before the head, silent, TLS", 12, true, Stage::Receive, false},
    {"before the head, trickled, TLS", 13, true, Stage::Receive, true},
    {"mid-body, silent, TLS", 15, true, Stage::Receive, false},
    {"mid-body, trickled, TLS", 16, true, Stage::Receive, true},
};

// The same stages with servers that never stop waiting or trickling.
const Row CancelRows[] = {
    {"connect, accept queue full", 0, false, Stage::Connect, false},
    {"handshake, never answers", 10, true, Stage::Handshake, false},
    {"handshake, a byte every 50 ms", 11, true, Stage::Handshake, false},
    {"before the head, silent", 1, false, Stage::Receive, false},
    {"before the head, trickled", 3, false, Stage::Receive, false},
    {"mid-body, silent", 4, false, Stage::Receive, false},
    {"mid-body, trickled", 6, false, Stage::Receive, false},
    {"before the head, silent, TLS", 12, true, Stage::Receive, false},
    {"before the head, trickled, TLS", 14, true, Stage::Receive, false},
    {"mid-body, silent, TLS", 15, true, Stage::Receive, false},
    {"mid-body, trickled, TLS", 17, true, Stage::Receive, false},
};

const int32_t Limits[] = {200, 400, 1500};
// How much later than its limit a call may end: slices, scheduling and a loaded machine.
constexpr long long Slack = 600;

std::string Log() {
    char text[4000];
    return RetrieveErrorText(text, sizeof text);
}

class DeadlineTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_GT(BasePort(), 0) << "run this suite through tests/net/deadline_servers.py";
        ASSERT_EQ(SetTrustedCertificates(Environment("KORVAL_TEST_TRUST").c_str()), 1);
        ASSERT_EQ(SetHostDirectory(folder_.withSeparator().c_str()), 1);
        trickleMs_ = std::atoi(Environment("KORVAL_TEST_TRICKLE_MS").c_str());
    }
    void TearDown() override {
        EXPECT_EQ(SetNetworkTimeouts(0, 0), 1);
        EXPECT_EQ(SetServerPort(0), 1);
        EXPECT_EQ(SetTrustedCertificates(nullptr), 1);
        EXPECT_EQ(SetHostDirectory(nullptr), 1);
    }

    int32_t Get(const Row &row) const {
        EXPECT_EQ(SetServerPort(BasePort() + row.offset), 1);
        const char *request = "GET /file.bin HTTP/1.0\r\nHost: 127.0.0.1";
        return row.secure ? DownloadDataHTTPSGet(ReportToErrorLog, "127.0.0.1", request, 1)
                          : DownloadDataHTTPGetIP(ReportToErrorLog, "127.0.0.1", request, 1);
    }

    bool SpoolKept() const { return std::filesystem::exists(folder_.path() / "NETRECV.TXT"); }

    test::TempDir folder_;
    int trickleMs_ = 0;
};

// What the report of a call that ran out of time at a stage begins with.
std::string TimeOutReport(Stage stage) {
    switch (stage) {
    case Stage::Connect:
        return "ERROR: connect unsuccessful\r\nError number: " +
               std::to_string(platform::TimedOutError) + "\r\n";
    case Stage::Handshake:
        return "Error! Secure connection failed: no answer from the server in time";
    case Stage::Receive:
        break;
    }
    return "Socket Error\r\nError number: 0\r\n";
}

void ExpectEndsInTime(const char *what, long long took, long long limit) {
    std::printf("[ %-6s ] %-44s limit %5lld ms  ended after %5lld ms\n", Build, what, limit, took);
    EXPECT_GE(took, limit) << what;
    EXPECT_LE(took, limit + Slack) << what;
}

TEST_F(DeadlineTest, EveryWaitEndsByItsLimit) {
    for (const Row &row : TimeOutRows) {
        for (const int32_t limit : Limits) {
            SCOPED_TRACE(std::string(row.name) + ", limit " + std::to_string(limit));
            // The connect limit bounds the connect and the handshake; the receive limit each wait
            // for bytes, once the connection stands.
            const bool connecting = row.stage != Stage::Receive;
            ASSERT_EQ(SetNetworkTimeouts(connecting ? limit : 20000, connecting ? 0 : limit), 1);
            const long long expected = limit + (row.trickled ? trickleMs_ : 0);
            auto start = Clock::now();
            EXPECT_EQ(Get(row), 0);
            ExpectEndsInTime(row.name, Since(start), expected);
            const std::string log = Log();
            EXPECT_EQ(log.rfind(TimeOutReport(row.stage), 0), 0u) << log;
            // A time-out in the receive keeps the spool file for the host; before it, none.
            EXPECT_EQ(SpoolKept(), row.stage == Stage::Receive);

            // The checks wait by the same limits.
            if (row.stage == Stage::Receive)
                continue;
            ASSERT_EQ(SetServerPort(BasePort() + row.offset), 1);
            start = Clock::now();
            EXPECT_EQ(row.secure ? VerifySecureServer(ReportToErrorLog, "127.0.0.1")
                                 : VerifyNetworkAndGetHostIP(ReportToErrorLog, "127.0.0.1"),
                      0);
            const std::string what = std::string(row.name) + " (check)";
            ExpectEndsInTime(what.c_str(), Since(start), limit);
            const std::string checkLog = Log();
            EXPECT_EQ(checkLog.rfind(TimeOutReport(row.stage), 0), 0u) << checkLog;
        }
    }
}

TEST_F(DeadlineTest, ACancelFromAnotherThreadEndsEveryWait) {
    ASSERT_EQ(SetNetworkTimeouts(20000, 20000), 1);
    for (const Row &row : CancelRows) {
        SCOPED_TRACE(row.name);
        Clock::time_point cancelledAt;
        const auto start = Clock::now();
        std::thread canceller([&] {
            // Well inside the stage: the handshake and a trickle are under way by then.
            std::this_thread::sleep_for(std::chrono::milliseconds(700));
            cancelledAt = Clock::now();
            CancelTransfer();
        });
        EXPECT_EQ(Get(row), 0);
        const auto ended = Clock::now();
        canceller.join();
        const long long afterCancel =
            std::chrono::duration_cast<std::chrono::milliseconds>(ended - cancelledAt).count();
        std::printf("[ %-6s ] cancel: %-36s ended %3lld ms after the cancel (%lld ms in all)\n",
                    Build, row.name, afterCancel, Since(start));
        EXPECT_GE(ended, cancelledAt) << "the call ended before the cancel";
        EXPECT_LE(afterCancel, 400);
        EXPECT_EQ(Log(), "Download cancelled\r\nError number: 513\r\n");
        // A cancelled download leaves no file behind.
        EXPECT_FALSE(SpoolKept());
    }
}

// A TLS 1.2 server that closes right after its first flight: the client's next writes meet a
// closed peer. They fail the call; no signal ends the host.
TEST_F(DeadlineTest, APeerThatClosesMidHandshakeFailsTheCallNotTheHost) {
    ASSERT_EQ(SetNetworkTimeouts(5000, 5000), 1);
    const Row row{"closes after its hello", 18, true, Stage::Handshake, false};
    for (int round = 0; round < 10; ++round) {
        EXPECT_EQ(Get(row), 0);
        EXPECT_EQ(Log().rfind("Error! Secure connection failed: ", 0), 0u) << Log();
        EXPECT_EQ(VerifySecureServer(ReportToErrorLog, "127.0.0.1"), 0);
        EXPECT_EQ(Log().rfind("Error! Secure connection failed: ", 0), 0u) << Log();
    }
}

// Trusted certificates from anything but a regular file are refused at once: a FIFO without a
// writer, a folder, a device.
TEST_F(DeadlineTest, TrustFromAnythingButAFileIsRefusedAtOnce) {
#ifdef _WIN32
    const char *device = "NUL";
#else
    const char *device = "/dev/zero";
#endif
    const std::string candidates[] = {Environment("KORVAL_TEST_FIFO"), folder_.path().string(),
                                      device};
    for (const std::string &candidate : candidates) {
        SCOPED_TRACE(candidate);
        ASSERT_FALSE(candidate.empty());
        // On a thread of its own, so that a call that hangs fails the test instead of the run.
        auto call = std::async(std::launch::async,
                               [candidate] { return SetTrustedCertificates(candidate.c_str()); });
        if (call.wait_for(std::chrono::seconds(3)) != std::future_status::ready) {
            ADD_FAILURE() << "SetTrustedCertificates still waits after 3 s";
            std::fflush(nullptr);
            std::_Exit(1);
        }
        EXPECT_EQ(call.get(), 0);
    }
}

} // namespace
} // namespace korval
