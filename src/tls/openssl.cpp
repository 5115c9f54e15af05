// TLS client sessions on the distribution's OpenSSL 3. OpenSSL reads and writes through a BIO of
// our own over the caller's transport, which does every wait: a receive the transport gave up
// (a time-out, a cancel) leaves the BIO asking to be retried, so OpenSSL keeps its place and a
// later receive goes on where it stopped.
#include "tls/tls.h"

#include "platform/platform.h"
#include "tls/names.h"

#include <errno.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <stdint.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace korval::tls {

struct TlsSession {
    SSL_CTX *context;
    BIO_METHOD *method; // the transport's BIO; outlives the SSL that frees the BIO itself
    SSL *ssl;
    Transport transport;
    // What the transport's last call under OpenSSL came to: a wait given up (ReceiveTimedOut,
    // ReceiveCancelled), a failure with the platform's code, or nothing of note (0).
    int32_t given;
    uint32_t transportError;
    int usable; // no close alert is sent on a session that failed or saw the server's
    // The name the server's certificate gives, taken when the name check failed.
    char presentedName[256];
};

namespace {

TlsSession *SessionOf(BIO *bio) {
    return static_cast<TlsSession *>(BIO_get_data(bio));
}

int WriteToTransport(BIO *bio, const char *data, size_t length, size_t *written) {
    BIO_clear_retry_flags(bio);
    TlsSession *session = SessionOf(bio);
    if (session->transport.send(session->transport.context, data, length,
                                &session->transportError) != 1) {
        session->given = -1;
        return 0;
    }
    *written = length;
    return 1;
}

int ReadFromTransport(BIO *bio, char *data, size_t length, size_t *got) {
    BIO_clear_retry_flags(bio);
    TlsSession *session = SessionOf(bio);
    const int32_t capacity = length > 0x40000000u ? 0x40000000 : static_cast<int32_t>(length);
    const int32_t n = session->transport.receive(session->transport.context, data, capacity,
                                                 &session->transportError);
    if (n > 0) {
        *got = static_cast<size_t>(n);
        return 1;
    }
    // The end of the connection is marked as the socket BIO marks it, so that OpenSSL tells an
    // end without the close alert apart from a failed receive.
    if (n == 0) {
        BIO_set_flags(bio, BIO_FLAGS_IN_EOF);
    } else if (n == ReceiveTimedOut || n == ReceiveCancelled) {
        session->given = n;
        BIO_set_retry_read(bio);
    } else {
        session->given = -1;
    }
    return 0;
}

long ControlTransport(BIO *bio, int command, long, void *) {
    switch (command) {
    case BIO_CTRL_FLUSH:
        return 1;
    case BIO_CTRL_EOF:
        return BIO_test_flags(bio, BIO_FLAGS_IN_EOF) != 0 ? 1 : 0;
    default:
        return 0;
    }
}

int CreateTransportBio(BIO *bio) {
    BIO_set_init(bio, 1);
    return 1;
}

// A BIO over the session's transport; null when it cannot be made.
BIO *TransportBio(TlsSession *session) {
    session->method = BIO_meth_new(BIO_TYPE_SOURCE_SINK, "korval transport");
    if (session->method == nullptr ||
        BIO_meth_set_write_ex(session->method, WriteToTransport) != 1 ||
        BIO_meth_set_read_ex(session->method, ReadFromTransport) != 1 ||
        BIO_meth_set_ctrl(session->method, ControlTransport) != 1 ||
        BIO_meth_set_create(session->method, CreateTransportBio) != 1)
        return nullptr;
    BIO *bio = BIO_new(session->method);
    if (bio != nullptr)
        BIO_set_data(bio, session);
    return bio;
}

// The trusted-certificate file opened for reading, or null with why in *cause. It is opened
// without waiting and must be a regular file: open(2) of a FIFO without a writer would wait for
// one for ever, and reading a device may never end.
BIO *OpenTrustFile(const char *pemFile, TlsFailure *cause, bool *empty, bool *binary) {
    int fd;
    do {
        fd = open(pemFile, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        *cause = errno == ENOENT || errno == ENOTDIR ? TlsFailure::TrustMissing
                 : errno == EISDIR                   ? TlsFailure::TrustFolder
                                                     : TlsFailure::TrustUnreadable;
        return nullptr;
    }
    struct stat info;
    const int flags = fcntl(fd, F_GETFL);
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || flags < 0 ||
        fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        *cause = fstat(fd, &info) == 0 && S_ISDIR(info.st_mode) ? TlsFailure::TrustFolder
                                                                : TlsFailure::TrustUnreadable;
        close(fd);
        return nullptr;
    }
    // A certificate in DER starts with a SEQUENCE: told apart so that the report can say so.
    unsigned char first = 0;
    *empty = info.st_size == 0;
    *binary = pread(fd, &first, 1, 0) == 1 && first == 0x30;
    BIO *file = BIO_new_fd(fd, BIO_CLOSE);
    if (file == nullptr) {
        close(fd);
        *cause = TlsFailure::TrustUnreadable;
    }
    return file;
}

// Adds every certificate of the file (and any revocation list in it) to store, when store is not
// null, from the one descriptor that was checked: the path is never opened twice. Gives how many
// certificates there were, or 0 with why the file cannot serve in *cause.
int LoadTrustFile(const char *pemFile, X509_STORE *store, TlsFailure *cause) {
    bool empty = false, binary = false;
    BIO *file = OpenTrustFile(pemFile, cause, &empty, &binary);
    if (file == nullptr) {
        ERR_clear_error();
        return 0;
    }
    STACK_OF(X509_INFO) *items = PEM_X509_INFO_read_bio(file, nullptr, nullptr, nullptr);
    BIO_free(file);
    int count = 0;
    for (int i = 0; items != nullptr && i < sk_X509_INFO_num(items); ++i) {
        X509_INFO *item = sk_X509_INFO_value(items, i);
        if (item->x509 != nullptr &&
            (store == nullptr || X509_STORE_add_cert(store, item->x509) == 1))
            ++count;
        if (item->crl != nullptr && store != nullptr)
            (void)X509_STORE_add_crl(store, item->crl);
    }
    sk_X509_INFO_pop_free(items, X509_INFO_free);
    ERR_clear_error();
    if (count == 0)
        *cause = empty    ? TlsFailure::TrustEmpty
                 : binary ? TlsFailure::TrustNotPem
                          : TlsFailure::TrustNoCertificate;
    return count;
}

// The first name the certificate gives: a DNS name, else an IP address entry, else its common
// name; empty when it has none that is text.
void FirstName(X509 *certificate, char *out, size_t capacity) {
    out[0] = '\0';
    GENERAL_NAMES *names = static_cast<GENERAL_NAMES *>(
        X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr));
    bool found = false;
    static const int Kinds[] = {GEN_DNS, GEN_IPADD};
    for (int kind : Kinds) {
        for (int i = 0; names != nullptr && !found && i < sk_GENERAL_NAME_num(names); ++i) {
            const GENERAL_NAME *name = sk_GENERAL_NAME_value(names, i);
            if (name->type != kind)
                continue;
            const ASN1_STRING *text = kind == GEN_DNS ? name->d.dNSName : name->d.iPAddress;
            const char *bytes = reinterpret_cast<const char *>(ASN1_STRING_get0_data(text));
            const size_t length = static_cast<size_t>(ASN1_STRING_length(text));
            found = kind == GEN_DNS ? CopyName(bytes, length, out, capacity)
                                    : FormatAddressEntry(ASN1_STRING_get0_data(text), length,
                                                         out, capacity);
        }
    }
    GENERAL_NAMES_free(names);
    if (found)
        return;
    const X509_NAME *subject = X509_get_subject_name(certificate);
    const int at = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
    if (at < 0)
        return;
    const ASN1_STRING *text = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, at));
    if (!CopyName(reinterpret_cast<const char *>(ASN1_STRING_get0_data(text)),
                  static_cast<size_t>(ASN1_STRING_length(text)), out, capacity))
        out[0] = '\0';
}

// Passes OpenSSL's verdict on as it is; on a failed name check it keeps the name the certificate
// gives, for the report.
int KeepPresentedName(int passed, X509_STORE_CTX *store) {
    const int result = X509_STORE_CTX_get_error(store);
    if (passed == 0 &&
        (result == X509_V_ERR_HOSTNAME_MISMATCH || result == X509_V_ERR_IP_ADDRESS_MISMATCH)) {
        SSL *ssl = static_cast<SSL *>(
            X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
        TlsSession *session =
            ssl != nullptr ? static_cast<TlsSession *>(SSL_get_app_data(ssl)) : nullptr;
        X509 *leaf = X509_STORE_CTX_get0_cert(store);
        if (session != nullptr && leaf != nullptr)
            FirstName(leaf, session->presentedName, sizeof session->presentedName);
    }
    return passed;
}

// The reason of a failed chain or name check, as the verification left it.
TlsFailure FailureOfVerifyResult(long result) {
    switch (result) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CRL_HAS_EXPIRED:
        return TlsFailure::Expired;
    case X509_V_ERR_CERT_NOT_YET_VALID:
    case X509_V_ERR_CRL_NOT_YET_VALID:
        return TlsFailure::NotYetValid;
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
        return TlsFailure::NameMismatch;
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
        return TlsFailure::SelfSigned;
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
        return TlsFailure::UnknownIssuer;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
        return TlsFailure::IssuerNotFound;
    case X509_V_ERR_INVALID_CA:
    case X509_V_ERR_INVALID_NON_CA:
    case X509_V_ERR_KEYUSAGE_NO_CERTSIGN:
        return TlsFailure::NotCa;
    case X509_V_ERR_PATH_LENGTH_EXCEEDED:
        return TlsFailure::PathLength;
    case X509_V_ERR_PERMITTED_VIOLATION:
    case X509_V_ERR_EXCLUDED_VIOLATION:
    case X509_V_ERR_SUBTREE_MINMAX:
    case X509_V_ERR_UNSUPPORTED_CONSTRAINT_TYPE:
    case X509_V_ERR_UNSUPPORTED_CONSTRAINT_SYNTAX:
    case X509_V_ERR_UNSUPPORTED_NAME_SYNTAX:
        return TlsFailure::NameConstraints;
    case X509_V_ERR_INVALID_PURPOSE:
    case X509_V_ERR_CERT_REJECTED:
    case X509_V_ERR_KEYUSAGE_NO_DIGITAL_SIGNATURE:
        return TlsFailure::Usage;
    case X509_V_ERR_UNHANDLED_CRITICAL_EXTENSION:
        return TlsFailure::CriticalExtension;
    case X509_V_ERR_EE_KEY_TOO_SMALL:
    case X509_V_ERR_CA_KEY_TOO_SMALL:
        return TlsFailure::WeakKey;
    case X509_V_ERR_CA_MD_TOO_WEAK:
        return TlsFailure::WeakDigest;
    default:
        return TlsFailure::NotTrusted;
    }
}

// The reason of a failed handshake that is not a verification failure.
TlsFailure FailureOfHandshakeError(unsigned long packed) {
    if (ERR_GET_LIB(packed) != ERR_LIB_SSL)
        return TlsFailure::Handshake;
    switch (ERR_GET_REASON(packed)) {
    case SSL_R_UNSUPPORTED_PROTOCOL:
    case SSL_R_TLSV1_ALERT_PROTOCOL_VERSION:
    case SSL_R_NO_PROTOCOLS_AVAILABLE:
    case SSL_R_WRONG_SSL_VERSION:
    case SSL_R_VERSION_TOO_LOW:
        return TlsFailure::NoCommonProtocol;
    case SSL_R_UNEXPECTED_EOF_WHILE_READING:
        return TlsFailure::Closed;
    default:
        return TlsFailure::Handshake;
    }
}

void Fail(TlsFailure *failure, uint32_t *error, TlsFailure why, uint32_t code) {
    if (failure != nullptr)
        *failure = why;
    if (error != nullptr)
        *error = code;
}

void FreeSession(TlsSession *session) {
    if (session->ssl != nullptr)
        SSL_free(session->ssl);
    if (session->context != nullptr)
        SSL_CTX_free(session->context);
    if (session->method != nullptr)
        BIO_meth_free(session->method);
    OPENSSL_free(session);
    // What the failed calls left in this thread's error queue is no concern of the next call.
    ERR_clear_error();
}

// Readies the session for one call of OpenSSL's: nothing of an earlier call counts.
void Prepare(TlsSession *session) {
    ERR_clear_error();
    session->given = 0;
    session->transportError = 0;
}

// Whether OpenSSL stopped because the transport gave up a wait rather than for any fault.
bool WaitGivenUp(const TlsSession *session, int why) {
    return (why == SSL_ERROR_WANT_READ || why == SSL_ERROR_WANT_WRITE) &&
           (session->given == ReceiveTimedOut || session->given == ReceiveCancelled);
}

} // namespace

TlsFailure CheckTrustFile(const char *pemFile) {
    TlsFailure cause = TlsFailure::None;
    return LoadTrustFile(pemFile, nullptr, &cause) > 0 ? TlsFailure::None : cause;
}

TlsSession *StartTlsSession(const Transport &transport, const char *serverName, int isAddress,
                            const char *trustFile, TlsFailure *failure, uint32_t *error,
                            TlsFailureDetail *detail) {
    if (detail != nullptr)
        detail->presentedName[0] = '\0';
    char name[256];
    if (!ServerNameOf(serverName, name, sizeof name)) {
        Fail(failure, error, TlsFailure::Setup, EINVAL);
        return nullptr;
    }
    TlsSession *session = static_cast<TlsSession *>(OPENSSL_zalloc(sizeof(TlsSession)));
    if (session == nullptr) {
        Fail(failure, error, TlsFailure::Setup, ENOMEM);
        return nullptr;
    }
    session->transport = transport;

    auto setupFailed = [&](TlsFailure why) {
        Fail(failure, error, why, static_cast<uint32_t>(ERR_peek_last_error()));
        FreeSession(session);
        return nullptr;
    };

    session->context = SSL_CTX_new(TLS_client_method());
    if (session->context == nullptr ||
        SSL_CTX_set_min_proto_version(session->context, TLS1_2_VERSION) != 1)
        return setupFailed(TlsFailure::Setup);
    SSL_CTX_set_verify(session->context, SSL_VERIFY_PEER, KeepPresentedName);
    // A large body arrives in whole records, read ahead in one receive each where it can.
    SSL_CTX_set_read_ahead(session->context, 1);
    SSL_CTX_set_default_read_buffer_len(session->context, 64 * 1024);
    if (trustFile != nullptr) {
        TlsFailure cause = TlsFailure::TrustUnreadable;
        if (LoadTrustFile(trustFile, SSL_CTX_get_cert_store(session->context), &cause) <= 0)
            return setupFailed(cause);
        // Every certificate of the file is an anchor, an intermediate too: the chain ends there.
        X509_STORE_set_flags(SSL_CTX_get_cert_store(session->context), X509_V_FLAG_PARTIAL_CHAIN);
    } else if (SSL_CTX_set_default_verify_paths(session->context) != 1) {
        return setupFailed(TlsFailure::Setup);
    }

    session->ssl = SSL_new(session->context);
    if (session->ssl == nullptr)
        return setupFailed(TlsFailure::Setup);
    BIO *bio = TransportBio(session);
    if (bio == nullptr)
        return setupFailed(TlsFailure::Setup);
    // One BIO both ways: the session takes the one reference and frees it with itself.
    SSL_set_bio(session->ssl, bio, bio);
    SSL_set_app_data(session->ssl, session);
    X509_VERIFY_PARAM *param = SSL_get0_param(session->ssl);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (isAddress) {
        // An address is matched against the IP address entries only, and is no server name.
        if (X509_VERIFY_PARAM_set1_ip_asc(param, name) != 1)
            return setupFailed(TlsFailure::Setup);
    } else if (SSL_set_tlsext_host_name(session->ssl, name) != 1 ||
               SSL_set1_host(session->ssl, name) != 1) {
        return setupFailed(TlsFailure::Setup);
    }

    for (;;) {
        Prepare(session);
        const int done = SSL_connect(session->ssl);
        if (done == 1)
            break;
        const int why = SSL_get_error(session->ssl, done);
        if (WaitGivenUp(session, why)) {
            if (session->given == ReceiveTimedOut)
                Fail(failure, error, TlsFailure::TimedOut, platform::TimedOutError);
            else
                Fail(failure, error, TlsFailure::Cancelled, 0);
            FreeSession(session);
            return nullptr;
        }
        if (why == SSL_ERROR_WANT_READ || why == SSL_ERROR_WANT_WRITE)
            continue;
        const long verified = SSL_get_verify_result(session->ssl);
        const unsigned long packed = ERR_peek_last_error();
        if (verified != X509_V_OK) {
            Fail(failure, error, FailureOfVerifyResult(verified), static_cast<uint32_t>(verified));
            if (detail != nullptr)
                (void)CopyName(session->presentedName, strlen(session->presentedName),
                               detail->presentedName, sizeof detail->presentedName);
        } else if (why == SSL_ERROR_SYSCALL || why == SSL_ERROR_ZERO_RETURN) {
            Fail(failure, error, TlsFailure::Closed,
                 session->given == -1 && session->transportError != 0 ? session->transportError
                                                                      : ECONNRESET);
        } else {
            Fail(failure, error, FailureOfHandshakeError(packed),
                 static_cast<uint32_t>(ERR_GET_REASON(packed)));
        }
        FreeSession(session);
        return nullptr;
    }
    session->usable = 1;
    return session;
}

int SendTls(TlsSession *session, const void *data, int32_t length, uint32_t *error) {
    if (length < 0) {
        if (error != nullptr)
            *error = EINVAL;
        return 0;
    }
    const char *next = static_cast<const char *>(data);
    size_t left = static_cast<size_t>(length);
    while (left > 0) {
        Prepare(session);
        size_t written = 0;
        const int done = SSL_write_ex(session->ssl, next, left, &written);
        if (done == 1) {
            next += written;
            left -= written;
            continue;
        }
        const int why = SSL_get_error(session->ssl, done);
        if (WaitGivenUp(session, why)) {
            if (error != nullptr)
                *error = platform::TimedOutError;
        } else if (why == SSL_ERROR_WANT_READ || why == SSL_ERROR_WANT_WRITE) {
            continue;
        } else if (error != nullptr) {
            *error = why == SSL_ERROR_SYSCALL && session->transportError != 0
                         ? session->transportError
                         : static_cast<uint32_t>(ERR_GET_REASON(ERR_peek_last_error()));
        }
        session->usable = 0;
        return 0;
    }
    return 1;
}

int32_t ReceiveTls(TlsSession *session, void *buffer, int32_t capacity, TlsFailure *failure,
                   uint32_t *error) {
    if (capacity <= 0) {
        Fail(failure, error, TlsFailure::Setup, EINVAL);
        return -1;
    }
    for (;;) {
        Prepare(session);
        size_t got = 0;
        const int done = SSL_read_ex(session->ssl, buffer, static_cast<size_t>(capacity), &got);
        if (done == 1)
            return static_cast<int32_t>(got);
        const int why = SSL_get_error(session->ssl, done);
        // A wait that was given up leaves the session as it was: the next receive goes on.
        if (WaitGivenUp(session, why))
            return session->given;
        if (why == SSL_ERROR_WANT_READ || why == SSL_ERROR_WANT_WRITE)
            continue;
        session->usable = 0;
        if (why == SSL_ERROR_ZERO_RETURN)
            return 0;
        const unsigned long packed = ERR_peek_last_error();
        // OpenSSL 3 gives an end of the connection without the close alert as this error; a
        // failed receive of the transport is a failure like any other.
        if ((why == SSL_ERROR_SSL && ERR_GET_LIB(packed) == ERR_LIB_SSL &&
             ERR_GET_REASON(packed) == SSL_R_UNEXPECTED_EOF_WHILE_READING) ||
            (why == SSL_ERROR_SYSCALL && session->given != -1))
            return EndedWithoutCloseAlert;
        if (why == SSL_ERROR_SYSCALL)
            Fail(failure, error, TlsFailure::Closed, session->transportError);
        else
            Fail(failure, error, TlsFailure::Handshake,
                 static_cast<uint32_t>(ERR_GET_REASON(packed)));
        return -1;
    }
}

const char *TlsProtocolName(const TlsSession *session) {
    return SSL_get_version(session->ssl);
}

void EndTlsSession(TlsSession *session, int sendCloseAlert) {
    if (session == nullptr)
        return;
    // One close alert, without waiting for the server's: the connection goes right after it.
    if (sendCloseAlert && session->usable) {
        Prepare(session);
        (void)SSL_shutdown(session->ssl);
    }
    FreeSession(session);
}

} // namespace korval::tls
