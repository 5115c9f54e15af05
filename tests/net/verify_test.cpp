// The connectivity check against scripted servers on loopback addresses inside the private
// network namespace. An address with no server behind it (127.9.9.127) gives a refused connection.
#include "frame/report.h"
#include "frame/text.h"
#include "net/net.h"
#include "support/http_server.h"
#include "support/notice_recorder.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <arpa/inet.h>
#endif

namespace korval {
namespace {

using test::HttpServer;
using test::Notice;
using test::notices;

const Notice verifyStart{ProgressVerifyStart, 50, 100, false, ""};
const Notice verifyConnected{ProgressVerifyConnected, 100, 100, false, ""};

enum class Variant { HostName, AddressText };

int32_t Verify(Variant variant, int32_t mode, const char *target) {
    return variant == Variant::HostName ? VerifyNetworkAndGetHost(mode, target)
                                        : VerifyNetworkAndGetHostIP(mode, target);
}

const char *Name(Variant variant) {
    return variant == Variant::HostName ? "VerifyNetworkAndGetHost" : "VerifyNetworkAndGetHostIP";
}

class VerifyTest : public test::NoticeTest {
  protected:
    void SetUp() override {
        // A log left by an earlier call, which every check must clear first.
        LeaveStaleLog();
        NoticeTest::SetUp();
#ifdef _WIN32
        // Starts that other modules of the process hold are let go first, so that only the
        // library's own count: under Wine, secur32.dll keeps one once a TLS test has loaded it.
        while (WSACleanup() == 0) {
        }
#endif
    }

    static std::string Log() {
        return DefaultSession().errorText;
    }
    static void LeaveStaleLog() {
        ASSERT_TRUE(CopyText(DefaultSession().errorText, "stale report\r\n"));
    }

    // Windows counts starts and releases of the socket layer: once the library has released
    // every start it made, and no server holds one, one more release must fail.
    static void ExpectSocketLayerReleased() {
#ifdef _WIN32
        EXPECT_NE(WSACleanup(), 0) << "the call left the socket layer started";
        EXPECT_EQ(WSAGetLastError(), WSANOTINITIALISED);
#endif
    }
};

TEST_F(VerifyTest, EmptyOrNullNameIsRefusedBeforeAnythingStarts) {
    for (Variant variant : {Variant::HostName, Variant::AddressText}) {
        for (const char *name : {"", static_cast<const char *>(nullptr)}) {
            SCOPED_TRACE(Name(variant));
            SCOPED_TRACE(name == nullptr ? "null" : "empty");
            LeaveStaleLog();
            notices.clear();
            EXPECT_EQ(Verify(variant, ReportToErrorLog, name), 0);
            EXPECT_EQ(Log(), "Must supply a HostName!\r\nError number: 509\r\n");
            EXPECT_TRUE(notices.empty());
            ExpectSocketLayerReleased();
        }
    }
}

TEST_F(VerifyTest, NameThatDoesNotResolveGivesTheLookupReport) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(VerifyNetworkAndGetHost(ReportToErrorLog, "no-such-host.korval.invalid"), 0);
    const auto took = std::chrono::steady_clock::now() - start;
    // The message ends in its own line break, so an empty line stands before the number.
    EXPECT_EQ(Log(), "Verify: Unable to lookup Hostname - Please verify Internet Connection.\r\n"
                     "\r\nError number: 510\r\n");
    EXPECT_EQ(notices, std::vector<Notice>{verifyStart});
    ExpectSocketLayerReleased();
    // Inside the namespace the resolver has nobody to ask and must give up at once.
    EXPECT_LT(took, std::chrono::seconds(5));
}

TEST_F(VerifyTest, ServerThatAcceptsGetsAConnectionAndNotOneByte) {
    struct Case {
        Variant variant;
        const char *target;
        const char *serverAddress;
    };
    // 127.1.2.127 through the lookup shows that the address bytes keep their order: reversed, they
    // would name 127.2.1.127, where nobody listens (and which is still loopback).
    const Case cases[] = {
        {Variant::HostName, "localhost", "127.0.0.1"},
        {Variant::HostName, "127.1.2.127", "127.1.2.127"},
        {Variant::AddressText, "127.1.2.127", "127.1.2.127"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(Name(c.variant));
        SCOPED_TRACE(c.target);
        LeaveStaleLog();
        notices.clear();
        {
            // It would answer, had it been asked anything. (Answering unasked would race the
            // client's close: bytes that reach a closed socket come back as a reset.)
            test::ServerScript answer;
            answer.answerAfter = "\n";
            answer.pieces = {"HTTP/1.0 200 OK\r\n\r\nbody"};
            HttpServer server(c.serverAddress, answer);
            ASSERT_TRUE(server.listening()) << server.error();
            EXPECT_EQ(Verify(c.variant, ReportToErrorLog, c.target), 1);
            EXPECT_EQ(Log(), "");
            EXPECT_EQ(notices, (std::vector<Notice>{verifyStart, verifyConnected}));
            ASSERT_TRUE(server.waitForConnections(1));
            const std::vector<test::ServedConnection> served = server.connections();
            ASSERT_EQ(served.size(), 1u);
            EXPECT_EQ(served[0].received, "");
            EXPECT_TRUE(served[0].closedByClient) << "the check must close its connection";
        }
        ExpectSocketLayerReleased();
    }
}

TEST_F(VerifyTest, RefusedConnectionReportsThePlatformError) {
    for (Variant variant : {Variant::HostName, Variant::AddressText}) {
        SCOPED_TRACE(Name(variant));
        LeaveStaleLog();
        notices.clear();
        EXPECT_EQ(Verify(variant, ReportToErrorLog, "127.9.9.127"), 0);
        EXPECT_EQ(Log(), "ERROR: connect unsuccessful\r\nError number: " +
                             std::to_string(test::ConnectionRefused) + "\r\n");
        EXPECT_EQ(notices, std::vector<Notice>{verifyStart});
        ExpectSocketLayerReleased();
        RecordProperty("connection_refused", std::to_string(test::ConnectionRefused));

        // The mode reaches the socket steps: a quiet call reports nothing and still fails.
        LeaveStaleLog();
        EXPECT_EQ(Verify(variant, -1, "127.9.9.127"), 0);
        EXPECT_EQ(Log(), "");
        ExpectSocketLayerReleased();
    }
}

TEST_F(VerifyTest, AddressVariantFallsBackUnlessTheTextHasTwoDots) {
    if ((ntohl(platform::ParseDottedAddress(DefaultServerAddress)) >> 24) != 127)
        GTEST_SKIP() << "the built-in server " << DefaultServerAddress << " is not on loopback";
    struct Case {
        const char *text;
        bool toDefault;
    };
    // The parser alone would read "127.5" as 127.0.0.5 too: only the two-dot rule sends it to the
    // built-in server.
    const Case cases[] = {
        {"127.0.0.5", false},
        {"127.0.5", false},
        {"127.5", true},
        {"localhost", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        LeaveStaleLog();
        HttpServer builtIn(DefaultServerAddress);
        HttpServer other("127.0.0.5");
        ASSERT_TRUE(builtIn.listening()) << builtIn.error();
        ASSERT_TRUE(other.listening()) << other.error();
        EXPECT_EQ(VerifyNetworkAndGetHostIP(ReportToErrorLog, c.text), 1);
        EXPECT_EQ(Log(), "");
        const HttpServer &reached = c.toDefault ? builtIn : other;
        const HttpServer &passed = c.toDefault ? other : builtIn;
        ASSERT_TRUE(reached.waitForConnections(1)) << "no connection reached " << reached.address();
        // One connect, and it landed at reached: passed has nothing, not even a pending one.
        EXPECT_EQ(reached.connections().size(), 1u);
        EXPECT_TRUE(passed.connections().empty());
    }
}

TEST(AddressFromTextTest, TwoDotsOrTheBuiltInServer) {
    const uint32_t builtIn = platform::ParseDottedAddress(DefaultServerAddress);
    const std::string padded19 = std::string("127.0.0.1") + std::string(10, ' ');
    const std::string padded20 = padded19 + " ";
    struct Case {
        const char *text;
        uint32_t address;
    };
    const Case cases[] = {
        {"127.0.0.5", platform::ParseDottedAddress("127.0.0.5")},
        {"127.0.5", platform::ParseDottedAddress("127.0.0.5")},
        {"10.1.2.3", platform::ParseDottedAddress("10.1.2.3")},
        {"127.5", builtIn},
        {"localhost", builtIn},
        {".", builtIn},
        {"", builtIn},
        {nullptr, builtIn},
        // Two dots but no address: used unchecked, never replaced by the built-in server.
        {"abc.def.ghi", platform::NoAddress},
        {"..", platform::NoAddress},
        // The longest text the address buffer holds is still parsed whole ...
        {padded19.c_str(), platform::ParseDottedAddress(padded19.c_str())},
        // ... one more character and it is no address at all, neither cut nor replaced.
        {padded20.c_str(), platform::NoAddress},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text == nullptr ? "null" : c.text);
        EXPECT_EQ(AddressFromText(c.text), c.address);
    }
    // The boundary cases above only tell something where the parser takes the padded text.
    EXPECT_EQ(platform::ParseDottedAddress(padded19.c_str()),
              platform::ParseDottedAddress("127.0.0.1"));
    EXPECT_NE(builtIn, platform::NoAddress);
}

} // namespace
} // namespace korval
