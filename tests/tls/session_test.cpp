// A TLS session over a transport of the test's own, with no socket under it: the backend's every
// byte goes through the transport, and the transport's verdicts (a time-out, a cancel, an end, a
// failure) come back as the session's. Natively an OpenSSL server in memory answers as well, so
// a whole session runs through the door: the handshake and its name check, a request out, a body
// in across a receive that was given up, and the two ways a body can end.
#include "tls/tls.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <deque>
#include <string.h>
#include <string>

#ifdef KORVAL_TEST_WITH_OPENSSL
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#endif

namespace korval::tls {
namespace {

// What one receive of the scripted transport gives: bytes, or a code of the transport's rule.
struct Step {
    std::string bytes;
    int32_t code = 0; // used when bytes is empty: 0 the end, -1 a failure, or a wait given up
};

struct ScriptedTransport {
    std::deque<Step> script;
    std::string sent;
    uint32_t failureCode = 4242;

    static int Send(void *context, const void *data, size_t length, uint32_t *) {
        static_cast<ScriptedTransport *>(context)->sent.append(static_cast<const char *>(data),
                                                               length);
        return 1;
    }
    static int32_t Receive(void *context, void *buffer, int32_t capacity, uint32_t *error) {
        auto *self = static_cast<ScriptedTransport *>(context);
        if (self->script.empty())
            return 0;
        Step &step = self->script.front();
        if (step.bytes.empty()) {
            const int32_t code = step.code;
            self->script.pop_front();
            if (code == -1 && error != nullptr)
                *error = self->failureCode;
            return code;
        }
        const size_t count =
            step.bytes.size() < static_cast<size_t>(capacity) ? step.bytes.size() : capacity;
        step.bytes.copy(static_cast<char *>(buffer), count);
        step.bytes.erase(0, count);
        if (step.bytes.empty())
            self->script.pop_front();
        return static_cast<int32_t>(count);
    }
    Transport AsTransport() {
        Transport transport;
        transport.context = this;
        transport.send = Send;
        transport.receive = Receive;
        return transport;
    }
};

TEST(TlsSessionTest, AHandshakeEndsAsItsTransportSays) {
    struct Case {
        const char *what;
        std::deque<Step> script;
        TlsFailure failure;
    };
    const Case cases[] = {
        {"a wait given up for a time-out", {{"", ReceiveTimedOut}}, TlsFailure::TimedOut},
        {"a wait given up for a cancel", {{"", ReceiveCancelled}}, TlsFailure::Cancelled},
        {"the end of the connection", {{"", 0}}, TlsFailure::Closed},
        {"a failed receive", {{"", -1}}, TlsFailure::Closed},
        {"an answer that is no TLS",
         {{"HTTP/1.0 400 Bad Request\r\n\r\n", 0}, {"", 0}},
         TlsFailure::Handshake},
    };
    for (const Case &c : cases) {
        for (const bool address : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (address ? ", to an address" : ", to a name"));
            ScriptedTransport transport;
            transport.script = c.script;
            TlsFailure failure = TlsFailure::None;
            uint32_t code = 0;
            const char *server = address ? "127.0.0.9" : "korval.test";
            TlsSession *session = StartTlsSession(transport.AsTransport(), server, address ? 1 : 0,
                                                  nullptr, &failure, &code);
            EXPECT_EQ(session, nullptr);
            EndTlsSession(session, 1);
            EXPECT_EQ(failure, c.failure);
            if (c.script.front().code == -1) {
                EXPECT_EQ(code, transport.failureCode);
            }
            // The hello went out through the transport: a handshake record, naming the server
            // unless it is an address.
            ASSERT_GE(transport.sent.size(), 5u);
            EXPECT_EQ(transport.sent[0], '\x16');
            EXPECT_EQ(transport.sent[1], '\x03');
            EXPECT_EQ(transport.sent.find(server) != std::string::npos, !address);
        }
    }
}

#ifdef KORVAL_TEST_WITH_OPENSSL

// A self-signed certificate for korval.test and its key, as PEM text; empty when it cannot be
// made.
std::string MakeCertificate(EVP_PKEY **key) {
    *key = EVP_EC_gen("P-256");
    X509 *certificate = X509_new();
    std::string pem;
    if (*key != nullptr && certificate != nullptr) {
        X509_set_version(certificate, X509_VERSION_3);
        ASN1_INTEGER_set(X509_get_serialNumber(certificate), 29);
        X509_gmtime_adj(X509_getm_notBefore(certificate), -3600);
        X509_gmtime_adj(X509_getm_notAfter(certificate), 3600);
        X509_NAME *name = X509_get_subject_name(certificate);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char *>("korval.test"), -1, -1,
                                   0);
        X509_set_issuer_name(certificate, name);
        X509_set_pubkey(certificate, *key);
        X509V3_CTX context;
        X509V3_set_ctx_nodb(&context);
        X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
        X509_EXTENSION *names =
            X509V3_EXT_conf_nid(nullptr, &context, NID_subject_alt_name, "DNS:korval.test");
        if (names != nullptr && X509_add_ext(certificate, names, -1) == 1 &&
            X509_sign(certificate, *key, EVP_sha256()) > 0) {
            BIO *text = BIO_new(BIO_s_mem());
            PEM_write_bio_X509(text, certificate);
            char *data = nullptr;
            const long length = BIO_get_mem_data(text, &data);
            pem.assign(data, static_cast<size_t>(length));
            BIO_free(text);
        }
        X509_EXTENSION_free(names);
    }
    X509_free(certificate);
    return pem;
}

// An OpenSSL server in memory on the far side of the transport. It runs whenever the session
// waits for bytes: it takes what the session sent, answers the handshake, reads the request up
// to its empty line, then sends body (with the close alert when closeAlert says so) and ends.
struct MemoryServer {
    SSL_CTX *context = nullptr;
    SSL *ssl = nullptr;
    BIO *in = nullptr;  // the session's bytes, to the server
    BIO *out = nullptr; // the server's bytes, to the session
    std::string request, body;
    bool closeAlert = true;
    bool answered = false;
    // The session's receives once this many bytes went to it: one is given up for a time-out.
    size_t timeOutAt = 0;
    size_t delivered = 0;
    bool timedOut = false;

    MemoryServer(X509 *certificate, EVP_PKEY *key) {
        context = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate(context, certificate);
        SSL_CTX_use_PrivateKey(context, key);
        ssl = SSL_new(context);
        in = BIO_new(BIO_s_mem());
        out = BIO_new(BIO_s_mem());
        SSL_set_bio(ssl, in, out);
        SSL_set_accept_state(ssl);
    }
    ~MemoryServer() {
        SSL_free(ssl);
        SSL_CTX_free(context);
    }

    void Run() {
        if (!SSL_is_init_finished(ssl) && SSL_do_handshake(ssl) != 1)
            return;
        char chunk[4096];
        size_t got = 0;
        while (!answered && SSL_read_ex(ssl, chunk, sizeof chunk, &got) == 1)
            request.append(chunk, got);
        if (!answered && request.find("\r\n\r\n") != std::string::npos) {
            answered = true;
            for (size_t at = 0; at < body.size(); at += 16384) {
                size_t written = 0;
                SSL_write_ex(ssl, body.data() + at,
                             body.size() - at < 16384 ? body.size() - at : 16384, &written);
            }
            if (closeAlert)
                SSL_shutdown(ssl);
        }
    }

    static int Send(void *context, const void *data, size_t length, uint32_t *) {
        auto *self = static_cast<MemoryServer *>(context);
        return BIO_write(self->in, data, static_cast<int>(length)) == static_cast<int>(length);
    }
    static int32_t Receive(void *context, void *buffer, int32_t capacity, uint32_t *) {
        auto *self = static_cast<MemoryServer *>(context);
        if (self->timeOutAt != 0 && !self->timedOut && self->delivered >= self->timeOutAt) {
            self->timedOut = true;
            return ReceiveTimedOut;
        }
        self->Run();
        // Once the server has nothing more to say, its side is closed.
        const int got = BIO_read(self->out, buffer, capacity < 1000 ? capacity : 1000);
        if (got <= 0)
            return self->answered ? 0 : ReceiveTimedOut;
        self->delivered += static_cast<size_t>(got);
        return got;
    }
    Transport AsTransport() {
        Transport transport;
        transport.context = this;
        transport.send = Send;
        transport.receive = Receive;
        return transport;
    }
};

class TlsInMemoryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const std::string pem = MakeCertificate(&key);
        ASSERT_FALSE(pem.empty());
        BIO *text = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
        certificate = PEM_read_bio_X509(text, nullptr, nullptr, nullptr);
        BIO_free(text);
        ASSERT_NE(certificate, nullptr);
        trustFile = folder.write("roots.pem", pem);
    }
    void TearDown() override {
        X509_free(certificate);
        EVP_PKEY_free(key);
    }
    EVP_PKEY *key = nullptr;
    X509 *certificate = nullptr;
    test::TempDir folder;
    std::string trustFile;
};

TEST_F(TlsInMemoryTest, ASessionRunsWholeThroughTheTransport) {
    struct Case {
        const char *what;
        bool closeAlert;
        size_t timeOutAt;
        int32_t end;
    };
    const Case cases[] = {
        {"the close alert ends it", true, 0, 0},
        {"an end without the close alert", false, 0, EndedWithoutCloseAlert},
        {"a receive given up halfway goes on after", true, 100000, 0},
    };
    std::string body;
    for (int i = 0; i < 200000; ++i)
        body += static_cast<char>('a' + i % 26);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        MemoryServer server(certificate, key);
        server.body = body;
        server.closeAlert = c.closeAlert;
        server.timeOutAt = c.timeOutAt;
        TlsFailure failure = TlsFailure::None;
        uint32_t code = 0;
        TlsSession *session = StartTlsSession(server.AsTransport(), "korval.test", 0,
                                              trustFile.c_str(), &failure, &code);
        ASSERT_NE(session, nullptr) << static_cast<int>(failure) << " " << code;
        EXPECT_STREQ(TlsProtocolName(session), "TLSv1.3");
        const std::string request = "GET /file.bin HTTP/1.0\r\n\r\n";
        EXPECT_EQ(SendTls(session, request.data(), static_cast<int32_t>(request.size()), &code), 1);
        std::string received;
        int32_t last = 0;
        int timeOuts = 0;
        for (;;) {
            char buffer[7000];
            last = ReceiveTls(session, buffer, sizeof buffer, &failure, &code);
            if (last == ReceiveTimedOut && timeOuts++ == 0)
                continue;
            if (last <= 0)
                break;
            received.append(buffer, static_cast<size_t>(last));
        }
        EndTlsSession(session, 1);
        EXPECT_EQ(server.request, request);
        EXPECT_EQ(last, c.end);
        EXPECT_EQ(timeOuts, c.timeOutAt != 0 ? 1 : 0);
        EXPECT_TRUE(received == body) << received.size() << " of " << body.size() << " bytes";
    }
}

TEST_F(TlsInMemoryTest, TheCertificateMustNameTheServer) {
    MemoryServer server(certificate, key);
    TlsFailure failure = TlsFailure::None;
    uint32_t code = 0;
    TlsFailureDetail detail;
    TlsSession *session = StartTlsSession(server.AsTransport(), "other.test", 0, trustFile.c_str(),
                                          &failure, &code, &detail);
    EXPECT_EQ(session, nullptr);
    EndTlsSession(session, 1);
    EXPECT_EQ(failure, TlsFailure::NameMismatch);
    // The report names what the certificate names.
    EXPECT_STREQ(detail.presentedName, "korval.test");
}

TEST_F(TlsInMemoryTest, OneTrailingDotOfTheNameIsDropped) {
    for (const char *name : {"korval.test.", "korval.test.."}) {
        SCOPED_TRACE(name);
        MemoryServer server(certificate, key);
        TlsFailure failure = TlsFailure::None;
        uint32_t code = 0;
        TlsSession *session =
            StartTlsSession(server.AsTransport(), name, 0, trustFile.c_str(), &failure, &code);
        const bool one = name[strlen(name) - 2] != '.';
        EXPECT_EQ(session != nullptr, one) << static_cast<int>(failure) << " " << code;
        if (!one) {
            EXPECT_EQ(failure, TlsFailure::NameMismatch);
        }
        EndTlsSession(session, 0);
    }
}

#endif

} // namespace
} // namespace korval::tls
