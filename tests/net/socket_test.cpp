// The platform's send and receive, which the download is built on, against the scripted server:
// its answer in pieces, its close and its reset, and the record of every byte it was sent.
#include "platform/platform.h"
#include "support/http_server.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#ifdef _WIN32
#include <winsock2.h>
#endif

namespace korval {
namespace {

using test::HttpServer;
using test::ServerScript;

class SocketTest : public testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(platform::StartSockets(nullptr), 1); }
    void TearDown() override {
        if (socket_ != platform::InvalidSocket) {
            EXPECT_EQ(platform::CloseSocket(socket_, nullptr), 1);
        }
        EXPECT_EQ(platform::ReleaseSockets(nullptr), 1);
    }

    void Connect(const char *address) {
        uint32_t error = 0;
        socket_ = platform::OpenStreamSocket(&error);
        ASSERT_NE(socket_, platform::InvalidSocket) << error;
        int state =
            platform::StartConnect(socket_, platform::ParseDottedAddress(address), 80, &error);
        int which = 0;
        while (state == platform::ConnectPending)
            state = platform::WaitForAnyConnect(&socket_, 1, 100, &which, &error);
        ASSERT_EQ(state, 1) << error;
    }

    void Send(const std::string &bytes) {
        EXPECT_EQ(platform::SendOnSocket(socket_, bytes.data(), static_cast<int32_t>(bytes.size()),
                                         nullptr),
                  static_cast<int32_t>(bytes.size()));
    }

    // Receives until the close (true) or a failure, whose error lands in *error (false).
    bool ReceiveAll(std::vector<std::string> &blocks, uint32_t *error) {
        for (;;) {
            char block[1460];
            const int32_t n = platform::ReceiveOnSocket(socket_, block, sizeof block, error);
            if (n == 0)
                return true;
            if (n < 0)
                return false;
            blocks.emplace_back(block, static_cast<size_t>(n));
        }
    }

    platform::Socket socket_ = platform::InvalidSocket;
};

TEST_F(SocketTest, AnswerArrivesPieceByPieceAndEveryByteSentIsRecorded) {
    ServerScript script;
    script.answerAfter = "\n\n";
    script.pieces = {"HTTP/1.0 200 OK\r\n", "Content-Length: 4\r\n\r\n", "body"};
    script.pause = std::chrono::milliseconds(100);
    HttpServer server("127.0.0.7", script);
    ASSERT_TRUE(server.listening()) << server.error();

    Connect("127.0.0.7");
    // The terminating NUL goes out too, as the address variant of the download sends it.
    const std::string request("GET /a.exe HTTP/1.0\n\n", 22);
    Send(request);
    std::vector<std::string> blocks;
    uint32_t error = 0;
    EXPECT_TRUE(ReceiveAll(blocks, &error)) << error;
    EXPECT_EQ(blocks, script.pieces);

    // The server's side is shut, not its ears: what comes after its answer is recorded as well.
    Send("late");
    EXPECT_EQ(platform::CloseSocket(socket_, nullptr), 1);
    socket_ = platform::InvalidSocket;
    ASSERT_TRUE(server.waitForConnections(1));
    const std::vector<test::ServedConnection> served = server.connections();
    ASSERT_EQ(served.size(), 1u);
    EXPECT_EQ(served[0].received, request + "late");
    EXPECT_TRUE(served[0].closedByClient);
}

TEST_F(SocketTest, ResetFailsTheReceiveAfterWhatCameBefore) {
    ServerScript script;
    script.answerAfter = "\n\n";
    script.pieces = {"HTTP/1.0 200 OK\r\n"};
    script.pause = std::chrono::milliseconds(100);
    script.end = ServerScript::End::Reset;
    HttpServer server("127.0.0.7", script);
    ASSERT_TRUE(server.listening()) << server.error();

    Connect("127.0.0.7");
    Send("GET / HTTP/1.0\n\n");
    std::vector<std::string> blocks;
    uint32_t error = 0;
    EXPECT_FALSE(ReceiveAll(blocks, &error));
    EXPECT_EQ(error, test::ConnectionReset);
    EXPECT_EQ(blocks, script.pieces);
    RecordProperty("connection_reset", std::to_string(error));
    ASSERT_TRUE(server.waitForConnections(1));
    EXPECT_EQ(server.connections()[0].received, "GET / HTTP/1.0\n\n");
}

TEST(HttpServerTest, ListensOnLoopbackOnly) {
    HttpServer server("10.0.0.1");
    EXPECT_FALSE(server.listening());
    EXPECT_NE(server.error().find("not a loopback address"), std::string::npos);
}

} // namespace
} // namespace korval
