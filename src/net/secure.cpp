// TLS on top of the socket steps: which roots are trusted, how long a session waits for its
// server, and the one report every failed handshake or verification gives. Verification is
// always on; there is no way to turn it off.
#include "net/net.h"

#include "frame/frame.h"

namespace korval {

namespace {

// Runs the TLS handshake over a connected socket and turns its outcome into a session, a
// cancellation report or one line of failure text. The root certificates come from a PEM path kept
// in the session: it is checked when the host chooses it, and each later handshake is given the
// path, or null when none is chosen. A failed handshake builds its text in one fixed buffer, in
// order: the reason, the names of a mismatch, the platform code and the proxy. The address tests
// tell the handshake whether the host is named by an address or by a DNS name.
const char *ReasonText(tls::TlsFailure failure) {
    switch (failure) {
    case tls::TlsFailure::NotTrusted:
        return "certificate not trusted";
    case tls::TlsFailure::SelfSigned:
        return "certificate not trusted: self-signed";
    case tls::TlsFailure::UnknownIssuer:
        return "certificate not trusted: unknown issuer";
    case tls::TlsFailure::IssuerNotFound:
        return "certificate not trusted: issuer not found (unknown issuer or missing "
               "intermediate)";
    case tls::TlsFailure::NotCa:
        return "certificate not trusted: an issuer is not a CA";
    case tls::TlsFailure::PathLength:
        return "certificate not trusted: path length exceeded";
    case tls::TlsFailure::NameConstraints:
        return "certificate not trusted: name constraints violated";
    case tls::TlsFailure::Usage:
        return "certificate not trusted: not for server authentication";
    case tls::TlsFailure::CriticalExtension:
        return "certificate not trusted: unknown critical extension";
    case tls::TlsFailure::WeakKey:
        return "certificate not trusted: key too small";
    case tls::TlsFailure::WeakDigest:
        return "certificate not trusted: SHA-1 or weaker signature";
    case tls::TlsFailure::Expired:
        return "certificate expired";
    case tls::TlsFailure::NotYetValid:
        return "certificate not yet valid";
    case tls::TlsFailure::NameMismatch:
        // Ends in a space because StartSecureSession appends the host name directly after it.
        return "certificate name does not match ";
    case tls::TlsFailure::NoCommonProtocol:
        return "no common protocol (TLS 1.2 or later needed)";
    case tls::TlsFailure::Tls13Only:
        return "TLS 1.3 only: this system's TLS stops at 1.2";
    case tls::TlsFailure::Closed:
        return "the server closed the connection during the handshake";
    case tls::TlsFailure::TimedOut:
        return "no answer from the server in time";
    case tls::TlsFailure::TrustUnreadable:
        return "the trusted certificates cannot be read";
    case tls::TlsFailure::TrustMissing:
        return "the trusted certificates cannot be read: no such file";
    case tls::TlsFailure::TrustFolder:
        return "the trusted certificates cannot be read: a folder, not a file";
    case tls::TlsFailure::TrustEmpty:
        return "the trusted certificates cannot be read: the file is empty";
    case tls::TlsFailure::TrustNotPem:
        return "the trusted certificates cannot be read: not PEM (DER?)";
    case tls::TlsFailure::TrustNoCertificate:
        return "the trusted certificates cannot be read: no certificate in the file";
    case tls::TlsFailure::Renegotiation:
        return "the server asked for a renegotiation";
    case tls::TlsFailure::Setup:
        return "TLS could not be set up";
    // These share the general text below; StartSecureSession reports Cancelled by itself before it
    // asks for a reason.
    case tls::TlsFailure::Handshake:
    case tls::TlsFailure::Cancelled:
    case tls::TlsFailure::None:
        break;
    }
    return "handshake failed";
}

// The platform's code as its documentation writes it: small numbers in decimal, status values
// (0x8009030c and the like) in hexadecimal.
void AppendCode(char *detail, size_t capacity, uint32_t code) {
    // 10054 stays decimal, while 0x8009030c goes on to the hexadecimal form.
    if (code < 0x10000u) {
        char number[12];
        (void)FormatUnsigned(number, sizeof number, code);
        (void)AppendText(detail, capacity, number);
        return;
    }
    // Eleven bytes hold the prefix, eight digits and the terminator.
    char hex[11] = "0x";
    // The highest four bits come first (shift 28) and the lowest last (shift 0); leading zeros
    // stay, so 65536 gives 0x00010000.
    for (int i = 0; i < 8; ++i)
        hex[2 + i] = "0123456789abcdef"[(code >> (28 - 4 * i)) & 0xfu];
    hex[10] = '\0';
    (void)AppendText(detail, capacity, hex);
}

} // namespace

// The result points into the session, so it follows later choices and must not outlive it.
const char *TrustedCertificateFile(const Session &session) {
    return session.trustFile[0] != '\0' ? session.trustFile : nullptr;
}

// Returns 1 when the choice is taken and 0 when it is refused; null or an empty path clears an
// earlier choice.
int32_t ChooseTrustedCertificates(Session &session, const char *pemFile) {
    if (pemFile == nullptr || pemFile[0] == '\0') {
        session.trustFile[0] = '\0';
        return 1;
    }
    // The path is copied and checked here first, so a refused one leaves the session's earlier
    // choice as it was.
    char candidate[PathBufferSize];
    if (!CopyText(candidate, pemFile) || tls::CheckTrustFile(candidate) != tls::TlsFailure::None)
        return 0;
    (void)CopyText(session.trustFile, candidate);
    return 1;
}

bool IsAddressLiteral(const char *text) {
    platform::NetAddress ignored;
    return IsDottedAddress(text) || platform::ParseIpv6Address(text, &ignored) == 1;
}

bool IsDottedAddress(const char *text) {
    int parts = 0;
    const char *p = text;
    for (;;) {
        int digits = 0;
        uint32_t value = 0;
        // Stopping at four digits keeps value at 9999 or less, so it cannot overflow; the fourth
        // digit is enough for the refusal below.
        while (*p >= '0' && *p <= '9' && digits < 4) {
            value = value * 10 + static_cast<uint32_t>(*p - '0');
            ++digits;
            ++p;
        }
        // No digits means an empty part, as in "", "1..2.3" or after the last dot of "1.2.3.".
        if (digits == 0 || digits > 3 || value > 255)
            return false;
        ++parts;
        if (*p == '\0')
            return parts == 4;
        if (*p != '.' || parts == 4)
            return false;
        ++p;
    }
}

// Returns the session, or null after adding exactly one report. A null proxyName means no proxy is
// named in it.
tls::TlsSession *StartSecureSession(Session &session, Reports &reports, SocketLink &link,
                                    const char *hostName, const char *proxyName) {
    tls::TlsFailure failure = tls::TlsFailure::None;
    uint32_t code = 0;
    tls::TlsFailureDetail presented;
    tls::TlsSession *secured =
        tls::StartTlsSession(link.AsTransport(), hostName, IsAddressLiteral(hostName) ? 1 : 0,
                             TrustedCertificateFile(session), &failure, &code, &presented);
    if (secured != nullptr) {
        link.deadline->Established();
        return secured;
    }
    // Cancellation keeps its own error code and carries no detail, so callers can tell it from a
    // failed handshake.
    if (failure == tls::TlsFailure::Cancelled) {
        reports.Add(LibraryFailure(ErrCancelled));
        return nullptr;
    }
    char detail[ReportTextSize];
    (void)CopyText(detail, ReasonText(failure));
    // Gives, for example, "certificate name does not match a.test (the certificate names b.test)";
    // the bracketed part is left out when no presented name was filled in.
    if (failure == tls::TlsFailure::NameMismatch) {
        (void)AppendText(detail, hostName);
        if (presented.presentedName[0] != '\0') {
            (void)AppendText(detail, " (the certificate names ");
            (void)AppendText(detail, presented.presentedName);
            (void)AppendText(detail, ")");
        }
    }
    (void)AppendText(detail, " (platform code ");
    AppendCode(detail, sizeof detail, code);
    (void)AppendText(detail, ")");
    if (proxyName != nullptr)
        AppendProxyName(detail, proxyName);
    reports.Add(LibraryFailure(ErrSecureConnection, detail));
    return nullptr;
}

} // namespace korval
