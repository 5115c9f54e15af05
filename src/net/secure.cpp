// TLS on top of the socket steps: which roots are trusted, how long a session waits for its
// server, and the one report every failed handshake or verification gives. Verification is
// always on; there is no way to turn it off.
#include "net/net.h"

#include "frame/frame.h"

namespace korval {

namespace {

const char *ReasonText(tls::TlsFailure failure) {
    switch (failure) {
    case tls::TlsFailure::NotTrusted:
        return "certificate not trusted";
    case tls::TlsFailure::Expired:
        return "certificate expired";
    case tls::TlsFailure::NotYetValid:
        return "certificate not yet valid";
    case tls::TlsFailure::NameMismatch:
        return "certificate name does not match ";
    case tls::TlsFailure::NoCommonProtocol:
        return "no common protocol (TLS 1.2 or later needed)";
    case tls::TlsFailure::Closed:
        return "the server closed the connection during the handshake";
    case tls::TlsFailure::TimedOut:
        return "no answer from the server in time";
    case tls::TlsFailure::TrustUnreadable:
        return "the trusted certificates cannot be read";
    case tls::TlsFailure::Renegotiation:
        return "the server asked for a renegotiation";
    case tls::TlsFailure::Setup:
        return "TLS could not be set up";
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
    if (code < 0x10000u) {
        char number[12];
        (void)FormatUnsigned(number, sizeof number, code);
        (void)AppendText(detail, capacity, number);
        return;
    }
    char hex[11] = "0x";
    for (int i = 0; i < 8; ++i)
        hex[2 + i] = "0123456789abcdef"[(code >> (28 - 4 * i)) & 0xfu];
    hex[10] = '\0';
    (void)AppendText(detail, capacity, hex);
}

} // namespace

const char *TrustedCertificateFile(const Session &session) {
    return session.trustFile[0] != '\0' ? session.trustFile : nullptr;
}

int32_t ChooseTrustedCertificates(Session &session, const char *pemFile) {
    if (pemFile == nullptr || pemFile[0] == '\0') {
        session.trustFile[0] = '\0';
        return 1;
    }
    char candidate[PathBufferSize];
    if (!CopyText(candidate, pemFile) || !tls::CheckTrustFile(candidate))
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
        while (*p >= '0' && *p <= '9' && digits < 4) {
            value = value * 10 + static_cast<uint32_t>(*p - '0');
            ++digits;
            ++p;
        }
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

tls::TlsSession *StartSecureSession(Session &session, Reports &reports, SocketLink &link,
                                    const char *hostName, const char *proxyName) {
    tls::TlsFailure failure = tls::TlsFailure::None;
    uint32_t code = 0;
    tls::TlsSession *secured =
        tls::StartTlsSession(link.AsTransport(), hostName, IsAddressLiteral(hostName) ? 1 : 0,
                             TrustedCertificateFile(session), &failure, &code);
    if (secured != nullptr) {
        link.deadline->Established();
        return secured;
    }
    if (failure == tls::TlsFailure::Cancelled) {
        reports.Add(LibraryFailure(ErrCancelled));
        return nullptr;
    }
    char detail[ReportTextSize];
    (void)CopyText(detail, ReasonText(failure));
    if (failure == tls::TlsFailure::NameMismatch)
        (void)AppendText(detail, hostName);
    (void)AppendText(detail, " (platform code ");
    AppendCode(detail, sizeof detail, code);
    (void)AppendText(detail, ")");
    if (proxyName != nullptr)
        AppendProxyName(detail, proxyName);
    reports.Add(LibraryFailure(ErrSecureConnection, detail));
    return nullptr;
}

} // namespace korval

extern "C" {

KORVAL_API int32_t KORVAL_CALL SetTrustedCertificates(const char *pemFile) {
    const korval::LegacyCall call;
    return korval::ChooseTrustedCertificates(call.session(), pemFile);
}

} // extern "C"
