// TLS where no real TLS server is needed: which trust files are taken, handshakes that fail
// against servers that do not speak TLS, stall, or close, a cancel during the handshake, and no
// handle left behind. The certificate table against nginx is tests/net/tls.sh.
#include "frame/report.h"
#include "net/net.h"
#include "support/http_server.h"
#include "support/temp_dir.h"

#include "support/handles.h" // after the socket headers, which must come before windows.h

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

namespace korval {
namespace {

using test::HttpServer;
using test::ServerScript;

// A self-signed certificate, good as a root to trust.
const char Certificate[] = "-----BEGIN CERTIFICATE-----\n"
                           "MIIBjzCCATWgAwIBAgIUOTVJKWidgRW13mCrhYrWr9TFA2AwCgYIKoZIzj0EAwIw\n"
                           "HDEaMBgGA1UEAwwRa29ydmFsIHRydXN0IHRlc3QwIBcNMjYxMjIzMTY1NjQ2WhgP\n"
                           "MjEyNjExMjkxNjU2NDZaMBwxGjAYBgNVBAMMEWtvcnZhbCB0cnVzdCB0ZXN0MFkw\n"
                           "EwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEa++tJA/Uc/MfA/5LI/6OviH5ONxmjty9\n"
                           "8pZRlKLbF4AzLWpqiPWxjo8EBS2VUlfHSnq1Tw+XGEBHLn89sh36AKNTMFEwHQYD\n"
                           "VR0OBBYEFE52FILGJGyQAjgB5EQyFRf5/wwiMB8GA1UdIwQYMBaAFE52FILGJGyQ\n"
                           "AjgB5EQyFRf5/wwiMA8GA1UdEwEB/wQFMAMBAf8wCgYIKoZIzj0EAwIDSAAwRQIg\n"
                           "NYnmrPjZ7JjTX0byz1dS7P73Rwvn9JJm9CyVuEQrdKoCIQChe8hdFAm6D7EJ8/fF\n"
                           "vFaT2g2xCgtVg3hJWG8sQCv6FQ==\n"
                           "-----END CERTIFICATE-----\n";

// Every test here works on the default session, whose trust file, timeouts and cancel mark outlive
// a single test. SetUp therefore puts all three into a known state and TearDown does so again, so
// that what one test sets, such as a 300 ms timeout, does not reach the next.
class SecureTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(SetTrustedCertificates(nullptr), 1);
        ASSERT_EQ(SetNetworkTimeouts(0, 0), 1);
        ClearCancel(DefaultSession());
    }
    void TearDown() override {
        (void)SetTrustedCertificates(nullptr);
        (void)SetNetworkTimeouts(0, 0);
        ClearCancel(DefaultSession());
    }
};

TEST_F(SecureTest, TrustFilesThatCannotServeAreRefusedAndChangeNothing) {
    test::TempDir folder;
    const std::string good = folder.write("roots.pem", Certificate);
    // A file that must be taken: a comment line ending in CR LF, then two certificates with plain
    // text between them. It holds the same certificate twice, so duplicates are no ground for
    // refusal either.
    const std::string bundle = folder.write("bundle.pem", std::string("# roots\r\n") + Certificate +
                                                              "between\n" + Certificate);
    const std::string text = folder.write("text.pem", "no certificate in here\n");
    // Certificate is an array, so sizeof gives its length and not that of a pointer. Half of it
    // keeps the BEGIN line and loses the END line.
    const std::string cut =
        folder.write("cut.pem", std::string(Certificate).substr(0, sizeof Certificate / 2));
    const std::string empty = folder.write("empty.pem", "");
    const std::string missing = (folder.path() / "missing.pem").string();
    // The 300 letters alone exceed MAX_PATH, which is 260 on Windows, so the path is too long
    // wherever the temporary folder lies.
    const std::string tooLong = folder.withSeparator() + std::string(300, 'a') + ".pem";

    // A good file is set first, so that each refusal below has a setting it could wrongly clear or
    // replace.
    ASSERT_EQ(SetTrustedCertificates(good.c_str()), 1);
    ASSERT_STREQ(TrustedCertificateFile(DefaultSession()), good.c_str());
    for (const std::string &refused :
         {text, cut, empty, missing, tooLong, folder.withSeparator()}) {
        SCOPED_TRACE(refused);
        EXPECT_EQ(SetTrustedCertificates(refused.c_str()), 0);
        EXPECT_STREQ(TrustedCertificateFile(DefaultSession()), good.c_str());
    }
    EXPECT_EQ(SetTrustedCertificates(bundle.c_str()), 1);
    EXPECT_STREQ(TrustedCertificateFile(DefaultSession()), bundle.c_str());
    // The empty string and null both drop the trust file. The good file is set again between the
    // two, so that null also has something to drop.
    EXPECT_EQ(SetTrustedCertificates(""), 1);
    EXPECT_EQ(TrustedCertificateFile(DefaultSession()), nullptr);
    EXPECT_EQ(SetTrustedCertificates(good.c_str()), 1);
    EXPECT_EQ(SetTrustedCertificates(nullptr), 1);
    EXPECT_EQ(TrustedCertificateFile(DefaultSession()), nullptr);
}

TEST(SecureNameTest, OnlyFourDecimalNumbersMakeAnAddress) {
    struct Case {
        const char *text;
        bool address;
    };
    // The refused texts each break one rule: a number above 255, three or five numbers, a dot at
    // either end or two in a row, five digits in one number, letters, a trailing space, or nothing
    // at all.
    const Case cases[] = {
        {"127.0.0.1", true},    {"0.0.0.0", true},   {"255.255.255.255", true},
        {"256.1.1.1", false},   {"1.2.3", false},    {"1.2.3.4.5", false},
        {"1.2.3.", false},      {".1.2.3", false},   {"01234.1.1.1", false},
        {"korval.test", false}, {"1.2.3.4a", false}, {"", false},
        {"1..2.3", false},      {"a.b.c.d", false},  {"10.0.0.1 ", false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(IsDottedAddress(c.text), c.address) << c.text;
}

// A server on port 443 that answers the client's hello as the script says.
ServerScript Answering(std::string answer, ServerScript::End end = ServerScript::End::Close) {
    ServerScript script;
    // An empty answer adds no piece, so the script only ends the connection in the way given.
    if (!answer.empty())
        script.pieces = {answer};
    script.end = end;
    return script;
}

// A server that resets the connection once the client's hello (a TLS handshake record) came: a
// reset that came before the client saw its connect complete would be the connect's failure.
ServerScript ResetAfterTheHello() {
    ServerScript script = Answering("", ServerScript::End::Reset);
    // A TLS record starts with its type, 0x16 for a handshake, and then the major version, 0x03.
    // The reset waits for these two bytes.
    script.answerAfter = std::string("\x16\x03", 2);
    return script;
}

// A server that takes the connection and never says a word.
ServerScript Silent() {
    ServerScript script;
    // The client's hello does not contain this text, so the server goes on waiting. The connect
    // itself succeeds, which leaves the client waiting inside the handshake.
    script.answerAfter = "words that never come";
    return script;
}

TEST_F(SecureTest, HandshakesWithServersThatSpeakNoTlsFailWithTheirReason) {
    struct Case {
        const char *what;
        ServerScript script;
        const char *reason;
    };
    const Case cases[] = {
        {"plain HTTP answer", Answering("HTTP/1.0 400 Bad Request\r\n\r\n"), "handshake failed"},
        {"close", Answering(""), "the server closed the connection during the handshake"},
        {"reset", ResetAfterTheHello(),
         "the server closed the connection during the handshake"},
    };
    int i = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string address = "127.0.8." + std::to_string(++i);
        HttpServer server(address, c.script, DefaultSecureServerPort);
        ASSERT_TRUE(server.listening()) << server.error();
        EXPECT_EQ(VerifySecureServer(ReportToErrorLog, address.c_str()), 0);
        const std::string log = DefaultSession().errorText;
        // Searching backwards from position 0 can match only at the very start, so this is a test
        // for a prefix. It also shows that the previous case's text is gone from the log.
        EXPECT_EQ(log.rfind(std::string("Error! Secure connection failed: ") + c.reason, 0), 0u)
            << log;
        EXPECT_NE(log.find("\r\nError number: 514\r\n"), std::string::npos) << log;
        // Shows that the client did reach the server, so the failure was not one of connecting.
        EXPECT_TRUE(server.waitForConnections(1));
    }
}

TEST_F(SecureTest, AStalledHandshakeEndsAtTheReceiveOrTheConnectTimeout) {
    struct Case {
        int32_t connect, receive;
    };
    // The limits are in milliseconds, connect before receive. The first case must end at the
    // receive timeout of 300. The second has a receive timeout of 0 and must end at the connect
    // timeout of 300. The third must end at the connect timeout of 400, although 20000 is allowed
    // for receiving.
    for (const Case c : {Case{20000, 300}, Case{300, 0}, Case{400, 20000}}) {
        SCOPED_TRACE(std::to_string(c.connect) + "/" + std::to_string(c.receive));
        HttpServer server("127.0.8.10", Silent(), DefaultSecureServerPort);
        ASSERT_TRUE(server.listening()) << server.error();
        ASSERT_EQ(SetNetworkTimeouts(c.connect, c.receive), 1);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(VerifySecureServer(ReportToErrorLog, "127.0.8.10"), 0);
        const auto took = std::chrono::steady_clock::now() - start;
        // Three seconds is far below the 20 seconds of the longer limit, so waiting for the wrong
        // one fails here. The lower bound of 250 ms, a little under the shortest limit, catches a
        // handshake that gives up without waiting.
        EXPECT_LT(took, std::chrono::seconds(3));
        EXPECT_GE(took, std::chrono::milliseconds(250));
        const std::string log = DefaultSession().errorText;
        EXPECT_EQ(
            log.rfind("Error! Secure connection failed: no answer from the server in time", 0), 0u)
            << log;
        EXPECT_TRUE(server.waitForConnections(1));
    }
}

TEST_F(SecureTest, ACancelStopsAHandshakeThatWaits) {
    HttpServer server("127.0.8.11", Silent(), DefaultSecureServerPort);
    ASSERT_TRUE(server.listening()) << server.error();
    ClearErrorText(DefaultSession());
    ClearCancel(DefaultSession());
    Deadline deadline;
    Reports reports;
    // The connection is opened here rather than through VerifySecureServer, so that it is complete
    // before the canceller starts and the cancel can only meet the handshake.
    const platform::Socket socket = OpenServerConnection(
        DefaultSession(), reports, "127.0.8.11", AddressSource::AddressText, ErrVerifyLookup,
        Cancellation::Honoured, deadline, DefaultSecureServerPort);
    // Reported before the assertion, so that its message can show why no socket came.
    ReportFailures(DefaultSession(), ReportToErrorLog, reports);
    ASSERT_NE(socket, platform::InvalidSocket) << DefaultSession().errorText;
    // From here to the join no ASSERT may be used: it would return from the test with the thread
    // still joinable, and destroying such a thread ends the program.
    std::thread canceller([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        CancelTransfer();
    });
    const auto start = std::chrono::steady_clock::now();
    SocketLink link;
    link.Attach(socket, deadline);
    tls::TlsSession *session = StartSecureSession(DefaultSession(), reports, link, "127.0.8.11");
    const auto took = std::chrono::steady_clock::now() - start;
    canceller.join();
    EXPECT_EQ(session, nullptr);
    // Null is expected here. Should the handshake have succeeded after all, the session is ended
    // before the socket beneath it is closed.
    tls::EndTlsSession(session, 1);
    CloseServerSocket(reports, socket);
    ReleaseSocketLayer(reports);
    ReportFailures(DefaultSession(), ReportToErrorLog, reports);
    EXPECT_LT(took, std::chrono::seconds(3));
    // The whole text is compared, so the cancel must be the only failure reported; one added by
    // the closing steps above would show.
    EXPECT_STREQ(DefaultSession().errorText, "Download cancelled\r\nError number: 513\r\n");
    EXPECT_TRUE(server.waitForConnections(1));
}

TEST_F(SecureTest, FailedHandshakesLeaveNothingOpen) {
    test::TempDir folder;
    // With a trust file set, a handle left open by reading it would be counted too.
    ASSERT_EQ(SetTrustedCertificates(folder.write("roots.pem", Certificate).c_str()), 1);
    HttpServer plain("127.0.8.20", Answering("HTTP/1.0 400 Bad Request\r\n\r\n"),
                     DefaultSecureServerPort);
    HttpServer closing("127.0.8.21", Answering(""), DefaultSecureServerPort);
    ASSERT_TRUE(plain.listening() && closing.listening());
    // No server of this test listens on the third address, so a third of the calls fail before any
    // handshake.
    const char *targets[] = {"127.0.8.20", "127.0.8.21", "127.9.9.127"};
    // Some rounds first, so that whatever the platform makes once and keeps (the TLS package,
    // Wine's worker threads) is there before counting; a handle lost per call shows as 50.
    for (int i = 0; i < 30; ++i)
        EXPECT_EQ(VerifySecureServer(ReportToErrorLog, targets[i % 3]), 0);
    // The 30 rounds give each server 10 connections. Waiting for them keeps connections still
    // being taken in out of the count that follows.
    ASSERT_TRUE(plain.waitForConnections(10) && closing.waitForConnections(10));
    const size_t before = test::OpenHandles();
    for (int i = 0; i < 150; ++i)
        EXPECT_EQ(VerifySecureServer(ReportToErrorLog, targets[i % 3]), 0);
    // The servers count from their start: 10 connections from the first rounds and 50 from these
    // 150 calls make 60.
    ASSERT_TRUE(plain.waitForConnections(60) && closing.waitForConnections(60));
    EXPECT_LE(test::HandlesSettledAt(before), before + test::SystemHandleMargin);
}

} // namespace
} // namespace korval
