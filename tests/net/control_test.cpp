// The server's port, time-outs and cancellation: the checks and downloads reach a server on the
// port the host set, a silent server or a full listener never holds a call for longer than the
// host allowed, and a cancel stops a download while it connects or before its next receive.
#include "frame/report.h"
#include "net/download_host.h"
#include "net/net.h"
#include "support/http_server.h"
#include "support/listeners.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace korval {
namespace {

using test::Download;
using test::HttpServer;
using test::Notice;
using test::Ok;
using test::Outcome;
using test::Report;
using test::ServerScript;
using test::Variant;

const std::string request = "GET /dir/file.bin HTTP/1.0";
const std::string head = "HTTP/1.0 200 OK\r\nContent-Length: 1000\r\n\r\n0123456789";

// Sends the head at once, then says nothing for stall before it sends the rest and closes.
ServerScript Stalling(std::chrono::milliseconds stall) {
    ServerScript script;
    script.pieces = {head, std::string(990, 'x')};
    script.pause = stall;
    return script;
}

using test::FullListener;

class ControlTest : public ::testing::Test {
  protected:
    void TearDown() override {
        ASSERT_EQ(SetNetworkTimeouts(0, 0), 1);
        ASSERT_EQ(SetServerPort(0), 1);
    }
};

TEST_F(ControlTest, ConnectTimeOutEndsAnAttemptNobodyAnswers) {
    FullListener listener("127.0.5.1");
    ASSERT_TRUE(listener.ok());
    ASSERT_EQ(SetNetworkTimeouts(300, 0), 1);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(VerifyNetworkAndGetHostIP(ReportToErrorLog, "127.0.5.1"), 0);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(std::string(DefaultSession().errorText),
              Report(platform::TimedOutError, "ERROR: connect unsuccessful"));
    EXPECT_GE(took, std::chrono::milliseconds(250));
    EXPECT_LT(took, std::chrono::milliseconds(1500));

    // A download gives up the same way, before any spool file exists.
    Download d;
    const Outcome o = d.run(Variant::AddressText, "127.0.5.1", request, 1, true, "timeouts=300:0");
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(o.log, Report(platform::TimedOutError, "ERROR: connect unsuccessful"));
    EXPECT_LT(o.milliseconds, 1500);
    EXPECT_FALSE(d.exists("NETRECV.TXT"));
    d.ExpectOlderFilesKept();

    // A connect time-out leaves answering servers and refusals as they were.
    ASSERT_EQ(SetNetworkTimeouts(300, 0), 1);
    ServerScript script;
    HttpServer server("127.0.5.2", script);
    ASSERT_TRUE(server.listening()) << server.error();
    EXPECT_EQ(VerifyNetworkAndGetHostIP(ReportToErrorLog, "127.0.5.2"), 1)
        << DefaultSession().errorText;
    EXPECT_EQ(VerifyNetworkAndGetHostIP(ReportToErrorLog, "127.9.9.127"), 0);
    EXPECT_EQ(std::string(DefaultSession().errorText)
                  .rfind("ERROR: connect unsuccessful\r\nError number: ", 0),
              0u);
    EXPECT_EQ(std::string(DefaultSession().errorText).find(std::to_string(platform::TimedOutError)),
              std::string::npos);
}

TEST_F(ControlTest, ValuesAreCheckedAndZeroWaitsAgain) {
    EXPECT_EQ(SetNetworkTimeouts(-1, 0), 0);
    EXPECT_EQ(SetNetworkTimeouts(0, -1), 0);
    EXPECT_EQ(SetNetworkTimeouts(5, 5), 1);
    EXPECT_EQ(SetNetworkTimeouts(0, 0), 1);

    // 300 ms, then 0 again: the download waits out a 700 ms silence and succeeds.
    HttpServer server("127.0.5.3", Stalling(std::chrono::milliseconds(700)));
    ASSERT_TRUE(server.listening()) << server.error();
    Download d;
    const Outcome o =
        d.run(Variant::AddressText, "127.0.5.3", request, 0, true, "timeouts=0:300,then=0:0");
    EXPECT_EQ(o.result, 1) << o.log;
    EXPECT_EQ(d.file("steps.txt"), "set 1\nrefused 0 0\nset 1\n");
    EXPECT_GE(o.milliseconds, 600);
    EXPECT_EQ(d.file("file.bin"), "0123456789" + std::string(990, 'x'));
}

TEST_F(ControlTest, ReceiveTimeOutFailsLikeAnyFailedReceive) {
    HttpServer server("127.0.5.4", Stalling(std::chrono::milliseconds(2000)));
    ASSERT_TRUE(server.listening()) << server.error();
    Download d;
    const Outcome o = d.run(Variant::AddressText, "127.0.5.4", request, 1, true, "timeouts=0:300");
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(o.log, Report(0, "Socket Error"));
    EXPECT_GE(o.milliseconds, 250);
    EXPECT_LT(o.milliseconds, 1000);
    // The refused pair in the plan did not undo the 300 ms.
    EXPECT_EQ(d.file("steps.txt"), "set 1\nrefused 0 0\n");
    EXPECT_EQ(d.file("NETRECV.TXT"), head);
    d.ExpectOlderFilesKept();
}

TEST_F(ControlTest, CancelStopsBeforeTheNextReceive) {
    {
        // From another thread, while the server is silent and no time-out is set.
        HttpServer server("127.0.5.5", Stalling(std::chrono::milliseconds(2000)));
        ASSERT_TRUE(server.listening()) << server.error();
        Download d;
        const Outcome o =
            d.run(Variant::AddressText, "127.0.5.5", request, 1, true, "cancel=thread300");
        EXPECT_EQ(o.result, 0);
        EXPECT_EQ(o.log, Report(513, "Download cancelled"));
        EXPECT_GE(o.milliseconds, 250);
        EXPECT_LT(o.milliseconds, 1000);
        EXPECT_FALSE(d.exists("NETRECV.TXT"));
        d.ExpectOlderFilesKept();
    }
    {
        // From the progress callback, at the third code 16: no fourth receive is made.
        ServerScript script;
        script.pieces = {head, "aaaa", "bbbb", "cccc", "dddd"};
        script.pause = std::chrono::milliseconds(100);
        HttpServer server("127.0.5.6", script);
        ASSERT_TRUE(server.listening()) << server.error();
        Download d;
        const Outcome o =
            d.run(Variant::AddressText, "127.0.5.6", request, 1, true, "cancel=callback3");
        EXPECT_EQ(o.result, 0);
        EXPECT_EQ(o.log, Report(513, "Download cancelled"));
        ASSERT_EQ(o.notices.size(), 6u);
        const int32_t third = static_cast<int32_t>(head.size()) + 8;
        EXPECT_EQ(o.notices.back(), (Notice{ProgressReceived, third, 1000, false, ""}));
        EXPECT_FALSE(d.exists("NETRECV.TXT"));
        d.ExpectOlderFilesKept();
        ASSERT_TRUE(server.waitForConnections(1));
        EXPECT_TRUE(server.connections()[0].closedByClient);
    }
    {
        // A cancel while no download runs affects none.
        ServerScript script;
        script.pieces = {Ok("hello")};
        HttpServer server("127.0.5.7", script);
        ASSERT_TRUE(server.listening()) << server.error();
        Download d;
        const Outcome o =
            d.run(Variant::AddressText, "127.0.5.7", request, 1, true, "cancel=before");
        EXPECT_EQ(o.result, 1) << o.log;
        EXPECT_EQ(d.file("file.bin"), "hello");
    }
}

TEST_F(ControlTest, CancelEndsAConnectNobodyAnswers) {
    FullListener listener("127.0.5.8");
    ASSERT_TRUE(listener.ok());
    // No time-out (the platform would wait a minute or more), and one longer than the cancel:
    // either way the cancel from another thread ends the attempt within a slice.
    for (const char *plan : {"cancel=thread300", "timeouts=5000:0,cancel=thread300"}) {
        SCOPED_TRACE(plan);
        Download d;
        const Outcome o = d.run(Variant::AddressText, "127.0.5.8", request, 1, true, plan);
        EXPECT_EQ(o.result, 0);
        EXPECT_EQ(o.log, Report(513, "Download cancelled"));
        EXPECT_GE(o.milliseconds, 250);
        EXPECT_LT(o.milliseconds, 1500);
        // Started, never connected.
        ASSERT_EQ(o.notices.size(), 1u);
        EXPECT_EQ(o.notices[0].code, ProgressDownloadStart);
        EXPECT_FALSE(d.exists("NETRECV.TXT"));
        d.ExpectOlderFilesKept();
    }

    // The connectivity check is no download: a cancel left over does not end it, its time-out
    // does.
    CancelTransfer();
    ASSERT_EQ(SetNetworkTimeouts(300, 0), 1);
    EXPECT_EQ(VerifyNetworkAndGetHostIP(ReportToErrorLog, "127.0.5.8"), 0);
    EXPECT_EQ(std::string(DefaultSession().errorText),
              Report(platform::TimedOutError, "ERROR: connect unsuccessful"));
}

TEST_F(ControlTest, ServerPortValues) {
    const struct {
        int32_t port;
        int32_t result;
        uint16_t inUse;
    } kValues[] = {
        {8080, 1, 8080},      {-1, 0, 8080},        {65536, 0, 8080},
        {INT32_MIN, 0, 8080}, {INT32_MAX, 0, 8080}, {1, 1, 1},
        {65535, 1, 65535},    {0, 1, 80},           {80, 1, 80},
    };
    for (const auto &v : kValues) {
        SCOPED_TRACE(v.port);
        EXPECT_EQ(SetServerPort(v.port), v.result);
        EXPECT_EQ(ServerPort(DefaultSession()), v.inUse);
    }
}

// A server that listens on 8080 only is reached by the checks and the downloads once the host
// has set that port, and no longer once it has set 0 again.
TEST_F(ControlTest, ServerOnAnotherPort) {
    ServerScript script;
    script.answerAfter = "\r\n\r\n";
    script.pieces = {Ok("hello")};
    HttpServer server("127.0.5.9", script, 8080);
    ASSERT_TRUE(server.listening()) << server.error();
    EXPECT_EQ(VerifyNetworkAndGetHostIP(ReportToErrorLog, "127.0.5.9"), 0);
    EXPECT_EQ(std::string(DefaultSession().errorText),
              Report(test::ConnectionRefused, "ERROR: connect unsuccessful"));
    ASSERT_EQ(SetServerPort(8080), 1);
    EXPECT_EQ(VerifyNetworkAndGetHostIP(ReportToErrorLog, "127.0.5.9"), 1)
        << DefaultSession().errorText;
    EXPECT_EQ(VerifyNetworkAndGetHost(ReportToErrorLog, "127.0.5.9"), 1)
        << DefaultSession().errorText;
    ASSERT_EQ(SetServerPort(0), 1);
    EXPECT_EQ(VerifyNetworkAndGetHostIP(ReportToErrorLog, "127.0.5.9"), 0);
    ASSERT_TRUE(server.waitForConnections(2));

    for (Variant variant : {Variant::HostName, Variant::AddressText}) {
        Download d;
        const Outcome o = d.run(variant, "127.0.5.9", request, 1, true, "port=8080");
        EXPECT_EQ(o.result, 1) << o.log;
        EXPECT_EQ(d.file("steps.txt"), "port 1\n");
        EXPECT_EQ(d.file("file.bin"), "hello");
    }
    ASSERT_TRUE(server.waitForConnections(4));
    EXPECT_EQ(server.connections()[3].received, request + "\r\n\r\n" + std::string(1, '\0'));
    Download d;
    const Outcome o = d.run(Variant::AddressText, "127.0.5.9", request, 1, true, "port=0");
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(o.log, Report(test::ConnectionRefused, "ERROR: connect unsuccessful"));
    d.ExpectOlderFilesKept();
}

} // namespace
} // namespace korval
