// Proxies: the URLs SetProxy takes and refuses, the lists of hosts that go direct, the heads a
// connection through a proxy sends and the answers it reads; then downloads through the scripted
// server standing in for a proxy, byte for byte on the wire, and the reports of a proxy that asks
// for credentials, refuses a tunnel or cannot be reached, none of them holding a credential.
#include "frame/text.h"
#include "net/download_host.h"
#include "net/net.h"
#include "net/proxy.h"
#include "session/session.h"
#include "support/http_server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace korval {
namespace {

using test::Download;
using test::HttpServer;
using test::Ok;
using test::Outcome;
using test::Report;
using test::ServerScript;
using test::Variant;

TEST(ProxyUrlTest, AcceptedFormsAndWhatTheyName) {
    const struct {
        const char *url;
        const char *host;
        uint16_t port;
        bool hasUser;
        const char *user;
        const char *password;
    } kAccepted[] = {
        {"http://127.0.0.1", "127.0.0.1", 1080, false, "", ""},
        {"HTTP://proxy.example:3128/", "proxy.example", 3128, false, "", ""},
        {"http://[::1]:8080", "::1", 8080, false, "", ""},
        {"http://[::1]", "::1", 1080, false, "", ""},
        {"http://u:p@h:1", "h", 1, true, "u", "p"},
        {"http://h:65535", "h", 65535, false, "", ""},
        {"http://user@h", "h", 1080, true, "user", ""},
        {"http://user:@h", "h", 1080, true, "user", ""},
        // A user name with '@' and a password with ':' or '%' are given percent-encoded.
        {"http://u%40corp:p%3Ax%25y@h", "h", 1080, true, "u@corp", "p:x%y"},
        {"http://%41:%7e@my_proxy-1.test:3128", "my_proxy-1.test", 3128, true, "A", "~"},
    };
    for (const auto &c : kAccepted) {
        SCOPED_TRACE(c.url);
        ProxyServer server{};
        ASSERT_TRUE(ParseProxyUrl(c.url, &server));
        EXPECT_STREQ(server.host, c.host);
        EXPECT_EQ(server.port, c.port);
        EXPECT_EQ(server.hasUser, c.hasUser);
        EXPECT_STREQ(server.user, c.user);
        EXPECT_STREQ(server.password, c.password);
    }
}

TEST(ProxyUrlTest, RefusedFormsLeaveTheSettingAsItWas) {
    const char *const kRefused[] = {
        "https://h:3128",  // another scheme
        "socks5://h:1080", // another scheme
        "h:3128",          // no scheme
        "http://",         "http://:3128",      "http://h:0",
        "http://h:65536",  "http://h:123456",   "http://h:",
        "http://h:12a",
        "http://a@b:pw@h", // a user name with '@', unencoded
        "http://u:p:q@h",  // a password with ':', unencoded
        "http://:pw@h",    // a password without a user
        "http://u:%zz@h",  // a bad escape
        "http://u:%4@h",   // a cut escape
        "http://u:%00@h",  // a NUL
        "http://h/path",   // a proxy is no path
        "http://h?x",      "http://h x",        "http://h\r\nX: y",
        "http://[::1",     "http://[nothex]:1", "http://[::1]x",
        "http://u:p@",     "http://h!:1",
    };
    for (const char *url : kRefused) {
        SCOPED_TRACE(::testing::PrintToString(std::string(url)));
        ProxyServer server{};
        server.port = 7;
        EXPECT_FALSE(ParseProxyUrl(url, &server));
        EXPECT_EQ(server.port, 7); // untouched
    }
    EXPECT_FALSE(ParseProxyUrl(nullptr, nullptr));
    EXPECT_FALSE(ParseProxyUrl(std::string("http://" + std::string(300, 'a')).c_str(), nullptr));

    // Through the export: a refused URL keeps the proxy set before it.
    ASSERT_EQ(SetProxy("http://keep.test:3128", "a.test"), 1);
    for (const char *url : kRefused)
        EXPECT_EQ(SetProxy(url, nullptr), 0) << url;
    EXPECT_EQ(SetProxy("http://h", std::string(NoProxyListSize, 'x').c_str()), 0);
    EXPECT_EQ(DefaultSession().proxy.mode, ProxyMode::Fixed);
    EXPECT_STREQ(DefaultSession().proxy.server.host, "keep.test");
    EXPECT_STREQ(DefaultSession().proxy.noProxy, "a.test");
    ASSERT_EQ(SetProxy(nullptr, nullptr), 1);
    EXPECT_EQ(DefaultSession().proxy.mode, ProxyMode::Direct);
    // A session's own setting, apart from the default session's.
    KorvalSession *session = SessionCreate();
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(SessionSetProxy(session, "http://own.test:8080", nullptr), 1);
    EXPECT_EQ(SessionSetProxy(session, "ftp://own.test", nullptr), 0);
    EXPECT_EQ(FromHandle(session)->proxy.mode, ProxyMode::Fixed);
    EXPECT_STREQ(FromHandle(session)->proxy.server.host, "own.test");
    EXPECT_EQ(DefaultSession().proxy.mode, ProxyMode::Direct);
    EXPECT_EQ(SessionSetProxy(nullptr, "http://own.test", nullptr), 0);
    SessionDestroy(session);
}

TEST(NoProxyTest, NamesMatchTheirSubdomainsAddressesThemselvesRangesTheirAddresses) {
    const struct {
        const char *list;
        const char *host;
        bool direct;
    } kCases[] = {
        {"example.com", "example.com", true},
        {"example.com", "www.example.com", true},
        {"example.com", "a.b.example.com", true},
        {"example.com", "badexample.com", false},
        {"example.com", "example.com.evil", false},
        {".example.com", "example.com", true},
        {".example.com", "www.example.com", true},
        {"EXAMPLE.com", "www.Example.COM", true},
        {"example.com", "example.com.", true},
        {"*", "anything.test", true},
        {"*", "127.0.0.1", true},
        {"a.test,*", "b.test", true},
        {"*.example.com", "www.example.com", false}, // '*' counts alone only
        {"127.0.0.1", "127.0.0.1", true},
        {"127.0.0.1", "127.0.0.10", false},
        {"0.0.1", "127.0.0.1", false}, // an address is no name with parts under others
        {"::1", "::1", true},
        {"[::1]", "::1", true},
        {"::1", "[::1]", true},
        {"::1", "::2", false},
        {" a.test , b.test ", "b.test", true},
        {"a.test b.test", "b.test", true},
        {"a.test,,b.test", "c.test", false},
        {"", "example.com", false},
        {",", "example.com", false},
        // ADDRESS/PREFIX: the addresses of that range, a host name never.
        {"127.0.0.0/8", "127.0.0.1", true},
        {"127.0.0.0/8", "127.255.3.4", true},
        {"127.0.0.0/8", "128.0.0.1", false},
        {"127.0.0.0/8", "localhost", false},
        {"10.1.2.3/32", "10.1.2.3", true},
        {"10.1.2.3/32", "10.1.2.2", false},
        {"192.168.0.0/17", "192.168.127.255", true},
        {"192.168.0.0/17", "192.168.128.0", false},
        {"127.9.9.9/8", "127.0.0.1", true}, // the bits past the prefix count for nothing
        {"0.0.0.0/0", "203.0.113.7", true},
        {"0.0.0.0/0", "::1", false}, // one family's range holds none of the other's
        {"::1/128", "::1", true},
        {"::1/128", "::2", false},
        {"::1/128", "[::1]", true},
        {"[::1]/128", "::1", true},
        {"fd00::/8", "fdab:1::9", true},
        {"fd00::/8", "fe80::1", false},
        {"2001:db8::/33", "2001:db8:7fff::1", true},
        {"2001:db8::/33", "2001:db8:8000::1", false},
        {"::/0", "127.0.0.1", false},
        {"a.test, 127.0.0.0/8", "127.0.0.2", true},
        // A range that does not read matches nothing.
        {"127.0.0.0/33", "127.0.0.1", false},
        {"::1/129", "::1", false},
        {"127.0.0.0/", "127.0.0.1", false},
        {"127.0.0.0/x", "127.0.0.1", false},
        {"127.0.0/8", "127.0.0.1", false},
        {"localhost/8", "localhost", false},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(std::string(c.list) + " / " + c.host);
        EXPECT_EQ(NoProxyMatches(c.list, c.host), c.direct);
    }
    EXPECT_FALSE(NoProxyMatches(nullptr, "a.test"));
}

TEST(SystemProxyTest, ServerTextBypassListAndScript) {
    const struct {
        const char *server;
        bool secure;
        bool named;
        const char *host;
        uint16_t port;
    } kServers[] = {
        {"127.0.0.1:3128", false, true, "127.0.0.1", 3128},
        {"127.0.0.1:3128", true, true, "127.0.0.1", 3128},
        {"proxy.corp", false, true, "proxy.corp", 1080},
        {"http=p1:1;https=p2:2", false, true, "p1", 1},
        {"http=p1:1;https=p2:2", true, true, "p2", 2},
        {"HTTPS=p2:2", true, true, "p2", 2},
        {"ftp=p3:3", false, false, "", 0},
        {"http=p1:1", true, false, "", 0},
        {"http://p4:4", false, true, "p4", 4},
        {"", false, false, "", 0},
        {"socks=p5:5", true, false, "", 0},
    };
    for (const auto &c : kServers) {
        SCOPED_TRACE(std::string(c.server) + (c.secure ? " secure" : " plain"));
        ProxyServer server{};
        ASSERT_EQ(SystemServerFor(c.server, c.secure, &server), c.named);
        if (c.named) {
            EXPECT_STREQ(server.host, c.host);
            EXPECT_EQ(server.port, c.port);
        }
    }
    const struct {
        const char *list;
        const char *host;
        bool direct;
    } kBypass[] = {
        {"*.corp;<local>;10.*", "files.corp", true},
        {"*.corp;<local>;10.*", "intranet", true},
        {"*.corp;<local>;10.*", "10.1.2.3", true},
        {"*.corp;<local>;10.*", "corp", true}, // <local>: no dot
        {"*.corp;<local>;10.*", "example.com", false},
        {"*.corp;<local>;10.*", "110.1.2.3", false},
        {"FILES.test", "files.TEST", true},
        {"files.test", "www.files.test", false}, // the system's list matches whole names
        {"", "a.test", false},
    };
    for (const auto &c : kBypass) {
        SCOPED_TRACE(std::string(c.list) + " / " + c.host);
        EXPECT_EQ(SystemBypassMatches(c.list, c.host), c.direct);
    }

    ProxySetting setting{};
    setting.mode = ProxyMode::System;
    platform::SystemProxySettings system;
    system.enabled = 1;
    (void)CopyText(system.server, "127.0.0.1:3128");
    (void)CopyText(system.bypass, "*.local");
    ProxyServer out{};
    bool scriptOnly = true;
    EXPECT_TRUE(ProxyFor(setting, &system, "origin.test", true, &out, &scriptOnly));
    EXPECT_FALSE(scriptOnly);
    EXPECT_EQ(out.port, 3128);
    EXPECT_FALSE(ProxyFor(setting, &system, "box.local", true, &out, &scriptOnly));
    (void)CopyText(setting.noProxy, "origin.test");
    EXPECT_FALSE(ProxyFor(setting, &system, "origin.test", true, &out, &scriptOnly));
    EXPECT_FALSE(ProxyFor(setting, nullptr, "other.test", true, &out, &scriptOnly));
    // A script alone: direct, and said.
    system.enabled = 0;
    (void)CopyText(system.autoConfig, "http://wpad.corp/proxy.pac");
    EXPECT_FALSE(ProxyFor(setting, &system, "other.test", false, &out, &scriptOnly));
    EXPECT_TRUE(scriptOnly);
    // A fixed proxy and its list; direct is direct.
    setting.mode = ProxyMode::Fixed;
    (void)CopyText(setting.server.host, "fixed.test");
    EXPECT_TRUE(ProxyFor(setting, nullptr, "other.test", false, &out, &scriptOnly));
    EXPECT_STREQ(out.host, "fixed.test");
    EXPECT_FALSE(ProxyFor(setting, nullptr, "www.origin.test", false, &out, &scriptOnly));
    setting.mode = ProxyMode::Direct;
    setting.noProxy[0] = '\0';
    EXPECT_FALSE(ProxyFor(setting, nullptr, "other.test", false, &out, &scriptOnly));
}

TEST(ProxyHeadTest, ConnectRequestAbsoluteTargetAndCredentials) {
    ProxyServer anonymous{};
    ProxyServer named{};
    ASSERT_TRUE(ParseProxyUrl("http://Aladdin:open%20sesame@p", &named));
    char out[ConnectRequestSize];
    EXPECT_GT(FormConnectRequest(anonymous, "origin.test", 443, out, sizeof out), 0u);
    EXPECT_STREQ(out, "CONNECT origin.test:443 HTTP/1.1\r\nHost: origin.test:443\r\n\r\n");
    // RFC 7617's own example.
    EXPECT_GT(FormConnectRequest(named, "::1", 8443, out, sizeof out), 0u);
    EXPECT_STREQ(out, "CONNECT [::1]:8443 HTTP/1.1\r\nHost: [::1]:8443\r\n"
                      "Proxy-Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n\r\n");
    EXPECT_EQ(FormConnectRequest(named, "origin.test", 443, out, 40), 0u);
    EXPECT_STREQ(out, ""); // nothing half-formed is left

    // Base64 of each remainder length.
    const struct {
        const char *url;
        const char *line;
    } kCredentials[] = {
        {"http://a@p", "Proxy-Authorization: Basic YTo=\r\n"},
        {"http://a:b@p", "Proxy-Authorization: Basic YTpi\r\n"},
        {"http://ab:c@p", "Proxy-Authorization: Basic YWI6Yw==\r\n"},
        {"http://u%40c:p%3Aq@p", "Proxy-Authorization: Basic dUBjOnA6cQ==\r\n"},
    };
    for (const auto &c : kCredentials) {
        ProxyServer server{};
        ASSERT_TRUE(ParseProxyUrl(c.url, &server)) << c.url;
        char line[CredentialLineSize];
        EXPECT_GT(FormCredentialLine(server, line, sizeof line), 0u);
        EXPECT_STREQ(line, c.line) << c.url;
    }

    const std::string plain = "GET /dir/file.bin HTTP/1.0\r\nHost: origin.test\r\n\r\n";
    const struct {
        const char *host;
        uint16_t port;
        const ProxyServer *server;
        std::string head;
        std::string wire;
    } kHeads[] = {
        {"origin.test", 80, &anonymous, plain,
         "GET http://origin.test/dir/file.bin HTTP/1.0\r\nHost: origin.test\r\n\r\n"},
        {"origin.test", 8080, &anonymous, plain,
         "GET http://origin.test:8080/dir/file.bin HTTP/1.0\r\nHost: origin.test\r\n\r\n"},
        {"::1", 80, &anonymous, plain,
         "GET http://[::1]/dir/file.bin HTTP/1.0\r\nHost: origin.test\r\n\r\n"},
        {"origin.test", 80, &named, plain,
         "GET http://origin.test/dir/file.bin HTTP/1.0\r\n"
         "Proxy-Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\nHost: origin.test\r\n\r\n"},
        // A target that is already absolute stays as the host wrote it.
        {"origin.test", 80, &anonymous, "GET http://other.test/x HTTP/1.0\r\n\r\n",
         "GET http://other.test/x HTTP/1.0\r\n\r\n"},
    };
    for (const auto &c : kHeads) {
        SCOPED_TRACE(c.wire);
        char head[1000];
        const size_t length = FormProxiedHead(c.head.data(), c.head.size(), c.host, c.port,
                                              *c.server, head, sizeof head);
        EXPECT_EQ(std::string(head, length), c.wire);
    }
    char small[30];
    EXPECT_EQ(
        FormProxiedHead(plain.data(), plain.size(), "origin.test", 80, named, small, sizeof small),
        0u);
}

TEST(ProxyHeadTest, AnswersStatusAndOfferedSchemes) {
    const struct {
        std::string head;
        int status;
        std::string statusLine;
        const char *schemes;
    } kAnswers[] = {
        {"HTTP/1.1 200 Connection established\r\n\r\n", 200, "HTTP/1.1 200 Connection established",
         ""},
        {"HTTP/1.0 200\r\n\r\n", 200, "HTTP/1.0 200", ""},
        {"HTTP/1.1 407 Proxy Authentication Required\r\nServer: x\r\n"
         "Proxy-Authenticate: Basic realm=\"korval\"\r\nproxy-authenticate: Negotiate\r\n\r\n"
         "Proxy-Authenticate: Body\r\n",
         407, "HTTP/1.1 407 Proxy Authentication Required", "Basic, Negotiate"},
        {"HTTP/1.1 403 Forbidden\r\n\r\n", 403, "HTTP/1.1 403 Forbidden", ""},
        {"SSH-2.0-OpenSSH\r\n\r\n", 0, "", ""},
        {"HTTP/1.1 2x0 OK\r\n\r\n", 0, "", ""},
        {"", 0, "", ""},
    };
    for (const auto &c : kAnswers) {
        SCOPED_TRACE(c.head);
        AnswerHead head;
        ParseAnswerHead(c.head.data(), c.head.size(), &head);
        const ProxyAnswer answer = ReadProxyAnswer(head);
        EXPECT_EQ(answer.status, c.status);
        EXPECT_EQ(c.head.substr(0, answer.statusLength), c.statusLine);
        EXPECT_STREQ(answer.schemes, c.schemes);
    }
}

// Neither the user nor the password of the proxy in use shows anywhere a host can read.
void ExpectNoCredentials(const Outcome &o) {
    for (const char *secret : {"proxyuser", "s3cret", "cHJveHl1c2VyOnMzY3JldA"}) {
        EXPECT_EQ(o.log.find(secret), std::string::npos) << o.log;
        for (const test::Notice &n : o.notices)
            EXPECT_EQ(n.text.find(secret), std::string::npos) << n.text;
    }
}

const std::string request = "GET /dir/file.bin HTTP/1.0\r\nHost: origin.test";
const std::string credentialLine = "Proxy-Authorization: Basic cHJveHl1c2VyOnMzY3JldA==\r\n";

TEST(ProxyDownloadTest, PlainDownloadAsksTheProxyForTheAbsoluteTarget) {
    ServerScript script;
    script.answerAfter = "\r\n\r\n";
    script.pieces = {Ok("through the proxy")};
    HttpServer proxy("127.0.3.60", script, 3128);
    ASSERT_TRUE(proxy.listening()) << proxy.error();
    Download d;
    // origin.test is never looked up: the proxy is.
    const Outcome o = d.run(Variant::HostName, "origin.test", request, 1, true,
                            "proxy=http://proxyuser:s3cret@127.0.3.60:3128,port=8080");
    EXPECT_EQ(o.result, 1) << o.log;
    EXPECT_EQ(o.log, "");
    EXPECT_EQ(d.file("file.bin"), "through the proxy");
    EXPECT_EQ(d.file("file.MD5").substr(32), "\t*file.bin");
    ASSERT_TRUE(proxy.waitForConnections(1));
    EXPECT_EQ(proxy.connections()[0].received,
              "GET http://origin.test:8080/dir/file.bin HTTP/1.0\r\n" + credentialLine +
                  "Host: origin.test\r\n\r\n");
    ExpectNoCredentials(o);
}

TEST(ProxyDownloadTest, ProxyRefusalsAreTheirOwnReports) {
    const std::string asks = "HTTP/1.1 407 Proxy Authentication Required\r\n"
                             "Proxy-Authenticate: Basic realm=\"korval\"\r\n"
                             "Content-Length: 0\r\n\r\n";
    const std::string named = " (the proxy 127.0.3.61:3128)";
    const std::string askReport =
        Report(517, "Error! Proxy refused: HTTP/1.1 407 Proxy Authentication Required (it asks "
                    "for credentials; it offers: Basic)" +
                        named);
    const std::string established = "HTTP/1.1 200 Connection established\r\n\r\n";
    // A head that runs on past the limit, every byte of it a header's.
    const std::string endless =
        "HTTP/1.1 200 OK\r\nX-Pad: " + std::string(HeadLimit, 'a') + "\r\n\r\n";
    const struct {
        const char *what;
        bool secure;
        std::string answer;
        std::string log;
        bool silent; // the proxy never answers: the receive time-out of 300 ms runs out
    } kCases[] = {
        {"plain, 407", false, asks, askReport, false},
        {"CONNECT, 407", true, asks, askReport, false},
        {"CONNECT, 403", true, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n",
         Report(518, "Error! Proxy refused the tunnel: HTTP/1.1 403 Forbidden to CONNECT "
                     "origin.test:443" +
                         named),
         false},
        {"CONNECT, not HTTP", true, "SSH-2.0-OpenSSH_9\r\n\r\n",
         Report(518, "Error! Proxy refused the tunnel: (no status line) to CONNECT "
                     "origin.test:443" +
                         named),
         false},
        {"CONNECT, closed", true, "",
         Report(518,
                "Error! Proxy refused the tunnel: (no answer) to CONNECT origin.test:443" + named),
         false},
        // The origin says nothing before the client's first TLS record: bytes after the head
        // are the proxy's, never a handshake's.
        {"CONNECT, 200 and bytes after its head", true, established + "HELLO",
         Report(522, "Error! Proxy's answer to CONNECT opens no tunnel: HTTP/1.1 200 Connection "
                     "established, then 5 bytes of its own, to CONNECT origin.test:443" +
                         named),
         false},
        {"CONNECT, 200 and a body", true, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
         Report(522, "Error! Proxy's answer to CONNECT opens no tunnel: HTTP/1.1 200 OK, then 2 "
                     "bytes of its own, to CONNECT origin.test:443" +
                         named),
         false},
        {"CONNECT, 200 with a head past the limit", true, endless,
         Report(522, "Error! Proxy's answer to CONNECT opens no tunnel: HTTP/1.1 200 OK (head "
                     "longer than 65536 bytes) to CONNECT origin.test:443" +
                         named),
         false},
        {"CONNECT, 200 with a NUL in its head", true,
         std::string("HTTP/1.1 200 OK\r\nX: ") + '\0' + "\r\n\r\n",
         Report(522, "Error! Proxy's answer to CONNECT opens no tunnel: HTTP/1.1 200 OK (a NUL "
                     "byte in the head) to CONNECT origin.test:443" +
                         named),
         false},
        {"CONNECT, 200 cut by the close", true, "HTTP/1.1 200 OK\r\nX-Pad: a\r\n",
         Report(522, "Error! Proxy's answer to CONNECT opens no tunnel: HTTP/1.1 200 OK, closed "
                     "before its head ended, to CONNECT origin.test:443" +
                         named),
         false},
        {"CONNECT, no answer in time", true, "",
         Report(platform::TimedOutError, "Error! Proxy did not answer CONNECT in time: "
                                         "origin.test:443" +
                                             named),
         true},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.what);
        ServerScript script;
        script.answerAfter = c.silent ? "never sent" : "\r\n\r\n";
        if (!c.answer.empty())
            script.pieces = {c.answer};
        HttpServer proxy("127.0.3.61", script, 3128);
        ASSERT_TRUE(proxy.listening()) << proxy.error();
        Download d;
        const Outcome o =
            d.run(Variant::HostName, "origin.test", request, 1, true,
                  std::string("proxy=http://proxyuser:s3cret@127.0.3.61:3128,answer") +
                      (c.secure ? ",secure" : "") + (c.silent ? ",timeouts=5000:300" : ""));
        EXPECT_EQ(o.result, 0);
        EXPECT_EQ(o.log, c.log);
        ExpectNoCredentials(o);
        d.ExpectOlderFilesKept();
        EXPECT_FALSE(d.exists("NETRECV.TXT"));
        ASSERT_TRUE(proxy.waitForConnections(1));
        // A plain download's answer is the proxy's; a tunnel's never became one.
        const std::string steps = d.file("steps.txt");
        const std::string answered = c.secure ? "answer 0 [unwritten] [unwritten]\n"
                                              : "answer 1 [HTTP/1.1 407 Proxy "
                                                "Authentication Required] []\n";
        EXPECT_EQ(steps.rfind("proxy 1\n", 0), 0u) << steps;
        EXPECT_EQ(steps.substr(steps.size() - std::min(steps.size(), answered.size())), answered);
        // Nothing of a handshake went out after a CONNECT that failed.
        if (c.secure) {
            EXPECT_EQ(proxy.connections()[0].received,
                      "CONNECT origin.test:443 HTTP/1.1\r\nHost: origin.test:443\r\n" +
                          credentialLine + "\r\n");
        }
    }
}

// A head that ends at the limit's last byte is a whole head: the tunnel opens and the handshake
// starts (its hello the first byte after CONNECT); the handshake's failure names the proxy it went
// through.
TEST(ProxyDownloadTest, AConnectHeadOfExactlyTheLimitOpensTheTunnel) {
    const std::string start = "HTTP/1.1 200 Connection established\r\nX-Pad: ";
    const std::string head = start + std::string(HeadLimit - start.size() - 4, 'a') + "\r\n\r\n";
    ASSERT_EQ(head.size(), HeadLimit);
    ServerScript script;
    script.answerAfter = "\r\n\r\n";
    script.pieces = {head};
    HttpServer proxy("127.0.3.64", script, 3128);
    ASSERT_TRUE(proxy.listening()) << proxy.error();
    Download d;
    const Outcome o = d.run(Variant::HostName, "origin.test", request, 1, true,
                            "proxy=http://proxyuser:s3cret@127.0.3.64:3128,secure");
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(o.log.rfind("Error! Secure connection failed: the server closed the connection "
                          "during the handshake (platform code ",
                          0),
              0u)
        << o.log;
    const std::string named = ") (the proxy 127.0.3.64:3128)\r\nError number: 514\r\n";
    EXPECT_EQ(o.log.substr(o.log.size() - std::min(o.log.size(), named.size())), named) << o.log;
    ExpectNoCredentials(o);
    ASSERT_TRUE(proxy.waitForConnections(1));
    const std::string connect =
        "CONNECT origin.test:443 HTTP/1.1\r\nHost: origin.test:443\r\n" + credentialLine + "\r\n";
    const std::string received = proxy.connections()[0].received;
    ASSERT_GT(received.size(), connect.size());
    EXPECT_EQ(received.substr(0, connect.size()), connect);
    EXPECT_EQ(received[connect.size()], '\x16'); // a TLS handshake record
}

TEST(ProxyDownloadTest, AProxyThatIsDownIsReportedAsTheProxys) {
    for (const char *plan : {"proxy=http://proxyuser:s3cret@127.0.3.62:3128",
                             "proxy=http://proxyuser:s3cret@127.0.3.62:3128,secure"}) {
        SCOPED_TRACE(plan);
        Download d;
        const Outcome o = d.run(Variant::HostName, "origin.test", request, 0, true, plan);
        EXPECT_EQ(o.result, 0);
        EXPECT_EQ(o.log, Report(test::ConnectionRefused,
                                "Error! Proxy cannot be reached: 127.0.3.62:3128"));
        ExpectNoCredentials(o);
    }
    // The address variant goes direct whatever the setting.
    ServerScript script;
    script.answerAfter = "\r\n\r\n";
    script.pieces = {Ok("direct")};
    HttpServer origin("127.0.3.63", script);
    ASSERT_TRUE(origin.listening()) << origin.error();
    Download d;
    const Outcome o =
        d.run(Variant::AddressText, "127.0.3.63", request, 0, true, "proxy=http://127.0.3.62:3128");
    EXPECT_EQ(o.result, 1) << o.log;
    EXPECT_EQ(d.file("file.bin"), "direct");
}

} // namespace
} // namespace korval
