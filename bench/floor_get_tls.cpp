// The floor of a download over TLS: connect to an IPv4 address, handshake with the system's
// defaults (OpenSSL natively, Schannel through SSPI on Windows), send the head, receive and
// decrypt into one buffer until the server closes, and write everything after the head's end to
// a file. No checks, no progress, no time-outs: what any HTTPS client must do at least. The
// benchmarks hold the library's HTTPS download against it, natively and under Wine.
//
// The server's certificate is NOT checked: this is a benchmark floor, never a client. It speaks
// only to the benchmark's own nginx on loopback.
//
// The suite negotiated is printed on the standard error as "suite: ..." once the handshake ends.
// usage: floor_get_tls ADDRESS PORT HOSTNAME PATH OUTFILE [BUFFER-KIB]
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#define SECURITY_WIN32
#include <schannel.h>
#include <security.h>
#include <sspi.h>
using SocketType = SOCKET;
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>
using SocketType = int;
#endif

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

int Fail(const char *what) {
    fprintf(stderr, "floor_get_tls: %s failed\n", what);
    return 1;
}

// The end of the head (just after its empty line) within data, or 0 while it has not come.
size_t HeadEnd(const char *data, size_t length) {
    for (size_t i = 0; i + 3 < length; ++i)
        if (memcmp(data + i, "\r\n\r\n", 4) == 0)
            return i + 4;
    return 0;
}

// Takes plain bytes: skips the head (kept in a small buffer until its end has come), then
// writes every byte after it.
struct Sink {
    FILE *out;
    bool inBody = false;
    char head[16384];
    size_t headLength = 0;

    bool Take(const char *data, size_t length) {
        if (!inBody) {
            const size_t room = sizeof head - headLength;
            const size_t take = length < room ? length : room;
            memcpy(head + headLength, data, take);
            const size_t end = HeadEnd(head, headLength + take);
            if (end == 0) {
                headLength += take;
                return take == length; // a head larger than 16 KiB is not this benchmark's
            }
            inBody = true;
            const size_t used = end - headLength; // bytes of data that were head
            data += used;
            length -= used;
        }
        return length == 0 || fwrite(data, 1, length, out) == length;
    }
};

SocketType Connect(const char *addressText, const char *port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<unsigned short>(atoi(port)));
    address.sin_addr.s_addr = inet_addr(addressText);
    const SocketType s = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(s, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0)
        return static_cast<SocketType>(-1);
    return s;
}

#ifdef _WIN32

bool SendAll(SOCKET s, const char *data, size_t length) {
    while (length > 0) {
        const int sent = send(s, data, static_cast<int>(length), 0);
        if (sent <= 0)
            return false;
        data += sent;
        length -= static_cast<size_t>(sent);
    }
    return true;
}

int Run(SOCKET s, const char *host, const char *head, size_t headLength, Sink *sink,
        size_t capacity) {
    PSecurityFunctionTableA sspi = InitSecurityInterfaceA();
    SCHANNEL_CRED wanted{};
    wanted.dwVersion = SCHANNEL_CRED_VERSION;
    // Protocols and suites: the system's defaults. No certificate check (a benchmark floor).
    wanted.dwFlags = SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS;
    CredHandle credentials;
    if (sspi->AcquireCredentialsHandleA(nullptr, const_cast<char *>(UNISP_NAME_A),
                                        SECPKG_CRED_OUTBOUND, nullptr, &wanted, nullptr, nullptr,
                                        &credentials, nullptr) != SEC_E_OK)
        return Fail("AcquireCredentialsHandle");
    const DWORD requests = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT |
                           ISC_REQ_CONFIDENTIALITY | ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM |
                           ISC_REQ_MANUAL_CRED_VALIDATION;
    char *buffer = static_cast<char *>(malloc(capacity));
    size_t filled = 0;
    CtxtHandle context;
    bool haveContext = false;
    for (;;) {
        SecBuffer in[2] = {{static_cast<unsigned long>(filled), SECBUFFER_TOKEN, buffer},
                           {0, SECBUFFER_EMPTY, nullptr}};
        SecBufferDesc inDescription = {SECBUFFER_VERSION, 2, in};
        SecBuffer out[1] = {{0, SECBUFFER_TOKEN, nullptr}};
        SecBufferDesc outDescription = {SECBUFFER_VERSION, 1, out};
        DWORD given = 0;
        const SECURITY_STATUS status = sspi->InitializeSecurityContextA(
            &credentials, haveContext ? &context : nullptr, const_cast<char *>(host), requests,
            0, 0, haveContext ? &inDescription : nullptr, 0, &context, &outDescription, &given,
            nullptr);
        haveContext = true;
        if (out[0].cbBuffer > 0 && out[0].pvBuffer != nullptr) {
            const bool sent = SendAll(s, static_cast<char *>(out[0].pvBuffer), out[0].cbBuffer);
            sspi->FreeContextBuffer(out[0].pvBuffer);
            if (!sent)
                return Fail("send");
        }
        if (status == SEC_E_INCOMPLETE_MESSAGE || status == SEC_I_CONTINUE_NEEDED ||
            status == SEC_E_OK) {
            if (status != SEC_E_INCOMPLETE_MESSAGE) {
                // Keep what the token did not use (the start of the next message or of the data).
                const size_t extra = in[1].BufferType == SECBUFFER_EXTRA ? in[1].cbBuffer : 0;
                memmove(buffer, buffer + filled - extra, extra);
                filled = extra;
                if (status == SEC_E_OK)
                    break;
                if (filled > 0)
                    continue;
            }
            const int got = recv(s, buffer + filled, static_cast<int>(capacity - filled), 0);
            if (got <= 0)
                return Fail("handshake receive");
            filled += static_cast<size_t>(got);
            continue;
        }
        return Fail("InitializeSecurityContext");
    }
    SecPkgContext_ConnectionInfo info{};
    if (sspi->QueryContextAttributesA(&context, SECPKG_ATTR_CONNECTION_INFO, &info) == SEC_E_OK)
        fprintf(stderr, "suite: protocol 0x%lx cipher 0x%x/%lu hash 0x%x exchange 0x%x\n",
                static_cast<unsigned long>(info.dwProtocol), info.aiCipher,
                static_cast<unsigned long>(info.dwCipherStrength), info.aiHash, info.aiExch);
    SecPkgContext_StreamSizes sizes;
    if (sspi->QueryContextAttributesA(&context, SECPKG_ATTR_STREAM_SIZES, &sizes) != SEC_E_OK)
        return Fail("QueryContextAttributes");
    {
        char *record = static_cast<char *>(malloc(sizes.cbHeader + headLength + sizes.cbTrailer));
        memcpy(record + sizes.cbHeader, head, headLength);
        SecBuffer parts[4] = {
            {sizes.cbHeader, SECBUFFER_STREAM_HEADER, record},
            {static_cast<unsigned long>(headLength), SECBUFFER_DATA, record + sizes.cbHeader},
            {sizes.cbTrailer, SECBUFFER_STREAM_TRAILER, record + sizes.cbHeader + headLength},
            {0, SECBUFFER_EMPTY, nullptr}};
        SecBufferDesc description = {SECBUFFER_VERSION, 4, parts};
        if (sspi->EncryptMessage(&context, 0, &description, 0) != SEC_E_OK)
            return Fail("EncryptMessage");
        if (!SendAll(s, record, parts[0].cbBuffer + parts[1].cbBuffer + parts[2].cbBuffer))
            return Fail("send");
        free(record);
    }
    // Records are decrypted in place, one per call, straight from the receive buffer.
    size_t start = 0;
    for (;;) {
        if (filled > start) {
            SecBuffer parts[4] = {{static_cast<unsigned long>(filled - start), SECBUFFER_DATA,
                                   buffer + start},
                                  {0, SECBUFFER_EMPTY, nullptr},
                                  {0, SECBUFFER_EMPTY, nullptr},
                                  {0, SECBUFFER_EMPTY, nullptr}};
            SecBufferDesc description = {SECBUFFER_VERSION, 4, parts};
            const SECURITY_STATUS status = sspi->DecryptMessage(&context, &description, 0, nullptr);
            if (status == SEC_E_OK || status == SEC_I_CONTEXT_EXPIRED) {
                size_t extra = 0;
                for (const SecBuffer &part : parts) {
                    if (part.BufferType == SECBUFFER_DATA && part.cbBuffer > 0 &&
                        !sink->Take(static_cast<char *>(part.pvBuffer), part.cbBuffer))
                        return Fail("write");
                    if (part.BufferType == SECBUFFER_EXTRA)
                        extra = part.cbBuffer;
                }
                start = filled - extra;
                if (status == SEC_I_CONTEXT_EXPIRED)
                    break;
                continue;
            }
            if (status != SEC_E_INCOMPLETE_MESSAGE)
                return Fail("DecryptMessage");
        }
        memmove(buffer, buffer + start, filled - start);
        filled -= start;
        start = 0;
        const int got = recv(s, buffer + filled, static_cast<int>(capacity - filled), 0);
        if (got < 0)
            return Fail("recv");
        if (got == 0)
            break;
        filled += static_cast<size_t>(got);
    }
    sspi->DeleteSecurityContext(&context);
    sspi->FreeCredentialsHandle(&credentials);
    free(buffer);
    return 0;
}

#else

int Run(int s, const char *host, const char *head, size_t headLength, Sink *sink,
        size_t capacity) {
    SSL_CTX *tls = SSL_CTX_new(TLS_client_method());
    // No certificate check (a benchmark floor): SSL_VERIFY_NONE is OpenSSL's default.
    SSL *session = SSL_new(tls);
    SSL_set_tlsext_host_name(session, host);
    SSL_set_fd(session, s);
    if (SSL_connect(session) != 1)
        return Fail("SSL_connect");
    fprintf(stderr, "suite: %s %s\n", SSL_get_version(session), SSL_get_cipher_name(session));
    if (SSL_write(session, head, static_cast<int>(headLength)) != static_cast<int>(headLength))
        return Fail("SSL_write");
    char *buffer = static_cast<char *>(malloc(capacity));
    for (;;) {
        const int got = SSL_read(session, buffer, static_cast<int>(capacity));
        if (got <= 0)
            break; // the close alert or the connection's end
        if (!sink->Take(buffer, static_cast<size_t>(got)))
            return Fail("write");
    }
    free(buffer);
    SSL_free(session);
    SSL_CTX_free(tls);
    return 0;
}

#endif

} // namespace

int main(int argc, char **argv) {
    if (argc < 6) {
        fprintf(stderr, "usage: floor_get_tls ADDRESS PORT HOSTNAME PATH OUTFILE [BUFFER-KIB]\n");
        return 2;
    }
    const size_t capacity = (argc > 6 ? static_cast<size_t>(atoi(argv[6])) : 1024) * 1024;
#ifdef _WIN32
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0)
        return Fail("WSAStartup");
#endif
    const SocketType s = Connect(argv[1], argv[2]);
    if (s == static_cast<SocketType>(-1))
        return Fail("connect");
    char head[1024];
    const int headLength =
        snprintf(head, sizeof head, "GET %s HTTP/1.0\r\nHost: %s\r\n\r\n", argv[4], argv[3]);
    Sink sink;
    sink.out = fopen(argv[5], "wb");
    if (sink.out == nullptr)
        return Fail("fopen");
    // Writes of 1 MiB at a time, as the library's.
    setvbuf(sink.out, nullptr, _IOFBF, 1024 * 1024);
    const int result = Run(s, argv[3], head, static_cast<size_t>(headLength), &sink, capacity);
    if (fclose(sink.out) != 0)
        return Fail("fclose");
#ifdef _WIN32
    closesocket(s);
#else
    close(s);
#endif
    return result;
}
