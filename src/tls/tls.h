// The TLS door: client sessions on the system's TLS library (the distribution's OpenSSL 3 on
// Linux, Schannel through SSPI on Windows; CMake builds exactly one backend) over a transport the
// caller hands in. A backend never touches a socket: every byte it sends or receives goes through
// the transport, and every wait for the server is the transport's, which ends it by the caller's
// deadline and cancel. So the same session runs over a connected socket, a proxy's tunnel or a
// test's memory.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace korval::tls {

// What a transport's receive, and a session's, give besides a count: the caller's deadline gave
// up waiting, the host cancelled, and (a session's only) the connection ended without the
// server's close alert.
constexpr int32_t ReceiveTimedOut = -2;
constexpr int32_t ReceiveCancelled = -3;
constexpr int32_t EndedWithoutCloseAlert = -4;

// The bytes under a session, both ways. The record, and what context points to, stay in place
// while a session uses them.
struct Transport {
    void *context = nullptr;
    // Sends all length bytes: 1 when sent, else 0 with the platform's code in *error (if not
    // null). A peer that has gone fails the call; it never raises a signal.
    int (*send)(void *context, const void *data, size_t length, uint32_t *error) = nullptr;
    // Waits for bytes as long as the caller's deadline allows, then gives what has arrived, up to
    // capacity: the count, 0 when the peer has closed, -1 on failure (the platform's code in
    // *error, if not null), ReceiveTimedOut or ReceiveCancelled when the wait was given up. A
    // receive that was given up takes nothing, so a later one goes on where it stopped.
    int32_t (*receive)(void *context, void *buffer, int32_t capacity, uint32_t *error) = nullptr;
};

// A client session. The backend keeps its state, buffers included, in memory of its own
// (OpenSSL's allocator; the process heap on Windows) and frees it when the session ends.
struct TlsSession;

// Why a session could not be started, or why a receive on it failed.
enum class TlsFailure : uint32_t {
    None,
    NotTrusted,       // the chain is refused for a reason none of those below names
    Expired,          // a certificate of the chain is past its end date
    NotYetValid,      // a certificate of the chain is not valid yet
    NameMismatch,     // the certificate names another server
    NoCommonProtocol, // the server offers nothing of TLS 1.2 or later
    Handshake,        // any other failure of the handshake
    Closed,           // the server closed or reset the connection during the handshake
    TimedOut,         // the transport's wait was given up for a time-out
    Cancelled,        // the transport's wait was given up for a cancel
    TrustUnreadable,  // the trusted-certificate file cannot be read (for no cause named below)
    Renegotiation,    // the server asked for a renegotiation the backend cannot carry out
    Setup,            // the platform's TLS could not be set up at all
    // Why a chain does not hold, each named by its own phrase.
    SelfSigned,        // the server's certificate is signed by itself and not trusted
    UnknownIssuer,     // the chain ends in a root that is not trusted
    IssuerNotFound,    // no certificate sent or trusted issued the chain's last one
    NotCa,             // an issuer of the chain is no CA (CA:FALSE, or no basic constraints)
    PathLength,        // an issuer's path length constraint is exceeded
    NameConstraints,   // a name is outside an issuer's name constraints
    Usage,             // a certificate of the chain is not for server authentication
    CriticalExtension, // a certificate holds a critical extension nobody here knows
    WeakKey,           // a key of the chain is too small (RSA, DSA < 2048 bits; EC < 224)
    WeakDigest,        // a certificate below the trusted one is signed with SHA-1 or weaker
    // The server speaks TLS 1.3 only, and this system's TLS stops at 1.2.
    Tls13Only,
    // Why the trusted-certificate file cannot serve.
    TrustMissing, // there is no such file
    TrustFolder,  // the name is a folder's
    TrustEmpty,   // the file is empty
    TrustNotPem,  // no PEM certificate in it, and it starts as DER does
    TrustNoCertificate, // no certificate in it
};

// What a failed start tells besides its reason: for NameMismatch, the name the certificate gives
// (its first DNS name, else its first IP address, else its common name; empty when none).
struct TlsFailureDetail {
    char presentedName[256];
};

// None when pemFile is a regular file that can be read and holds at least one certificate
// (PEM_read_bio_X509 on Linux; CryptStringToBinaryA + CertAddEncodedCertificateToStore on
// Windows), else why not: TrustMissing, TrustFolder, TrustEmpty, TrustNotPem,
// TrustNoCertificate, or TrustUnreadable for anything else. A FIFO or a device is refused at
// once, without waiting for a writer.
TlsFailure CheckTrustFile(const char *pemFile);

// The client handshake over transport (SSL_connect; InitializeSecurityContextA), TLS 1.2 or later
// only. serverName, with one trailing dot dropped, goes out as the server name (SNI) unless
// isAddress says it is an address literal, and the certificate must match it by the rules of
// names.h: a DNS name, or for an address one of the certificate's IP address entries. The chain
// must be for server authentication and reach one of the system's roots, or, with trustFile not
// null, one of the certificates of that PEM file, which are then the only trust anchors (an
// intermediate of it ends the chain as a root would); every certificate of it must be within its
// dates, every key at least RSA or DSA 2048 bits or EC 224, and no certificate below the anchor
// signed with SHA-1 or weaker. Verification cannot be turned off. The session keeps a copy of
// transport for its sends and receives. Gives the session, or null with *failure, the platform's
// code of it in *error and, when detail is not null, what detail holds; the transport stays the
// caller's either way.
TlsSession *StartTlsSession(const Transport &transport, const char *serverName, int isAddress,
                            const char *trustFile, TlsFailure *failure, uint32_t *error,
                            TlsFailureDetail *detail = nullptr);

// SSL_write; EncryptMessage: all length bytes, as records. 1 when sent, else 0 with the platform's
// code in *error.
int SendTls(TlsSession *session, const void *data, int32_t length, uint32_t *error);

// SSL_read; DecryptMessage: up to capacity decrypted bytes. Gives the count, 0 once the server's
// close alert came, EndedWithoutCloseAlert when the connection ended without it, ReceiveTimedOut
// or ReceiveCancelled when the transport gave up waiting (the session stays as it was, so a later
// receive goes on), -1 on any other failure (with *failure and the platform's code in *error).
int32_t ReceiveTls(TlsSession *session, void *buffer, int32_t capacity, TlsFailure *failure,
                   uint32_t *error);

// The protocol the handshake agreed on ("TLSv1.2", "TLSv1.3").
const char *TlsProtocolName(const TlsSession *session);

// SSL_shutdown; ApplyControlToken(SCHANNEL_SHUTDOWN): sends the close alert when sendCloseAlert
// is nonzero and the session still stands, then frees the session. The transport stays the
// caller's.
void EndTlsSession(TlsSession *session, int sendCloseAlert);

} // namespace korval::tls
