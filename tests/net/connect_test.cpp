// Connections to every address of a server: the order the addresses are tried in, the next
// address tried 250 ms after one that does not answer or at once after one that fails, one
// connect limit over them all, the report of the address that failed last, and IPv6.
#include "frame/report.h"
#include "net/deadline.h"
#include "net/download_host.h"
#include "net/net.h"
#include "platform/platform.h"
#include "support/http_server.h"
#include "support/listeners.h"

#include "korval.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

namespace korval {
namespace {

using test::Listener;

platform::NetAddress Address(const char *text) {
    platform::NetAddress address;
    if (platform::ParseIpv6Address(text, &address) == 1)
        return address;
    const uint32_t v4 = platform::ParseDottedAddress(text);
    std::memcpy(address.bytes, &v4, 4);
    return address;
}

std::string Text(const platform::NetAddress &address) {
    char text[platform::AddressTextSize];
    platform::FormatAddress(address, text);
    return text;
}

ServerAddresses Addresses(std::vector<const char *> texts) {
    ServerAddresses addresses;
    for (const char *text : texts)
        addresses.list[addresses.count++] = Address(text);
    return addresses;
}

std::string Report(uint32_t code, const std::string &text) {
    return text + "\r\nError number: " + std::to_string(code) + "\r\n";
}

TEST(ConnectOrderTest, FamiliesTakeTurnsFromTheFirstAddressesFamily) {
    struct Row {
        std::vector<const char *> found;
        std::vector<std::string> tried;
    };
    const std::vector<Row> rows = {
        {{"::1", "::2", "127.0.0.1", "127.0.0.2"}, {"::1", "127.0.0.1", "::2", "127.0.0.2"}},
        {{"127.0.0.1", "127.0.0.2", "127.0.0.3", "::1"},
         {"127.0.0.1", "::1", "127.0.0.2", "127.0.0.3"}},
        {{"127.0.0.1", "::1", "::2", "::3"}, {"127.0.0.1", "::1", "::2", "::3"}},
        {{"::1", "::2"}, {"::1", "::2"}},
        {{"127.0.0.9"}, {"127.0.0.9"}},
        {{}, {}},
    };
    for (const Row &row : rows) {
        std::vector<platform::NetAddress> found;
        for (const char *text : row.found)
            found.push_back(Address(text));
        ServerAddresses ordered;
        OrderForConnecting(found.data(), static_cast<int>(found.size()), &ordered);
        std::vector<std::string> tried;
        for (int i = 0; i < ordered.count; ++i)
            tried.push_back(Text(ordered.list[i]));
        EXPECT_EQ(tried, row.tried);
    }
}

TEST(ConnectOrderTest, AnIpv6LiteralLooksUpAsItself) {
    ServerAddresses addresses;
    ASSERT_EQ(AddressesFromHostName(DefaultSession(), "::1", &addresses), Lookup::Found);
    ASSERT_EQ(addresses.count, 1);
    EXPECT_EQ(addresses.list[0].family, 6);
    EXPECT_EQ(Text(addresses.list[0]), "::1");
    EXPECT_TRUE(IsAddressLiteral("::1"));
    EXPECT_TRUE(IsAddressLiteral("127.0.0.1"));
    EXPECT_FALSE(IsAddressLiteral("korval.test"));
    EXPECT_FALSE(IsAddressLiteral("[::1]"));
}

class ConnectTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ClearErrorText(DefaultSession());
        ASSERT_EQ(platform::StartSockets(nullptr), 1);
    }
    void TearDown() override {
        (void)platform::ReleaseSockets(nullptr);
        ASSERT_EQ(SetNetworkTimeouts(0, 0), 1);
    }

    // Connects to addresses with the connect limit given; the socket (closed here) and the
    // time it took.
    bool Connect(const ServerAddresses &addresses, uint32_t connectLimit, long long *took) {
        Deadline deadline;
        deadline.Start(DefaultSession(), connectLimit, 0, Cancellation::Honoured);
        const auto start = std::chrono::steady_clock::now();
        EdgeReports reports(DefaultSession(), ReportToErrorLog);
        const platform::Socket socket =
            ConnectToServer(reports, addresses, deadline, 80, nullptr);
        reports.Flush();
        *took = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now() - start)
                    .count();
        if (socket == platform::InvalidSocket)
            return false;
        (void)platform::CloseSocket(socket, nullptr);
        return true;
    }
};

TEST_F(ConnectTest, AnAddressThatDoesNotAnswerHandsOverAfter250Milliseconds) {
    Listener silent("127.0.7.1", true), answering("127.0.7.2", false);
    ASSERT_TRUE(silent.ok());
    ASSERT_TRUE(answering.ok());
    long long took = 0;
    EXPECT_TRUE(Connect(Addresses({"127.0.7.1", "127.0.7.2"}), 5000, &took));
    EXPECT_EQ(std::string(DefaultSession().errorText), "");
    EXPECT_GE(took, 240);
    EXPECT_LT(took, 250 + 400);
}

TEST_F(ConnectTest, AnAddressThatFailsHandsOverAtOnce) {
    // Nobody listens on 127.0.7.3: refused at once, so the next is tried without waiting.
    Listener answering("::1", false);
    ASSERT_TRUE(answering.ok());
    long long took = 0;
    EXPECT_TRUE(Connect(Addresses({"127.0.7.3", "::1"}), 5000, &took));
    EXPECT_EQ(std::string(DefaultSession().errorText), "");
    EXPECT_LT(took, 200);
}

TEST_F(ConnectTest, WhenAllFailTheReportNamesTheLastAddress) {
    long long took = 0;
    EXPECT_FALSE(Connect(Addresses({"127.0.7.3", "::1"}), 5000, &took));
    EXPECT_EQ(std::string(DefaultSession().errorText),
              Report(test::ConnectionRefused, "ERROR: connect unsuccessful (last tried ::1)"));
    // One address: the report it has always been.
    ClearErrorText(DefaultSession());
    EXPECT_FALSE(Connect(Addresses({"127.0.7.3"}), 5000, &took));
    EXPECT_EQ(std::string(DefaultSession().errorText),
              Report(test::ConnectionRefused, "ERROR: connect unsuccessful"));
}

TEST_F(ConnectTest, OneConnectLimitBoundsEveryAttempt) {
    Listener first("127.0.7.4", true), second("127.0.7.5", true), third("127.0.7.6", true);
    ASSERT_TRUE(first.ok() && second.ok() && third.ok());
    long long took = 0;
    EXPECT_FALSE(Connect(Addresses({"127.0.7.4", "127.0.7.5", "127.0.7.6"}), 600, &took));
    EXPECT_EQ(
        std::string(DefaultSession().errorText),
        Report(platform::TimedOutError, "ERROR: connect unsuccessful (last tried 127.0.7.6)"));
    EXPECT_GE(took, 600);
    EXPECT_LT(took, 600 + 600);
}

TEST_F(ConnectTest, TheNameExportsReachAnIpv6OnlyServer) {
    Listener v6("::1", false);
    ASSERT_TRUE(v6.ok());
    EXPECT_EQ(VerifyNetworkAndGetHost(ReportToErrorLog, "::1"), 1);
    EXPECT_EQ(std::string(DefaultSession().errorText), "");
}

TEST_F(ConnectTest, OneFamilyOnlyAndTheAddressThatAnswered) {
    Listener v6("::1", false);
    ASSERT_TRUE(v6.ok());
    char address[64] = "untouched";
    struct Row {
        int32_t family;
        int32_t result;
        const char *connected;
    };
    // "::1" has an IPv6 address only: with IPv4 alone there is nothing to connect to.
    for (const Row row : {Row{0, 1, "::1"}, Row{6, 1, "::1"}, Row{4, 0, ""}}) {
        ASSERT_EQ(SetAddressFamilies(row.family), 1);
        ClearErrorText(DefaultSession());
        EXPECT_EQ(VerifyNetworkAndGetHost(ReportToErrorLog, "::1"), row.result) << row.family;
        ASSERT_EQ(GetConnectedAddress(address, sizeof address), 1);
        EXPECT_STREQ(address, row.connected) << row.family;
    }
    for (const int32_t refused : {-1, 1, 5, 46})
        EXPECT_EQ(SetAddressFamilies(refused), 0) << refused;
    ASSERT_EQ(SetAddressFamilies(0), 1);
    Listener v4("127.0.7.8", false);
    ASSERT_TRUE(v4.ok());
    EXPECT_EQ(VerifyNetworkAndGetHostIP(ReportToErrorLog, "127.0.7.8"), 1);
    EXPECT_EQ(GetConnectedAddress(address, 10), 1);
    EXPECT_STREQ(address, "127.0.7.8");
    EXPECT_EQ(GetConnectedAddress(address, 9), 0); // no room for the NUL
    EXPECT_EQ(GetConnectedAddress(nullptr, 10), 0);
}

// A name without an address of the family asked for says so, and which family it has; a name
// without any address is the lookup failure it always was. A proxy's name goes by the same rule.
TEST(LookupReportTest, TheFamilyAskedForAndTheFamilyFound) {
    const std::string noIpv4 = "(IPv4 asked for; it has IPv6 only)";
    const std::string noIpv6 = "(IPv6 asked for; it has IPv4 only)";
    const std::string lookup = "Unable to lookup Hostname - Please verify Internet Connection.\r\n";
    const struct {
        int32_t family;
        const char *host;
        const char *plan; // a download's plan; null: the check
        std::string log;
    } kCases[] = {
        {4, "::1", nullptr,
         Report(521, "Error! No address of the family asked for: ::1 " + noIpv4)},
        {6, "127.0.0.1", nullptr,
         Report(521, "Error! No address of the family asked for: 127.0.0.1 " + noIpv6)},
        {4, "::1", "families=4",
         Report(521, "Error! No address of the family asked for: ::1 " + noIpv4)},
        {6, "127.0.0.1", "families=6",
         Report(521, "Error! No address of the family asked for: 127.0.0.1 " + noIpv6)},
        {4, "no-such-host.invalid", nullptr, Report(510, "Verify: " + lookup)},
        {6, "no-such-host.invalid", "families=6", Report(511, "Download: " + lookup)},
        {0, "no-such-host.invalid", "families=0", Report(511, "Download: " + lookup)},
        {6, "origin.test", "families=6,proxy=http://127.0.0.1:3128",
         Report(521, "Error! No address of the family asked for: 127.0.0.1 " + noIpv6 +
                         " (the proxy 127.0.0.1:3128)")},
        {4, "origin.test", "families=4,proxy=http://[::1]:3128,secure",
         Report(521, "Error! No address of the family asked for: ::1 " + noIpv4 +
                         " (the proxy [::1]:3128)")},
        {0, "origin.test", "proxy=http://no-such-host.invalid:3128",
         Report(511, "Download: " + lookup + "(the proxy no-such-host.invalid:3128)")},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(std::string(c.host) + " " + std::to_string(c.family) + " " +
                     (c.plan != nullptr ? c.plan : "check"));
        if (c.plan == nullptr) {
            ASSERT_EQ(SetAddressFamilies(c.family), 1);
            EXPECT_EQ(VerifyNetworkAndGetHost(ReportToErrorLog, c.host), 0);
            EXPECT_EQ(std::string(DefaultSession().errorText), c.log);
            ASSERT_EQ(SetAddressFamilies(0), 1);
            continue;
        }
        test::Download d;
        const test::Outcome o =
            d.run(test::Variant::HostName, c.host, "GET /file.bin HTTP/1.0\r\nHost: origin.test", 0,
                  false, c.plan);
        EXPECT_EQ(o.result, 0);
        EXPECT_EQ(o.log, c.log);
        d.ExpectOlderFilesKept();
    }
}

// A limit runs out by the host's clock too: a call that the host times from before it starts
// never ends before its limit, whatever the step of the library's own clock (the tick count it
// once used moves in steps of up to 16 ms, on a loaded machine under Wine as well).
TEST(DeadlineTest, ALimitNeverEndsBeforeItsTimeByTheHostsClock) {
    for (const uint32_t limit : {1u, 5u, 16u, 33u}) {
        for (int round = 0; round < 12; ++round) {
            const auto start = std::chrono::steady_clock::now();
            Deadline deadline;
            deadline.Start(DefaultSession(), limit, 0, Cancellation::Ignored);
            while (deadline.Check() == WaitVerdict::Continue)
                platform::SleepMilliseconds(1);
            const long long took = std::chrono::duration_cast<std::chrono::microseconds>(
                                       std::chrono::steady_clock::now() - start)
                                       .count();
            EXPECT_GE(took, limit * 1000LL) << "limit " << limit << " ms, round " << round;
        }
    }
}

} // namespace
} // namespace korval
