// TLS client sessions on Schannel through SSPI. Schannel is asked only to carry the protocol:
// the server's certificate is checked here, with a chain built by crypt32 for server
// authentication and held to the library's own rules (names, usages, constraints, key sizes,
// digests, dates), because what Schannel and the system's SSL policy let through differs from
// one system to the next (under Wine a wrong usage, a wildcard over a suffix, a small key or a
// SHA-1 signature pass). Records are read into one large buffer (few receive calls make
// the speed) and decrypted in place; the caller takes the plain bytes in steps of its own. Every
// byte goes through the caller's transport, which does every wait.
#include "tls/tls.h"

#include "platform/platform.h"
#include "tls/names.h"

#include <windows.h>

#include <wincrypt.h>
#define SECURITY_WIN32
#include <schannel.h>
#include <security.h>
#include <sspi.h>

#include <stddef.h>
#include <string.h>

namespace korval::tls {

namespace {

// 1 MiB of records per receive: a 512 MiB body took a third of the time it took with 20 KiB.
constexpr size_t ReceiveBufferSize = 1024 * 1024;
constexpr size_t SendBufferSize = 32 * 1024;
// The server's first handshake bytes kept for the report of a failed handshake.
constexpr size_t FlightSize = 32 * 1024;
// A trusted-certificate file larger than this is no file of roots.
constexpr uint64_t LargestTrustFile = 16u * 1024 * 1024;

constexpr DWORD ContextRequests = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT |
                                  ISC_REQ_CONFIDENTIALITY | ISC_REQ_ALLOCATE_MEMORY |
                                  ISC_REQ_STREAM | ISC_REQ_MANUAL_CRED_VALIDATION;

// The size of CERT_CHAIN_ENGINE_CONFIG up to hExclusiveTrustedPeople, as Windows 7 defined it;
// the larger size of later versions is refused by some crypt32 versions (E_INVALIDARG).
constexpr DWORD ChainEngineConfigSize =
    offsetof(CERT_CHAIN_ENGINE_CONFIG, hExclusiveTrustedPeople) + sizeof(HCERTSTORE);

static_assert(ChainEngineConfigSize == (sizeof(void *) == 8 ? 80 : 48),
              "the Windows 7 size of the chain engine configuration");

// SSPI through the function table of secur32.dll, loaded the first time a session starts and
// kept for the process: a host that never speaks TLS never loads it (under Wine, loading it
// starts a socket layer of its own in the process).
PSecurityFunctionTableA Sspi() {
    static PSecurityFunctionTableA table = nullptr;
    PSecurityFunctionTableA found = __atomic_load_n(&table, __ATOMIC_ACQUIRE);
    if (found != nullptr)
        return found;
    // From the system folder only, never from the host's folder or the current one.
    const HMODULE module = LoadLibraryExA("secur32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (module == nullptr)
        return nullptr;
    const auto init = reinterpret_cast<INIT_SECURITY_INTERFACE_A>(
        reinterpret_cast<void (*)()>(GetProcAddress(module, "InitSecurityInterfaceA")));
    found = init != nullptr ? init() : nullptr;
    if (found == nullptr) {
        FreeLibrary(module);
        return nullptr;
    }
    __atomic_store_n(&table, found, __ATOMIC_RELEASE);
    return found;
}

} // namespace

struct TlsSession {
    Transport transport;
    CredHandle credentials;
    CtxtHandle context;
    bool haveCredentials;
    bool haveContext;
    bool usable; // the close alert is sent only on a session that neither failed nor ended
    SecPkgContext_StreamSizes sizes;
    DWORD protocol;
    // Decrypted bytes not yet handed on, inside buffer.
    uint8_t *plain;
    size_t plainLength;
    // Bytes received but not yet decrypted: buffer[encryptedStart, encryptedStart + length).
    size_t encryptedStart;
    size_t encryptedLength;
    // Whether our hello offered TLS 1.3, and the server's first bytes of the handshake, so that
    // a failed handshake can be told apart (a server of TLS 1.3 only, a certificate whose key
    // usage Schannel refused).
    bool offeredTls13;
    size_t flightLength;
    uint8_t flight[FlightSize];
    uint8_t sendBuffer[SendBufferSize];
    uint8_t buffer[ReceiveBufferSize];
};

namespace {

void Fail(TlsFailure *failure, uint32_t *error, TlsFailure why, uint32_t code) {
    if (failure != nullptr)
        *failure = why;
    if (error != nullptr)
        *error = code;
}

// What one receive into the free end of the buffer came to.
enum class Received { Bytes, Closed, Gave, Stopped, Failed, Full };

// Receives more bytes after the undecrypted ones, moving those to the buffer's start first. The
// transport waits as the caller's deadline allows; a wait it gave up takes nothing.
Received ReceiveMore(TlsSession *session, uint32_t *error) {
    if (session->encryptedStart != 0) {
        memmove(session->buffer, session->buffer + session->encryptedStart,
                session->encryptedLength);
        session->encryptedStart = 0;
    }
    if (session->encryptedLength == sizeof session->buffer)
        return Received::Full;
    const int32_t room = static_cast<int32_t>(sizeof session->buffer - session->encryptedLength);
    const int32_t got = session->transport.receive(
        session->transport.context, session->buffer + session->encryptedLength, room, error);
    if (got > 0) {
        session->encryptedLength += static_cast<size_t>(got);
        return Received::Bytes;
    }
    if (got == 0)
        return Received::Closed;
    if (got == ReceiveTimedOut)
        return Received::Gave;
    if (got == ReceiveCancelled)
        return Received::Stopped;
    return Received::Failed;
}

// Sends every byte through the transport or fails.
bool SendAll(TlsSession *session, const uint8_t *data, size_t length, uint32_t *error) {
    return session->transport.send(session->transport.context, data, length, error) == 1;
}

void FreeSession(TlsSession *session) {
    if (session->haveContext)
        Sspi()->DeleteSecurityContext(&session->context);
    if (session->haveCredentials)
        Sspi()->FreeCredentialsHandle(&session->credentials);
    HeapFree(GetProcessHeap(), 0, session);
}

// Reads the whole of a file into memory of the process heap; null when it cannot be read or is
// no file on a disk, with why in *cause.
char *ReadWholeFile(const char *path, size_t *length, TlsFailure *cause) {
    *cause = TlsFailure::TrustUnreadable;
    const HANDLE file = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD why = GetLastError();
        const DWORD attributes = GetFileAttributesA(path);
        if (why == ERROR_FILE_NOT_FOUND || why == ERROR_PATH_NOT_FOUND)
            *cause = TlsFailure::TrustMissing;
        else if (attributes != INVALID_FILE_ATTRIBUTES &&
                 (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
            *cause = TlsFailure::TrustFolder;
        return nullptr;
    }
    LARGE_INTEGER size;
    char *text = nullptr;
    // A file on a disk only: reading a pipe or a device may wait for ever.
    if (GetFileType(file) == FILE_TYPE_DISK && GetFileSizeEx(file, &size) && size.QuadPart >= 0 &&
        static_cast<uint64_t>(size.QuadPart) <= LargestTrustFile) {
        const size_t total = static_cast<size_t>(size.QuadPart);
        text = static_cast<char *>(HeapAlloc(GetProcessHeap(), 0, total + 1));
        size_t done = 0;
        while (text != nullptr && done < total) {
            DWORD got = 0;
            if (!ReadFile(file, text + done, static_cast<DWORD>(total - done), &got, nullptr) ||
                got == 0)
                break;
            done += got;
        }
        if (text != nullptr && done == total) {
            text[total] = '\0';
            *length = total;
        } else if (text != nullptr) {
            HeapFree(GetProcessHeap(), 0, text);
            text = nullptr;
        }
    }
    CloseHandle(file);
    return text;
}

// Adds every PEM certificate of the file to store (when not null); gives how many there were, or
// 0 with why the file cannot serve in *cause.
int AddPemCertificates(const char *path, HCERTSTORE store, TlsFailure *cause) {
    size_t length = 0;
    char *text = ReadWholeFile(path, &length, cause);
    if (text == nullptr)
        return 0;
    // The binary form of a certificate is shorter than its text.
    BYTE *binary = static_cast<BYTE *>(HeapAlloc(GetProcessHeap(), 0, length + 1));
    int count = 0;
    static const char Begin[] = "-----BEGIN CERTIFICATE-----";
    static const char End[] = "-----END CERTIFICATE-----";
    const char *next = text;
    while (binary != nullptr) {
        const char *begin = strstr(next, Begin);
        const char *end = begin != nullptr ? strstr(begin, End) : nullptr;
        if (end == nullptr)
            break;
        end += sizeof End - 1;
        DWORD size = static_cast<DWORD>(length + 1);
        if (CryptStringToBinaryA(begin, static_cast<DWORD>(end - begin), CRYPT_STRING_BASE64HEADER,
                                 binary, &size, nullptr, nullptr)) {
            PCCERT_CONTEXT certificate =
                CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, binary, size);
            if (certificate != nullptr) {
                if (store == nullptr || CertAddCertificateContextToStore(
                                            store, certificate, CERT_STORE_ADD_ALWAYS, nullptr))
                    ++count;
                CertFreeCertificateContext(certificate);
            }
        }
        next = end;
    }
    if (count == 0)
        // A certificate in DER starts with a SEQUENCE: told apart so that the report can say so.
        *cause = length == 0                                  ? TlsFailure::TrustEmpty
                 : static_cast<unsigned char>(text[0]) == 0x30 ? TlsFailure::TrustNotPem
                                                               : TlsFailure::TrustNoCertificate;
    if (binary != nullptr)
        HeapFree(GetProcessHeap(), 0, binary);
    HeapFree(GetProcessHeap(), 0, text);
    return count;
}

constexpr DWORD Encoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// An extension of the certificate decoded by crypt32 into memory of its own (LocalFree), or null
// when the certificate has none or it cannot be decoded.
template <typename Decoded>
Decoded *DecodeExtension(PCCERT_CONTEXT certificate, const char *oid, LPCSTR structure) {
    const CERT_EXTENSION *extension = CertFindExtension(oid, certificate->pCertInfo->cExtension,
                                                        certificate->pCertInfo->rgExtension);
    if (extension == nullptr)
        return nullptr;
    Decoded *decoded = nullptr;
    DWORD size = 0;
    if (!CryptDecodeObjectEx(Encoding, structure, extension->Value.pbData, extension->Value.cbData,
                             CRYPT_DECODE_ALLOC_FLAG, nullptr, &decoded, &size))
        return nullptr;
    return decoded;
}

// The certificate's subject alternative names, or null.
CERT_ALT_NAME_INFO *AlternativeNames(PCCERT_CONTEXT certificate) {
    return DecodeExtension<CERT_ALT_NAME_INFO>(certificate, szOID_SUBJECT_ALT_NAME2,
                                               X509_ALTERNATE_NAME);
}

// A DNS name entry as ASCII text; false when it holds anything else (it names no ASCII host).
bool AsciiName(const wchar_t *wide, char *out, size_t capacity, size_t *length) {
    size_t i = 0;
    for (; wide[i] != 0; ++i) {
        if (i + 1 >= capacity || wide[i] > 0x7e || wide[i] < 0x20)
            return false;
        out[i] = static_cast<char>(wide[i]);
    }
    out[i] = '\0';
    *length = i;
    return true;
}

// Calls visit(text, length) for each common name of the certificate's subject, until it gives
// true; gives whether one did.
template <typename Visit> bool ForEachCommonName(PCCERT_CONTEXT certificate, Visit visit) {
    CERT_NAME_INFO *subject = nullptr;
    DWORD size = 0;
    if (!CryptDecodeObjectEx(Encoding, X509_NAME, certificate->pCertInfo->Subject.pbData,
                             certificate->pCertInfo->Subject.cbData, CRYPT_DECODE_ALLOC_FLAG,
                             nullptr, &subject, &size))
        return false;
    bool done = false;
    for (DWORD r = 0; r < subject->cRDN && !done; ++r) {
        const CERT_RDN &rdn = subject->rgRDN[r];
        for (DWORD a = 0; a < rdn.cRDNAttr && !done; ++a) {
            const CERT_RDN_ATTR &attribute = rdn.rgRDNAttr[a];
            if (strcmp(attribute.pszObjId, szOID_COMMON_NAME) != 0)
                continue;
            char text[256];
            const DWORD got = CertRDNValueToStrA(attribute.dwValueType,
                                                 const_cast<CERT_RDN_VALUE_BLOB *>(&attribute.Value),
                                                 text, sizeof text);
            if (got > 1)
                done = visit(text, static_cast<size_t>(got - 1));
        }
    }
    LocalFree(subject);
    return done;
}

// 1 when the certificate names host by the rules of names.h: a DNS name entry, or, when it has
// none, a common name.
bool NamesHost(PCCERT_CONTEXT certificate, const char *host) {
    CERT_ALT_NAME_INFO *names = AlternativeNames(certificate);
    bool anyName = false, found = false;
    for (DWORD i = 0; names != nullptr && i < names->cAltEntry && !found; ++i) {
        const CERT_ALT_NAME_ENTRY &entry = names->rgAltEntry[i];
        if (entry.dwAltNameChoice != CERT_ALT_NAME_DNS_NAME)
            continue;
        anyName = true;
        char text[256];
        size_t length = 0;
        found = AsciiName(entry.pwszDNSName, text, sizeof text, &length) &&
                NameMatches(text, length, host);
    }
    if (names != nullptr)
        LocalFree(names);
    if (found || anyName)
        return found;
    return ForEachCommonName(certificate, [&](const char *text, size_t length) {
        return NameMatches(text, length, host);
    });
}

// The first name the certificate gives, for the report: a DNS name, else an IP address entry,
// else its common name; empty when it has none that is text.
void FirstName(PCCERT_CONTEXT certificate, char *out, size_t capacity) {
    out[0] = '\0';
    CERT_ALT_NAME_INFO *names = AlternativeNames(certificate);
    bool found = false;
    static const DWORD Kinds[] = {CERT_ALT_NAME_DNS_NAME, CERT_ALT_NAME_IP_ADDRESS};
    for (const DWORD kind : Kinds) {
        for (DWORD i = 0; names != nullptr && i < names->cAltEntry && !found; ++i) {
            const CERT_ALT_NAME_ENTRY &entry = names->rgAltEntry[i];
            if (entry.dwAltNameChoice != kind)
                continue;
            size_t length = 0;
            found = kind == CERT_ALT_NAME_DNS_NAME
                        ? AsciiName(entry.pwszDNSName, out, capacity, &length)
                        : FormatAddressEntry(entry.IPAddress.pbData, entry.IPAddress.cbData, out,
                                             capacity);
        }
    }
    if (names != nullptr)
        LocalFree(names);
    if (found)
        return;
    out[0] = '\0';
    (void)ForEachCommonName(certificate, [&](const char *text, size_t length) {
        return CopyName(text, length, out, capacity);
    });
}

// 1 when one of the certificate's IP address entries is the address.
bool NamesAddress(PCCERT_CONTEXT certificate, const char *addressText) {
    // The address's bytes: four for a dotted address, sixteen for an IPv6 literal.
    uint8_t address[16];
    DWORD length = 4;
    const uint32_t v4 = platform::ParseDottedAddress(addressText);
    platform::NetAddress v6;
    if (platform::ParseIpv6Address(addressText, &v6) == 1) {
        memcpy(address, v6.bytes, 16);
        length = 16;
    } else {
        memcpy(address, &v4, 4);
    }
    CERT_ALT_NAME_INFO *names = AlternativeNames(certificate);
    if (names == nullptr)
        return false;
    bool found = false;
    for (DWORD i = 0; i < names->cAltEntry && !found; ++i) {
        const CERT_ALT_NAME_ENTRY &entry = names->rgAltEntry[i];
        found = entry.dwAltNameChoice == CERT_ALT_NAME_IP_ADDRESS &&
                entry.IPAddress.cbData == length &&
                memcmp(entry.IPAddress.pbData, address, length) == 0;
    }
    LocalFree(names);
    return found;
}

// Whether store holds this very certificate (the same encoded bytes).
bool StoreHolds(HCERTSTORE store, PCCERT_CONTEXT certificate) {
    PCCERT_CONTEXT next = nullptr;
    while ((next = CertEnumCertificatesInStore(store, next)) != nullptr) {
        if (next->cbCertEncoded == certificate->cbCertEncoded &&
            memcmp(next->pbCertEncoded, certificate->pbCertEncoded, next->cbCertEncoded) == 0) {
            CertFreeCertificateContext(next);
            return true;
        }
    }
    return false;
}

// The size of the certificate's key in bits, and whether its kind has a minimum here.
bool KeyTooSmall(PCCERT_CONTEXT certificate) {
    CERT_PUBLIC_KEY_INFO &key = certificate->pCertInfo->SubjectPublicKeyInfo;
    const char *algorithm = key.Algorithm.pszObjId;
    if (strcmp(algorithm, szOID_ECC_PUBLIC_KEY) == 0) {
        // The point as it is sent: 04 X Y, or 02/03 X.
        const DWORD bytes = key.PublicKey.cbData;
        if (bytes < 1)
            return true;
        const DWORD coordinate = key.PublicKey.pbData[0] == 4 ? (bytes - 1) / 2 : bytes - 1;
        return coordinate * 8 < 224;
    }
    if (strcmp(algorithm, szOID_RSA_RSA) == 0 || strcmp(algorithm, "1.2.840.113549.1.1.10") == 0 ||
        strcmp(algorithm, szOID_X957_DSA) == 0 || strcmp(algorithm, szOID_OIWSEC_dsa) == 0)
        return CertGetPublicKeyLength(Encoding, &key) < 2048;
    return false;
}

// Whether the certificate is signed with SHA-1 or a digest weaker still.
bool WeakDigest(PCCERT_CONTEXT certificate) {
    static const char *const Weak[] = {
        "1.2.840.113549.1.1.5", // sha1WithRSAEncryption
        "1.2.840.113549.1.1.4", // md5WithRSAEncryption
        "1.2.840.113549.1.1.3", // md4WithRSAEncryption
        "1.2.840.113549.1.1.2", // md2WithRSAEncryption
        "1.3.14.3.2.29",        // sha1WithRSA (OIW)
        "1.3.14.3.2.27",        // dsaWithSHA1 (OIW)
        "1.3.14.3.2.3",         // md5WithRSA (OIW)
        "1.2.840.10040.4.3",    // dsa-with-sha1
        "1.2.840.10045.4.1",    // ecdsa-with-SHA1
    };
    for (const char *oid : Weak)
        if (strcmp(certificate->pCertInfo->SignatureAlgorithm.pszObjId, oid) == 0)
            return true;
    return false;
}

// Whether the certificate holds a critical extension that the checks here do not know.
bool UnknownCriticalExtension(PCCERT_CONTEXT certificate) {
    static const char *const Known[] = {
        "2.5.29.15", "2.5.29.17", "2.5.29.19", "2.5.29.32", "2.5.29.37",
        "2.5.29.36", "2.5.29.30", "2.5.29.33", "2.5.29.54", "2.16.840.1.113730.1.1",
    };
    const CERT_INFO *info = certificate->pCertInfo;
    for (DWORD i = 0; i < info->cExtension; ++i) {
        if (!info->rgExtension[i].fCritical)
            continue;
        bool known = false;
        for (const char *oid : Known)
            known = known || strcmp(info->rgExtension[i].pszObjId, oid) == 0;
        if (!known)
            return true;
    }
    return false;
}

// Whether an extended key usage of the certificate leaves server authentication out.
bool NotForServers(PCCERT_CONTEXT certificate) {
    CERT_ENHKEY_USAGE *usage = DecodeExtension<CERT_ENHKEY_USAGE>(
        certificate, szOID_ENHANCED_KEY_USAGE, X509_ENHANCED_KEY_USAGE);
    if (usage == nullptr)
        return CertFindExtension(szOID_ENHANCED_KEY_USAGE, certificate->pCertInfo->cExtension,
                                 certificate->pCertInfo->rgExtension) != nullptr;
    bool server = false;
    for (DWORD i = 0; i < usage->cUsageIdentifier; ++i)
        server = server || strcmp(usage->rgpszUsageIdentifier[i], szOID_PKIX_KP_SERVER_AUTH) == 0;
    LocalFree(usage);
    return !server;
}

// Whether the server's certificate has a key usage that allows none of what a server does with
// its key (sign, encipher, agree).
bool LeafKeyUnusable(PCCERT_CONTEXT certificate) {
    BYTE bits[2] = {0, 0};
    if (!CertGetIntendedKeyUsage(Encoding, certificate->pCertInfo, bits, sizeof bits))
        return false;
    return (bits[0] & (CERT_DIGITAL_SIGNATURE_KEY_USAGE | CERT_KEY_ENCIPHERMENT_KEY_USAGE |
                       CERT_KEY_AGREEMENT_KEY_USAGE)) == 0;
}

// What the basic constraints of an issuer at position depth (1: the server's issuer) allow: None,
// NotCa (no basic constraints or CA:FALSE; a v1 certificate, without extensions, counts as a CA),
// or PathLength.
TlsFailure IssuerConstraints(PCCERT_CONTEXT certificate, DWORD depth) {
    if (certificate->pCertInfo->dwVersion == CERT_V1)
        return TlsFailure::None;
    CERT_BASIC_CONSTRAINTS2_INFO *constraints = DecodeExtension<CERT_BASIC_CONSTRAINTS2_INFO>(
        certificate, szOID_BASIC_CONSTRAINTS2, X509_BASIC_CONSTRAINTS2);
    if (constraints == nullptr)
        return TlsFailure::NotCa;
    TlsFailure result = TlsFailure::None;
    if (!constraints->fCA)
        result = TlsFailure::NotCa;
    else if (constraints->fPathLenConstraint && depth - 1 > constraints->dwPathLenConstraint)
        result = TlsFailure::PathLength;
    LocalFree(constraints);
    return result;
}

// The chain's certificates from the server's up to its anchor, held to the library's own rules,
// in the order OpenSSL checks them, so that both backends name the same cause first. anchor is
// the index of the certificate the chain ends at; trusted, whether it is trusted as an anchor.
TlsFailure CheckChain(const CERT_SIMPLE_CHAIN *simple, DWORD anchor, bool trusted,
                      const char *serverName, int isAddress, uint32_t *code,
                      TlsFailureDetail *detail) {
    DWORD errors = 0;
    for (DWORD i = 0; i <= anchor; ++i)
        errors |= simple->rgpElement[i]->TrustStatus.dwErrorStatus;
    if (anchor + 1 == simple->cElement)
        errors |= simple->TrustStatus.dwErrorStatus;
    const PCCERT_CONTEXT leaf = simple->rgpElement[0]->pCertContext;
    auto certificate = [&](DWORD i) { return simple->rgpElement[i]->pCertContext; };
    if (!trusted) {
        if ((errors & CERT_TRUST_IS_UNTRUSTED_ROOT) != 0) {
            *code = static_cast<uint32_t>(CERT_E_UNTRUSTEDROOT);
            return simple->cElement == 1 ? TlsFailure::SelfSigned : TlsFailure::UnknownIssuer;
        }
        *code = static_cast<uint32_t>(CERT_E_CHAINING);
        return TlsFailure::IssuerNotFound;
    }
    errors &= ~static_cast<DWORD>(CERT_TRUST_IS_UNTRUSTED_ROOT | CERT_TRUST_IS_PARTIAL_CHAIN);
    // Basic constraints and usage, from the server's certificate up.
    for (DWORD i = 1; i <= anchor; ++i) {
        const TlsFailure constraints = IssuerConstraints(certificate(i), i);
        if (constraints != TlsFailure::None) {
            *code = static_cast<uint32_t>(TRUST_E_BASIC_CONSTRAINTS);
            return constraints;
        }
    }
    if ((errors & CERT_TRUST_INVALID_BASIC_CONSTRAINTS) != 0) {
        *code = static_cast<uint32_t>(TRUST_E_BASIC_CONSTRAINTS);
        return TlsFailure::NotCa;
    }
    bool unusable = LeafKeyUnusable(leaf) || (errors & CERT_TRUST_IS_NOT_VALID_FOR_USAGE) != 0;
    for (DWORD i = 0; i < anchor && !unusable; ++i)
        unusable = NotForServers(certificate(i));
    if (unusable) {
        *code = static_cast<uint32_t>(CERT_E_WRONG_USAGE);
        return TlsFailure::Usage;
    }
    for (DWORD i = 0; i <= anchor; ++i)
        if (UnknownCriticalExtension(certificate(i))) {
            *code = static_cast<uint32_t>(CERT_E_CRITICAL);
            return TlsFailure::CriticalExtension;
        }
    if ((errors & CERT_TRUST_INVALID_EXTENSION) != 0) {
        *code = static_cast<uint32_t>(CERT_E_CRITICAL);
        return TlsFailure::CriticalExtension;
    }
    // Key sizes on the whole chain, the anchor's too; digests below the anchor, whose own
    // signature nobody checks.
    for (DWORD i = 0; i <= anchor; ++i)
        if (KeyTooSmall(certificate(i))) {
            *code = static_cast<uint32_t>(NTE_BAD_KEY);
            return TlsFailure::WeakKey;
        }
    for (DWORD i = 0; i < anchor; ++i)
        if (WeakDigest(certificate(i))) {
            *code = static_cast<uint32_t>(NTE_BAD_ALGID);
            return TlsFailure::WeakDigest;
        }
    constexpr DWORD NameConstraintErrors =
        CERT_TRUST_INVALID_NAME_CONSTRAINTS | CERT_TRUST_HAS_NOT_SUPPORTED_NAME_CONSTRAINT |
        CERT_TRUST_HAS_NOT_DEFINED_NAME_CONSTRAINT | CERT_TRUST_HAS_NOT_PERMITTED_NAME_CONSTRAINT |
        CERT_TRUST_HAS_EXCLUDED_NAME_CONSTRAINT;
    if ((errors & NameConstraintErrors) != 0) {
        *code = static_cast<uint32_t>(CERT_E_INVALID_NAME);
        return TlsFailure::NameConstraints;
    }
    if (isAddress ? !NamesAddress(leaf, serverName) : !NamesHost(leaf, serverName)) {
        *code = static_cast<uint32_t>(CERT_E_CN_NO_MATCH);
        if (detail != nullptr)
            FirstName(leaf, detail->presentedName, sizeof detail->presentedName);
        return TlsFailure::NameMismatch;
    }
    // Dates: the highest certificate out of them decides, as in OpenSSL's walk from the anchor.
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    for (DWORD i = anchor + 1; i-- > 0;) {
        if ((simple->rgpElement[i]->TrustStatus.dwErrorStatus & CERT_TRUST_IS_NOT_TIME_VALID) != 0) {
            *code = static_cast<uint32_t>(CERT_E_EXPIRED);
            return CompareFileTime(&now, &certificate(i)->pCertInfo->NotBefore) < 0
                       ? TlsFailure::NotYetValid
                       : TlsFailure::Expired;
        }
    }
    errors &= ~static_cast<DWORD>(CERT_TRUST_IS_NOT_TIME_VALID);
    if (errors != 0) {
        *code = (errors & CERT_TRUST_IS_NOT_SIGNATURE_VALID) != 0
                    ? static_cast<uint32_t>(TRUST_E_CERT_SIGNATURE)
                    : static_cast<uint32_t>(CERT_E_CHAINING);
        return TlsFailure::NotTrusted;
    }
    return TlsFailure::None;
}

// The server's certificate checked (tls.h): a chain built by crypt32 with the trusted roots (those
// of trustFile alone when it is given) and asked for server authentication, then held to the
// library's own rules by CheckChain. The system's SSL policy is not asked: what it allows differs
// from one system to the next (under Wine it is lax).
TlsFailure VerifyServer(TlsSession *session, const char *serverName, int isAddress,
                        const char *trustFile, uint32_t *code, TlsFailureDetail *detail) {
    PCCERT_CONTEXT certificate = nullptr;
    SECURITY_STATUS status = Sspi()->QueryContextAttributesA(
        &session->context, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &certificate);
    if (status != SEC_E_OK || certificate == nullptr) {
        *code = static_cast<uint32_t>(status);
        return TlsFailure::Handshake;
    }

    TlsFailure result = TlsFailure::None;
    HCERTSTORE roots = nullptr;
    HCERTCHAINENGINE engine = nullptr; // null: the system's roots
    if (trustFile != nullptr) {
        roots = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr);
        CERT_CHAIN_ENGINE_CONFIG config;
        memset(&config, 0, sizeof config);
        config.cbSize = ChainEngineConfigSize;
        config.hExclusiveRoot = roots;
        TlsFailure cause = TlsFailure::TrustUnreadable;
        if (roots == nullptr || AddPemCertificates(trustFile, roots, &cause) <= 0) {
            *code = roots == nullptr ? static_cast<uint32_t>(GetLastError()) : 0;
            result = cause;
        } else if (!CertCreateCertificateChainEngine(&config, &engine)) {
            *code = static_cast<uint32_t>(GetLastError());
            result = TlsFailure::Setup;
        }
    }

    const CERT_CHAIN_CONTEXT *chain = nullptr;
    if (result == TlsFailure::None) {
        CERT_CHAIN_PARA para;
        memset(&para, 0, sizeof para);
        para.cbSize = sizeof para;
        // The chain is asked for server authentication.
        static char ServerAuthentication[] = szOID_PKIX_KP_SERVER_AUTH;
        char *usages[1] = {ServerAuthentication};
        para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
        para.RequestedUsage.Usage.cUsageIdentifier = 1;
        para.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
        // Nothing is fetched from the network while the chain is built.
        const DWORD flags = CERT_CHAIN_DISABLE_AUTH_ROOT_AUTO_UPDATE | CERT_CHAIN_CACHE_END_CERT;
        if (!CertGetCertificateChain(engine, certificate, nullptr, certificate->hCertStore, &para,
                                     flags, nullptr, &chain)) {
            *code = static_cast<uint32_t>(GetLastError());
            result = TlsFailure::NotTrusted;
            chain = nullptr;
        } else if (chain->cChain == 0 || chain->rgpChain[0]->cElement == 0) {
            *code = static_cast<uint32_t>(CERT_E_CHAINING);
            result = TlsFailure::IssuerNotFound;
        }
    }
    if (result == TlsFailure::None) {
        const CERT_SIMPLE_CHAIN *simple = chain->rgpChain[0];
        // The anchor: with a trust file, the first certificate from the server's up that the
        // file holds (an intermediate ends the chain as a root would); else the chain's top,
        // trusted when crypt32 found it among the system's roots.
        DWORD anchor = simple->cElement - 1;
        bool trusted = false;
        if (roots != nullptr) {
            for (DWORD i = 0; i < simple->cElement && !trusted; ++i)
                if (StoreHolds(roots, simple->rgpElement[i]->pCertContext)) {
                    anchor = i;
                    trusted = true;
                }
        } else {
            trusted = (simple->TrustStatus.dwErrorStatus &
                       (CERT_TRUST_IS_UNTRUSTED_ROOT | CERT_TRUST_IS_PARTIAL_CHAIN)) == 0;
        }
        result = CheckChain(simple, anchor, trusted, serverName, isAddress, code, detail);
    }

    if (chain != nullptr)
        CertFreeCertificateChain(chain);
    if (engine != nullptr)
        CertFreeCertificateChainEngine(engine);
    if (roots != nullptr)
        CertCloseStore(roots, 0);
    CertFreeCertificateContext(certificate);
    return result;
}

bool IsProtocolFailure(SECURITY_STATUS status) {
    return status == SEC_E_ALGORITHM_MISMATCH || status == SEC_E_UNSUPPORTED_FUNCTION;
}

// Whether the server's first bytes are a ServerHello of a version before TLS 1.2. Some Schannel
// versions give such a handshake a general internal error.
bool ServerOffersOlderProtocol(const uint8_t *bytes, size_t length) {
    constexpr uint8_t Handshake = 0x16, ServerHello = 0x02;
    return length >= 11 && bytes[0] == Handshake && bytes[5] == ServerHello &&
           (bytes[9] << 8 | bytes[10]) < 0x0303;
}

// Whether the server's first bytes are a protocol_version alert.
bool ServerRefusedVersion(const uint8_t *bytes, size_t length) {
    constexpr uint8_t Alert = 0x15, ProtocolVersion = 70;
    return length >= 7 && bytes[0] == Alert && bytes[6] == ProtocolVersion;
}

uint32_t Big(const uint8_t *bytes, int count) {
    uint32_t value = 0;
    for (int i = 0; i < count; ++i)
        value = value << 8 | bytes[i];
    return value;
}

// Whether a ClientHello record offers TLS 1.3 (0x0304 among its supported_versions).
bool HelloOffersTls13(const uint8_t *bytes, size_t length) {
    // Record header 5, handshake header 4, version 2, random 32.
    size_t at = 5 + 4 + 2 + 32;
    if (length < at + 1 || bytes[0] != 0x16 || bytes[5] != 0x01)
        return false;
    at += 1 + bytes[at]; // session id
    if (at + 2 > length)
        return false;
    at += 2 + Big(bytes + at, 2); // cipher suites
    if (at + 1 > length)
        return false;
    at += 1 + bytes[at]; // compression methods
    if (at + 2 > length)
        return false;
    const size_t end = at + 2 + Big(bytes + at, 2);
    at += 2;
    while (at + 4 <= end && end <= length) {
        const uint32_t type = Big(bytes + at, 2), size = Big(bytes + at + 2, 2);
        at += 4;
        if (at + size > end)
            return false;
        if (type == 43 && size >= 1) {
            for (size_t v = at + 1; v + 2 <= at + size && v + 2 <= at + 1 + bytes[at]; v += 2)
                if (Big(bytes + v, 2) == 0x0304)
                    return true;
        }
        at += size;
    }
    return false;
}

// The server's certificate as its Certificate message of TLS 1.2 carried it in the clear, or null.
PCCERT_CONTEXT CertificateOfFlight(const uint8_t *flight, size_t length, uint8_t *messages,
                                   size_t capacity) {
    // The handshake messages, out of their records.
    size_t have = 0;
    for (size_t at = 0; at + 5 <= length;) {
        const size_t size = Big(flight + at + 3, 2);
        if (at + 5 + size > length)
            break;
        if (flight[at] == 0x16 && have + size <= capacity) {
            memcpy(messages + have, flight + at + 5, size);
            have += size;
        } else if (flight[at] != 0x16) {
            break;
        }
        at += 5 + size;
    }
    for (size_t at = 0; at + 4 <= have;) {
        const size_t size = Big(messages + at + 1, 3);
        if (at + 4 + size > have)
            break;
        if (messages[at] == 11 && size >= 6) {
            const uint8_t *list = messages + at + 4;
            const size_t first = Big(list + 3, 3);
            if (6 + first > size)
                return nullptr;
            return CertCreateCertificateContext(Encoding, list + 6, static_cast<DWORD>(first));
        }
        at += 4 + size;
    }
    return nullptr;
}

// Every TLS record starts with one of the record types 20 to 23.
bool IsRecordStart(uint8_t byte) {
    return byte >= 0x14 && byte <= 0x17;
}

// Why a handshake failed that Schannel gave up with status: a server of an older protocol, or of
// TLS 1.3 alone where our hello could not offer it; a server's certificate whose key usage rules
// its key out; else the handshake.
TlsFailure HandshakeFailure(TlsSession *session, SECURITY_STATUS status) {
    const uint8_t *first = session->flight;
    const size_t length = session->flightLength;
    if (ServerRefusedVersion(first, length) || IsProtocolFailure(status))
        return session->offeredTls13 || !ServerRefusedVersion(first, length)
                   ? TlsFailure::NoCommonProtocol
                   : TlsFailure::Tls13Only;
    if (ServerOffersOlderProtocol(first, length))
        return TlsFailure::NoCommonProtocol;
    // The receive buffer is free once the handshake has failed: the messages go into it.
    PCCERT_CONTEXT certificate =
        CertificateOfFlight(first, length, session->buffer, sizeof session->buffer);
    const bool unusable = certificate != nullptr && LeafKeyUnusable(certificate);
    if (certificate != nullptr)
        CertFreeCertificateContext(certificate);
    return unusable ? TlsFailure::Usage : TlsFailure::Handshake;
}

} // namespace

TlsFailure CheckTrustFile(const char *pemFile) {
    TlsFailure cause = TlsFailure::None;
    return AddPemCertificates(pemFile, nullptr, &cause) > 0 ? TlsFailure::None : cause;
}

TlsSession *StartTlsSession(const Transport &transport, const char *serverName, int isAddress,
                            const char *trustFile, TlsFailure *failure, uint32_t *error,
                            TlsFailureDetail *detail) {
    if (detail != nullptr)
        detail->presentedName[0] = '\0';
    char name[256];
    if (!ServerNameOf(serverName, name, sizeof name)) {
        Fail(failure, error, TlsFailure::Setup, ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    serverName = name;
    if (Sspi() == nullptr) {
        Fail(failure, error, TlsFailure::Setup, static_cast<uint32_t>(GetLastError()));
        return nullptr;
    }
    TlsSession *session = static_cast<TlsSession *>(
        HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(TlsSession)));
    if (session == nullptr) {
        Fail(failure, error, TlsFailure::Setup, ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    session->transport = transport;
    auto failed = [&](TlsFailure why, uint32_t code) {
        Fail(failure, error, why, code);
        FreeSession(session);
        return nullptr;
    };

    SCHANNEL_CRED credentials;
    memset(&credentials, 0, sizeof credentials);
    credentials.dwVersion = SCHANNEL_CRED_VERSION;
    // TLS 1.2 and 1.3 by their own flags: the default set of some headers stops at TLS 1.0.
    credentials.grbitEnabledProtocols = SP_PROT_TLS1_2_CLIENT | SP_PROT_TLS1_3_CLIENT;
    credentials.dwFlags =
        SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS | SCH_USE_STRONG_CRYPTO;
    TimeStamp expiry;
    SECURITY_STATUS status = Sspi()->AcquireCredentialsHandleA(
        nullptr, const_cast<char *>(UNISP_NAME_A), SECPKG_CRED_OUTBOUND, nullptr, &credentials,
        nullptr, nullptr, &session->credentials, &expiry);
    if (status != SEC_E_OK)
        return failed(IsProtocolFailure(status) ? TlsFailure::NoCommonProtocol : TlsFailure::Setup,
                      static_cast<uint32_t>(status));
    session->haveCredentials = true;

    // An address is no server name and does not go out as one.
    char *target = isAddress ? nullptr : const_cast<char *>(serverName);
    bool first = true;
    for (;;) {
        // The buffer descriptions are made anew for every call: the package rewrites their types.
        SecBuffer in[2];
        in[0].BufferType = SECBUFFER_TOKEN;
        in[0].pvBuffer = session->buffer;
        in[0].cbBuffer = static_cast<unsigned long>(session->encryptedLength);
        in[1].BufferType = SECBUFFER_EMPTY;
        in[1].pvBuffer = nullptr;
        in[1].cbBuffer = 0;
        SecBufferDesc inDescription = {SECBUFFER_VERSION, 2, in};
        SecBuffer out[1];
        out[0].BufferType = SECBUFFER_TOKEN;
        out[0].pvBuffer = nullptr;
        out[0].cbBuffer = 0;
        SecBufferDesc outDescription = {SECBUFFER_VERSION, 1, out};
        unsigned long attributes = 0;
        status = Sspi()->InitializeSecurityContextA(
            &session->credentials, first ? nullptr : &session->context, target, ContextRequests, 0,
            0, first ? nullptr : &inDescription, 0, first ? &session->context : nullptr,
            &outDescription, &attributes, &expiry);
        if (first && (status == SEC_I_CONTINUE_NEEDED || status == SEC_E_OK))
            session->haveContext = true;
        first = false;
        if (out[0].pvBuffer != nullptr) {
            if (status == SEC_I_CONTINUE_NEEDED && session->flightLength == 0)
                session->offeredTls13 = session->offeredTls13 ||
                                        HelloOffersTls13(static_cast<const uint8_t *>(out[0].pvBuffer),
                                                         out[0].cbBuffer);
            uint32_t sendError = 0;
            const bool sent = out[0].cbBuffer == 0 ||
                              SendAll(session, static_cast<const uint8_t *>(out[0].pvBuffer),
                                      out[0].cbBuffer, &sendError);
            Sspi()->FreeContextBuffer(out[0].pvBuffer);
            if (!sent && (status == SEC_I_CONTINUE_NEEDED || status == SEC_E_OK))
                return failed(TlsFailure::Closed, sendError);
        }
        if (status == SEC_E_INCOMPLETE_MESSAGE) {
            // Nothing was taken: read more of the same record.
        } else if (status == SEC_I_CONTINUE_NEEDED || status == SEC_E_OK ||
                   status == SEC_I_INCOMPLETE_CREDENTIALS) {
            // What the package left unread belongs to the next step (or is the first data).
            if (in[1].BufferType == SECBUFFER_EXTRA && in[1].cbBuffer > 0 &&
                in[1].cbBuffer <= session->encryptedLength) {
                session->encryptedStart = session->encryptedLength - in[1].cbBuffer;
                session->encryptedLength = in[1].cbBuffer;
                memmove(session->buffer, session->buffer + session->encryptedStart,
                        session->encryptedLength);
                session->encryptedStart = 0;
            } else {
                session->encryptedLength = 0;
            }
            if (status == SEC_E_OK)
                break;
            // A server that asks for a client certificate goes on without one.
            if (status == SEC_I_INCOMPLETE_CREDENTIALS || session->encryptedLength > 0)
                continue;
        } else {
            return failed(HandshakeFailure(session, status), static_cast<uint32_t>(status));
        }
        uint32_t receiveError = 0;
        const size_t before = session->encryptedLength;
        switch (ReceiveMore(session, &receiveError)) {
        case Received::Bytes: {
            // An answer that is no TLS at all (a plain HTTP server on this port) fails at once.
            if (!IsRecordStart(session->buffer[0]))
                return failed(TlsFailure::Handshake, static_cast<uint32_t>(SEC_E_ILLEGAL_MESSAGE));
            const size_t got = session->encryptedLength - before;
            const size_t room = sizeof session->flight - session->flightLength;
            const size_t kept = got < room ? got : room;
            memcpy(session->flight + session->flightLength, session->buffer + before, kept);
            session->flightLength += kept;
            break;
        }
        case Received::Closed:
            return failed(TlsFailure::Closed, static_cast<uint32_t>(WSAECONNRESET));
        case Received::Failed:
            return failed(TlsFailure::Closed, receiveError);
        case Received::Gave:
            return failed(TlsFailure::TimedOut, platform::TimedOutError);
        case Received::Stopped:
            return failed(TlsFailure::Cancelled, 0);
        case Received::Full:
            return failed(TlsFailure::Handshake, static_cast<uint32_t>(SEC_E_INTERNAL_ERROR));
        }
    }

    SecPkgContext_ConnectionInfo connection;
    memset(&connection, 0, sizeof connection);
    status = Sspi()->QueryContextAttributesA(&session->context, SECPKG_ATTR_CONNECTION_INFO,
                                             &connection);
    if (status != SEC_E_OK)
        return failed(TlsFailure::Handshake, static_cast<uint32_t>(status));
    session->protocol = connection.dwProtocol;
    // Whatever the package agreed on, nothing older than TLS 1.2 is used.
    if ((session->protocol & (SP_PROT_TLS1_2_CLIENT | SP_PROT_TLS1_3_CLIENT)) == 0)
        return failed(TlsFailure::NoCommonProtocol,
                      static_cast<uint32_t>(SEC_E_ALGORITHM_MISMATCH));
    uint32_t code = 0;
    const TlsFailure verified =
        VerifyServer(session, serverName, isAddress, trustFile, &code, detail);
    if (verified != TlsFailure::None)
        return failed(verified, code);
    status = Sspi()->QueryContextAttributesA(&session->context, SECPKG_ATTR_STREAM_SIZES,
                                             &session->sizes);
    if (status != SEC_E_OK ||
        session->sizes.cbHeader + session->sizes.cbTrailer + 1024 > sizeof session->sendBuffer)
        return failed(TlsFailure::Handshake, static_cast<uint32_t>(status));
    session->usable = true;
    return session;
}

int SendTls(TlsSession *session, const void *data, int32_t length, uint32_t *error) {
    if (length < 0) {
        if (error != nullptr)
            *error = WSAEINVAL;
        return 0;
    }
    const uint8_t *next = static_cast<const uint8_t *>(data);
    size_t left = static_cast<size_t>(length);
    const size_t room =
        sizeof session->sendBuffer - session->sizes.cbHeader - session->sizes.cbTrailer;
    const size_t largest =
        session->sizes.cbMaximumMessage < room ? session->sizes.cbMaximumMessage : room;
    while (left > 0) {
        const size_t count = left < largest ? left : largest;
        uint8_t *record = session->sendBuffer;
        memcpy(record + session->sizes.cbHeader, next, count);
        SecBuffer parts[4];
        parts[0] = {session->sizes.cbHeader, SECBUFFER_STREAM_HEADER, record};
        parts[1] = {static_cast<unsigned long>(count), SECBUFFER_DATA,
                    record + session->sizes.cbHeader};
        parts[2] = {session->sizes.cbTrailer, SECBUFFER_STREAM_TRAILER,
                    record + session->sizes.cbHeader + count};
        parts[3] = {0, SECBUFFER_EMPTY, nullptr};
        SecBufferDesc description = {SECBUFFER_VERSION, 4, parts};
        const SECURITY_STATUS status =
            Sspi()->EncryptMessage(&session->context, 0, &description, 0);
        if (status != SEC_E_OK) {
            if (error != nullptr)
                *error = static_cast<uint32_t>(status);
            session->usable = false;
            return 0;
        }
        if (!SendAll(session, record, parts[0].cbBuffer + parts[1].cbBuffer + parts[2].cbBuffer,
                     error)) {
            session->usable = false;
            return 0;
        }
        next += count;
        left -= count;
    }
    return 1;
}

int32_t ReceiveTls(TlsSession *session, void *buffer, int32_t capacity, TlsFailure *failure,
                   uint32_t *error) {
    if (capacity <= 0) {
        Fail(failure, error, TlsFailure::Setup, WSAEINVAL);
        return -1;
    }
    for (;;) {
        if (session->plainLength > 0) {
            const size_t count = session->plainLength < static_cast<size_t>(capacity)
                                     ? session->plainLength
                                     : static_cast<size_t>(capacity);
            memcpy(buffer, session->plain, count);
            session->plain += count;
            session->plainLength -= count;
            return static_cast<int32_t>(count);
        }
        if (!session->usable)
            return 0;
        if (session->encryptedLength > 0) {
            SecBuffer parts[4];
            parts[0] = {static_cast<unsigned long>(session->encryptedLength), SECBUFFER_DATA,
                        session->buffer + session->encryptedStart};
            parts[1] = {0, SECBUFFER_EMPTY, nullptr};
            parts[2] = {0, SECBUFFER_EMPTY, nullptr};
            parts[3] = {0, SECBUFFER_EMPTY, nullptr};
            SecBufferDesc description = {SECBUFFER_VERSION, 4, parts};
            const SECURITY_STATUS status =
                Sspi()->DecryptMessage(&session->context, &description, 0, nullptr);
            if (status == SEC_E_OK || status == SEC_I_CONTEXT_EXPIRED ||
                status == SEC_I_RENEGOTIATE) {
                const size_t consumed = session->encryptedLength;
                size_t extra = 0;
                session->plain = nullptr;
                session->plainLength = 0;
                for (const SecBuffer &part : parts) {
                    if (part.BufferType == SECBUFFER_DATA && part.cbBuffer > 0) {
                        session->plain = static_cast<uint8_t *>(part.pvBuffer);
                        session->plainLength = part.cbBuffer;
                    } else if (part.BufferType == SECBUFFER_EXTRA && part.cbBuffer <= consumed) {
                        extra = part.cbBuffer;
                    }
                }
                // The undecrypted rest is the input's last bytes.
                session->encryptedStart += consumed - extra;
                session->encryptedLength = extra;
                if (status == SEC_I_RENEGOTIATE) {
                    // The renegotiation cannot be carried out here: the receive fails now rather
                    // than waiting for data that will not come.
                    session->usable = false;
                    Fail(failure, error, TlsFailure::Renegotiation, static_cast<uint32_t>(status));
                    return -1;
                }
                // The close alert: SEC_I_CONTEXT_EXPIRED, or, from some versions, SEC_E_OK
                // without any data.
                if (status == SEC_I_CONTEXT_EXPIRED || session->plainLength == 0) {
                    session->usable = false;
                    session->plainLength = 0;
                    return 0;
                }
                continue;
            }
            if (status != SEC_E_INCOMPLETE_MESSAGE) {
                session->usable = false;
                Fail(failure, error, TlsFailure::Handshake, static_cast<uint32_t>(status));
                return -1;
            }
        }
        uint32_t receiveError = 0;
        switch (ReceiveMore(session, &receiveError)) {
        case Received::Bytes:
            break;
        case Received::Closed:
            session->usable = false;
            return EndedWithoutCloseAlert;
        case Received::Failed:
            session->usable = false;
            Fail(failure, error, TlsFailure::Closed, receiveError);
            return -1;
        case Received::Gave:
            // A wait that gave up leaves the session as it was: the next receive goes on.
            return ReceiveTimedOut;
        case Received::Stopped:
            return ReceiveCancelled;
        case Received::Full:
            session->usable = false;
            Fail(failure, error, TlsFailure::Handshake,
                 static_cast<uint32_t>(SEC_E_INTERNAL_ERROR));
            return -1;
        }
    }
}

const char *TlsProtocolName(const TlsSession *session) {
    if ((session->protocol & SP_PROT_TLS1_3_CLIENT) != 0)
        return "TLSv1.3";
    if ((session->protocol & SP_PROT_TLS1_2_CLIENT) != 0)
        return "TLSv1.2";
    return "unknown";
}

void EndTlsSession(TlsSession *session, int sendCloseAlert) {
    if (session == nullptr)
        return;
    if (sendCloseAlert && session->usable) {
        DWORD shutdown = SCHANNEL_SHUTDOWN;
        SecBuffer control[1] = {{sizeof shutdown, SECBUFFER_TOKEN, &shutdown}};
        SecBufferDesc controlDescription = {SECBUFFER_VERSION, 1, control};
        if (Sspi()->ApplyControlToken(&session->context, &controlDescription) == SEC_E_OK) {
            SecBuffer out[1] = {{0, SECBUFFER_TOKEN, nullptr}};
            SecBufferDesc outDescription = {SECBUFFER_VERSION, 1, out};
            unsigned long attributes = 0;
            TimeStamp expiry;
            const SECURITY_STATUS status = Sspi()->InitializeSecurityContextA(
                &session->credentials, &session->context, nullptr, ContextRequests, 0, 0, nullptr,
                0, &session->context, &outDescription, &attributes, &expiry);
            if (out[0].pvBuffer != nullptr) {
                if ((status == SEC_E_OK || status == SEC_I_CONTEXT_EXPIRED) && out[0].cbBuffer > 0)
                    (void)SendAll(session, static_cast<const uint8_t *>(out[0].pvBuffer),
                                  out[0].cbBuffer, nullptr);
                Sspi()->FreeContextBuffer(out[0].pvBuffer);
            }
        }
    }
    FreeSession(session);
}

} // namespace korval::tls
