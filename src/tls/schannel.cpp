// TLS client sessions on Schannel through SSPI. Schannel is asked only to carry the protocol:
// the server's certificate is checked here, with a chain built by crypt32 and the SSL policy,
// because the automatic check of some Schannel versions lets a wrong name, an expired or an
// untrusted certificate through. Records are read into one large buffer (few receive calls make
// the speed) and decrypted in place; the caller takes the plain bytes in steps of its own. Every
// byte goes through the caller's transport, which does every wait.
#include "tls/tls.h"

#include "platform/platform.h"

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
// A trusted-certificate file larger than this is no file of roots.
constexpr uint64_t LargestTrustFile = 16u * 1024 * 1024;

constexpr DWORD ContextRequests = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT |
                                  ISC_REQ_CONFIDENTIALITY | ISC_REQ_ALLOCATE_MEMORY |
                                  ISC_REQ_STREAM | ISC_REQ_MANUAL_CRED_VALIDATION;

// The size of CERT_CHAIN_ENGINE_CONFIG up to hExclusiveTrustedPeople, as Windows 7 defined it;
// the larger size of later versions is refused by some crypt32 versions (E_INVALIDARG).
constexpr DWORD ChainEngineConfigSize =
    offsetof(CERT_CHAIN_ENGINE_CONFIG, hExclusiveTrustedPeople) + sizeof(HCERTSTORE);
// SECURITY_FLAG_IGNORE_CERT_CN_INVALID of wininet.h, which the SSL policy takes in fdwChecks.
constexpr DWORD PolicyIgnoresName = 0x00001000;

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
// no file on a disk.
char *ReadWholeFile(const char *path, size_t *length) {
    const HANDLE file = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return nullptr;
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

// Adds every PEM certificate of the file to store (when not null); gives how many there were,
// -1 when the file cannot be read.
int AddPemCertificates(const char *path, HCERTSTORE store) {
    size_t length = 0;
    char *text = ReadWholeFile(path, &length);
    if (text == nullptr)
        return -1;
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
    if (binary != nullptr)
        HeapFree(GetProcessHeap(), 0, binary);
    HeapFree(GetProcessHeap(), 0, text);
    return count;
}

// 1 when one of the certificate's IP address entries is the address: the SSL policy does not
// look at them everywhere.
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
    const CERT_EXTENSION *extension =
        CertFindExtension(szOID_SUBJECT_ALT_NAME2, certificate->pCertInfo->cExtension,
                          certificate->pCertInfo->rgExtension);
    if (extension == nullptr)
        return false;
    CERT_ALT_NAME_INFO *names = nullptr;
    DWORD size = 0;
    if (!CryptDecodeObjectEx(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, X509_ALTERNATE_NAME,
                             extension->Value.pbData, extension->Value.cbData,
                             CRYPT_DECODE_ALLOC_FLAG, nullptr, &names, &size))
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

// Whether a certificate that is out of its dates is so because its time has not come yet.
bool NotYetValid(const CERT_CHAIN_CONTEXT *chain) {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    const CERT_SIMPLE_CHAIN *simple = chain->rgpChain[0];
    for (DWORD i = 0; i < simple->cElement; ++i) {
        const CERT_CHAIN_ELEMENT *element = simple->rgpElement[i];
        if ((element->TrustStatus.dwErrorStatus & CERT_TRUST_IS_NOT_TIME_VALID) != 0)
            return CompareFileTime(&now, &element->pCertContext->pCertInfo->NotBefore) < 0;
    }
    return false;
}

// The server's certificate checked: a chain to a trusted root (those of trustFile alone when it
// is given) without any error of its own, every certificate within its dates, and the name.
TlsFailure VerifyServer(TlsSession *session, const char *serverName, int isAddress,
                        const char *trustFile, uint32_t *code) {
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
        if (roots == nullptr || AddPemCertificates(trustFile, roots) <= 0) {
            *code = roots == nullptr ? static_cast<uint32_t>(GetLastError()) : 0;
            result = TlsFailure::TrustUnreadable;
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
        // Nothing is fetched from the network while the chain is built.
        const DWORD flags = CERT_CHAIN_DISABLE_AUTH_ROOT_AUTO_UPDATE | CERT_CHAIN_CACHE_END_CERT;
        if (!CertGetCertificateChain(engine, certificate, nullptr, certificate->hCertStore, &para,
                                     flags, nullptr, &chain)) {
            *code = static_cast<uint32_t>(GetLastError());
            result = TlsFailure::NotTrusted;
            chain = nullptr;
        }
    }
    if (result == TlsFailure::None) {
        // The SSL policy alone passes a chain that stops short of a root: its own error status
        // must be clear as well.
        const DWORD chainErrors = chain->TrustStatus.dwErrorStatus;
        if ((chainErrors & ~static_cast<DWORD>(CERT_TRUST_IS_NOT_TIME_VALID)) != 0) {
            *code = (chainErrors & CERT_TRUST_IS_UNTRUSTED_ROOT) != 0
                        ? static_cast<uint32_t>(CERT_E_UNTRUSTEDROOT)
                        : static_cast<uint32_t>(CERT_E_CHAINING);
            result = TlsFailure::NotTrusted;
        } else if (chainErrors != 0) {
            result = NotYetValid(chain) ? TlsFailure::NotYetValid : TlsFailure::Expired;
            *code = static_cast<uint32_t>(CERT_E_EXPIRED);
        }
    }
    if (result == TlsFailure::None) {
        wchar_t wideName[256];
        if (!isAddress && MultiByteToWideChar(CP_ACP, 0, serverName, -1, wideName, 256) == 0) {
            *code = static_cast<uint32_t>(GetLastError());
            result = TlsFailure::NameMismatch;
        } else {
            SSL_EXTRA_CERT_CHAIN_POLICY_PARA extra;
            memset(&extra, 0, sizeof extra);
            extra.cbSize = sizeof extra;
            extra.dwAuthType = AUTHTYPE_SERVER;
            // An address is matched below, against the IP address entries.
            extra.fdwChecks = isAddress ? PolicyIgnoresName : 0;
            extra.pwszServerName = isAddress ? nullptr : wideName;
            CERT_CHAIN_POLICY_PARA policy;
            memset(&policy, 0, sizeof policy);
            policy.cbSize = sizeof policy;
            policy.pvExtraPolicyPara = &extra;
            CERT_CHAIN_POLICY_STATUS verdict;
            memset(&verdict, 0, sizeof verdict);
            verdict.cbSize = sizeof verdict;
            if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy,
                                                  &verdict)) {
                *code = static_cast<uint32_t>(GetLastError());
                result = TlsFailure::NotTrusted;
            } else if (verdict.dwError != 0) {
                *code = verdict.dwError;
                switch (static_cast<HRESULT>(verdict.dwError)) {
                case CERT_E_CN_NO_MATCH:
                    result = TlsFailure::NameMismatch;
                    break;
                case CERT_E_EXPIRED:
                    result = NotYetValid(chain) ? TlsFailure::NotYetValid : TlsFailure::Expired;
                    break;
                default:
                    result = TlsFailure::NotTrusted;
                    break;
                }
            } else if (isAddress && !NamesAddress(certificate, serverName)) {
                *code = static_cast<uint32_t>(CERT_E_CN_NO_MATCH);
                result = TlsFailure::NameMismatch;
            }
        }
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

// Whether the server's first bytes show that it offers only an older protocol: a ServerHello of
// a version before TLS 1.2, or a protocol_version alert. Some Schannel versions give such a
// handshake a general internal error.
bool ServerWantsOlderProtocol(const uint8_t *bytes, size_t length) {
    constexpr uint8_t Handshake = 0x16, Alert = 0x15, ServerHello = 0x02, ProtocolVersion = 70;
    if (length >= 11 && bytes[0] == Handshake && bytes[5] == ServerHello)
        return (bytes[9] << 8 | bytes[10]) < 0x0303;
    return length >= 7 && bytes[0] == Alert && bytes[6] == ProtocolVersion;
}

// Every TLS record starts with one of the record types 20 to 23.
bool IsRecordStart(uint8_t byte) {
    return byte >= 0x14 && byte <= 0x17;
}

} // namespace

int CheckTrustFile(const char *pemFile) {
    return AddPemCertificates(pemFile, nullptr) > 0 ? 1 : 0;
}

TlsSession *StartTlsSession(const Transport &transport, const char *serverName, int isAddress,
                            const char *trustFile, TlsFailure *failure, uint32_t *error) {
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
            const bool older = IsProtocolFailure(status) ||
                               ServerWantsOlderProtocol(session->buffer, session->encryptedLength);
            return failed(older ? TlsFailure::NoCommonProtocol : TlsFailure::Handshake,
                          static_cast<uint32_t>(status));
        }
        uint32_t receiveError = 0;
        switch (ReceiveMore(session, &receiveError)) {
        case Received::Bytes:
            // An answer that is no TLS at all (a plain HTTP server on this port) fails at once.
            if (!IsRecordStart(session->buffer[0]))
                return failed(TlsFailure::Handshake, static_cast<uint32_t>(SEC_E_ILLEGAL_MESSAGE));
            break;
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
    const TlsFailure verified = VerifyServer(session, serverName, isAddress, trustFile, &code);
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
