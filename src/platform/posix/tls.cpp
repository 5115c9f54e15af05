// TLS client sessions on the distribution's OpenSSL 3. The socket is switched to non-blocking
// for the session's life, so that every wait for the server goes through poll in slices and the
// caller decides after each one; it is blocking again when the session ends.
#include "platform/platform.h"

#include <errno.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <poll.h>

namespace korval::platform {

struct TlsSession {
    SSL_CTX *context;
    SSL *ssl;
    int fd;
    int fdFlags; // the descriptor's flags before the session, put back at its end
    uint32_t slice;
    TlsWaitFunction wait;
    void *waitContext;
    int usable; // no close alert is sent on a session that failed or saw the server's
};

namespace {

// What a wait for the socket came to.
enum class Waited { Ready, Gave, Stopped, Failed };

// Waits up to one slice at a time until the socket is ready for events, asking the caller after
// each empty slice.
Waited WaitForSocket(TlsSession *session, short events, uint32_t *slices) {
    for (;;) {
        pollfd one = {session->fd, events, 0};
        const int ready = poll(&one, 1, static_cast<int>(session->slice));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            return Waited::Failed;
        if (ready > 0) {
            *slices = 0;
            return Waited::Ready;
        }
        ++*slices;
        switch (session->wait(session->waitContext, *slices)) {
        case TlsWait::Continue:
            break;
        case TlsWait::TimedOut:
            return Waited::Gave;
        case TlsWait::Cancelled:
            return Waited::Stopped;
        }
    }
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
    (void)fcntl(session->fd, F_SETFL, session->fdFlags);
    OPENSSL_free(session);
    // What the failed calls left in this thread's error queue is no concern of the next call.
    ERR_clear_error();
}

} // namespace

int CheckTrustFile(const char *pemFile) {
    BIO *file = BIO_new_file(pemFile, "r");
    if (file == nullptr) {
        ERR_clear_error();
        return 0;
    }
    X509 *first = PEM_read_bio_X509(file, nullptr, nullptr, nullptr);
    const int found = first != nullptr ? 1 : 0;
    X509_free(first);
    BIO_free(file);
    ERR_clear_error();
    return found;
}

TlsSession *StartTlsSession(Socket socket, const char *serverName, int isAddress,
                            const char *trustFile, uint32_t sliceMilliseconds, TlsWaitFunction wait,
                            void *context, TlsFailure *failure, uint32_t *error) {
    TlsSession *session = static_cast<TlsSession *>(OPENSSL_zalloc(sizeof(TlsSession)));
    if (session == nullptr) {
        Fail(failure, error, TlsFailure::Setup, ENOMEM);
        return nullptr;
    }
    session->fd = static_cast<int>(socket);
    session->slice = sliceMilliseconds != 0 ? sliceMilliseconds : 100;
    session->wait = wait;
    session->waitContext = context;
    session->fdFlags = fcntl(session->fd, F_GETFL);
    if (session->fdFlags < 0 || fcntl(session->fd, F_SETFL, session->fdFlags | O_NONBLOCK) != 0) {
        Fail(failure, error, TlsFailure::Setup, static_cast<uint32_t>(errno));
        session->fdFlags = session->fdFlags < 0 ? 0 : session->fdFlags;
        FreeSession(session);
        return nullptr;
    }

    auto setupFailed = [&](TlsFailure why) {
        Fail(failure, error, why, static_cast<uint32_t>(ERR_peek_last_error()));
        FreeSession(session);
        return nullptr;
    };

    session->context = SSL_CTX_new(TLS_client_method());
    if (session->context == nullptr ||
        SSL_CTX_set_min_proto_version(session->context, TLS1_2_VERSION) != 1)
        return setupFailed(TlsFailure::Setup);
    SSL_CTX_set_verify(session->context, SSL_VERIFY_PEER, nullptr);
    // A large body arrives in whole records, read ahead in one receive each where it can.
    SSL_CTX_set_read_ahead(session->context, 1);
    SSL_CTX_set_default_read_buffer_len(session->context, 64 * 1024);
    if (trustFile != nullptr) {
        if (CheckTrustFile(trustFile) != 1 ||
            SSL_CTX_load_verify_file(session->context, trustFile) != 1)
            return setupFailed(TlsFailure::TrustUnreadable);
    } else if (SSL_CTX_set_default_verify_paths(session->context) != 1) {
        return setupFailed(TlsFailure::Setup);
    }

    session->ssl = SSL_new(session->context);
    if (session->ssl == nullptr || SSL_set_fd(session->ssl, session->fd) != 1)
        return setupFailed(TlsFailure::Setup);
    X509_VERIFY_PARAM *param = SSL_get0_param(session->ssl);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (isAddress) {
        // An address is matched against the IP address entries only, and is no server name.
        if (X509_VERIFY_PARAM_set1_ip_asc(param, serverName) != 1)
            return setupFailed(TlsFailure::Setup);
    } else if (SSL_set_tlsext_host_name(session->ssl, serverName) != 1 ||
               SSL_set1_host(session->ssl, serverName) != 1) {
        return setupFailed(TlsFailure::Setup);
    }

    uint32_t slices = 0;
    for (;;) {
        ERR_clear_error();
        errno = 0;
        const int done = SSL_connect(session->ssl);
        if (done == 1)
            break;
        const int why = SSL_get_error(session->ssl, done);
        if (why == SSL_ERROR_WANT_READ || why == SSL_ERROR_WANT_WRITE) {
            const Waited waited =
                WaitForSocket(session, why == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, &slices);
            if (waited == Waited::Ready)
                continue;
            if (waited == Waited::Gave)
                Fail(failure, error, TlsFailure::TimedOut, TimedOutError);
            else if (waited == Waited::Stopped)
                Fail(failure, error, TlsFailure::Cancelled, 0);
            else
                Fail(failure, error, TlsFailure::Closed, static_cast<uint32_t>(errno));
            FreeSession(session);
            return nullptr;
        }
        const long verified = SSL_get_verify_result(session->ssl);
        const unsigned long packed = ERR_peek_last_error();
        if (verified != X509_V_OK) {
            Fail(failure, error, FailureOfVerifyResult(verified), static_cast<uint32_t>(verified));
        } else if (why == SSL_ERROR_SYSCALL || why == SSL_ERROR_ZERO_RETURN) {
            Fail(failure, error, TlsFailure::Closed,
                 static_cast<uint32_t>(errno != 0 ? errno : ECONNRESET));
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
    uint32_t slices = 0;
    while (left > 0) {
        ERR_clear_error();
        size_t written = 0;
        const int done = SSL_write_ex(session->ssl, next, left, &written);
        if (done == 1) {
            next += written;
            left -= written;
            continue;
        }
        const int why = SSL_get_error(session->ssl, done);
        if (why == SSL_ERROR_WANT_READ || why == SSL_ERROR_WANT_WRITE) {
            if (WaitForSocket(session, why == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, &slices) ==
                Waited::Ready)
                continue;
            if (error != nullptr)
                *error = TimedOutError;
        } else if (error != nullptr) {
            *error = static_cast<uint32_t>(why == SSL_ERROR_SYSCALL && errno != 0
                                               ? errno
                                               : ERR_GET_REASON(ERR_peek_last_error()));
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
    uint32_t slices = 0;
    for (;;) {
        ERR_clear_error();
        errno = 0;
        size_t got = 0;
        const int done = SSL_read_ex(session->ssl, buffer, static_cast<size_t>(capacity), &got);
        if (done == 1)
            return static_cast<int32_t>(got);
        const int why = SSL_get_error(session->ssl, done);
        if (why == SSL_ERROR_WANT_READ || why == SSL_ERROR_WANT_WRITE) {
            const Waited waited =
                WaitForSocket(session, why == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, &slices);
            if (waited == Waited::Ready)
                continue;
            // A wait that gave up leaves the session as it was: the next receive goes on.
            if (waited == Waited::Gave)
                return ReceiveTimedOut;
            if (waited == Waited::Stopped)
                return TlsReceiveCancelled;
            session->usable = 0;
            Fail(failure, error, TlsFailure::Closed, static_cast<uint32_t>(errno));
            return -1;
        }
        session->usable = 0;
        if (why == SSL_ERROR_ZERO_RETURN)
            return 0;
        const unsigned long packed = ERR_peek_last_error();
        // OpenSSL 3 gives an end of the connection without the close alert as this error; a
        // reset is a failed receive like any other.
        if ((why == SSL_ERROR_SSL && ERR_GET_LIB(packed) == ERR_LIB_SSL &&
             ERR_GET_REASON(packed) == SSL_R_UNEXPECTED_EOF_WHILE_READING) ||
            (why == SSL_ERROR_SYSCALL && errno == 0))
            return TlsEndedWithoutCloseAlert;
        if (why == SSL_ERROR_SYSCALL)
            Fail(failure, error, TlsFailure::Closed, static_cast<uint32_t>(errno));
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
    if (sendCloseAlert && session->usable)
        (void)SSL_shutdown(session->ssl);
    FreeSession(session);
}

} // namespace korval::platform
