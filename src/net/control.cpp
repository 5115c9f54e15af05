// What a host may set beyond the plain calls: the server's port, time-outs for connecting and
// receiving, the address families names are looked up in, the cancellation of a running download,
// the figures of a download's body so far, and the address the last connection reached.
// Hosts that never call these see port 80 and the platform's waits.
#include "net/net.h"
#include "net/proxy.h"

#include "frame/text.h"
#include "korval.h"

#include <string.h>

namespace korval {

namespace {

uint32_t serverPort = DefaultServerPort;
// Whether the host set a port: secure connections use 443 until it does.
uint32_t serverPortSet = 0;
// 0: as long as the platform allows, the setting at load.
uint32_t connectTimeout = 0;
uint32_t receiveTimeout = 0;
// Set by CancelTransfer, from any thread; cleared as each download starts. Read and written with
// the compiler's atomic operations, which leave no symbol of the C++ library behind.
int32_t cancelRequested = 0;
// The body's bytes so far and the head's Content-Length (-1: none named), written by the download
// and read by GetTransferProgress from any thread. Each is set before the mark that a download
// runs, and the length before any byte is counted, so a reader never sees a count without its
// length.
int64_t receivedBytes = 0;
int64_t expectedBytes = -1;
int32_t transferRunning = 0;
// Which families a name's addresses are taken from: 0 both (the setting at load), 4 or 6.
int32_t addressFamilies = 0;
// The address the last check or download connected to: its family (0: none) and its bytes, each
// word read and written whole.
uint32_t connectedFamily = 0;
uint32_t connectedWords[4] = {0, 0, 0, 0};
// The proxy the host named (SetProxy): direct at load. Like the other texts a host sets, it is
// set between calls, never while one runs.
ProxySetting proxySetting;

} // namespace

ProxySetting &CurrentProxySetting() {
    return proxySetting;
}

int AddressFamilies() {
    return __atomic_load_n(&addressFamilies, __ATOMIC_SEQ_CST);
}

void SetConnectedAddress(const platform::NetAddress *address) {
    __atomic_store_n(&connectedFamily, 0u, __ATOMIC_SEQ_CST);
    if (address == nullptr)
        return;
    for (int i = 0; i < 4; ++i) {
        uint32_t word;
        memcpy(&word, address->bytes + 4 * i, 4);
        __atomic_store_n(&connectedWords[i], word, __ATOMIC_SEQ_CST);
    }
    __atomic_store_n(&connectedFamily, static_cast<uint32_t>(address->family), __ATOMIC_SEQ_CST);
}

uint16_t ServerPort() {
    return static_cast<uint16_t>(__atomic_load_n(&serverPort, __ATOMIC_SEQ_CST));
}

uint16_t SecureServerPort() {
    return __atomic_load_n(&serverPortSet, __ATOMIC_SEQ_CST) != 0 ? ServerPort()
                                                                  : DefaultSecureServerPort;
}

uint32_t ConnectTimeoutMilliseconds() {
    return __atomic_load_n(&connectTimeout, __ATOMIC_SEQ_CST);
}

uint32_t ReceiveTimeoutMilliseconds() {
    return __atomic_load_n(&receiveTimeout, __ATOMIC_SEQ_CST);
}

void ClearCancel() {
    __atomic_store_n(&cancelRequested, 0, __ATOMIC_SEQ_CST);
}

bool CancelRequested() {
    return __atomic_load_n(&cancelRequested, __ATOMIC_SEQ_CST) != 0;
}

void StartTransferFigures() {
    __atomic_store_n(&receivedBytes, 0, __ATOMIC_SEQ_CST);
    __atomic_store_n(&expectedBytes, -1, __ATOMIC_SEQ_CST);
    __atomic_store_n(&transferRunning, 1, __ATOMIC_SEQ_CST);
}

void SetExpectedBodyLength(int64_t expected) {
    __atomic_store_n(&expectedBytes, expected, __ATOMIC_SEQ_CST);
}

void SetReceivedBodyBytes(int64_t received) {
    __atomic_store_n(&receivedBytes, received, __ATOMIC_SEQ_CST);
}

void EndTransferFigures() {
    __atomic_store_n(&transferRunning, 0, __ATOMIC_SEQ_CST);
}

} // namespace korval

extern "C" {

KORVAL_API int32_t KORVAL_CALL SetServerPort(int32_t port) {
    if (port < 0 || port > 65535)
        return 0;
    __atomic_store_n(&korval::serverPort,
                     port == 0 ? korval::DefaultServerPort : static_cast<uint32_t>(port),
                     __ATOMIC_SEQ_CST);
    __atomic_store_n(&korval::serverPortSet, port == 0 ? 0u : 1u, __ATOMIC_SEQ_CST);
    return 1;
}

KORVAL_API int32_t KORVAL_CALL SetNetworkTimeouts(int32_t connectMilliseconds,
                                                  int32_t receiveMilliseconds) {
    if (connectMilliseconds < 0 || receiveMilliseconds < 0)
        return 0;
    __atomic_store_n(&korval::connectTimeout, static_cast<uint32_t>(connectMilliseconds),
                     __ATOMIC_SEQ_CST);
    __atomic_store_n(&korval::receiveTimeout, static_cast<uint32_t>(receiveMilliseconds),
                     __ATOMIC_SEQ_CST);
    return 1;
}

KORVAL_API void KORVAL_CALL CancelTransfer(void) {
    __atomic_store_n(&korval::cancelRequested, 1, __ATOMIC_SEQ_CST);
}

KORVAL_API int32_t KORVAL_CALL GetTransferProgress(int64_t *received, int64_t *expected) {
    if (received == nullptr || expected == nullptr)
        return 0;
    const int32_t running = __atomic_load_n(&korval::transferRunning, __ATOMIC_SEQ_CST);
    *received = __atomic_load_n(&korval::receivedBytes, __ATOMIC_SEQ_CST);
    *expected = __atomic_load_n(&korval::expectedBytes, __ATOMIC_SEQ_CST);
    return running != 0 ? 1 : 0;
}

KORVAL_API int32_t KORVAL_CALL SetAddressFamilies(int32_t family) {
    if (family != 0 && family != 4 && family != 6)
        return 0;
    __atomic_store_n(&korval::addressFamilies, family, __ATOMIC_SEQ_CST);
    return 1;
}

KORVAL_API int32_t KORVAL_CALL SetProxy(const char *url, const char *noProxy) {
    korval::ProxySetting setting;
    if (noProxy != nullptr && !korval::CopyText(setting.noProxy, noProxy))
        return 0;
    if (url == nullptr || url[0] == '\0') {
        setting.mode = korval::ProxyMode::Direct;
    } else if (korval::platform::EqualNoCase(url, strlen(url), "system", 6)) {
        korval::platform::SystemProxySettings system;
        if (!korval::platform::ReadSystemProxySettings(&system))
            return 0; // no system keeps such a setting here
        setting.mode = korval::ProxyMode::System;
    } else {
        if (!korval::ParseProxyUrl(url, &setting.server))
            return 0;
        setting.mode = korval::ProxyMode::Fixed;
    }
    korval::proxySetting = setting;
    // The copy on the stack held the credentials too.
    korval::WipeBytes(&setting, sizeof setting);
    return 1;
}

KORVAL_API int32_t KORVAL_CALL GetConnectedAddress(char *buffer, int32_t size) {
    if (buffer == nullptr || size <= 0)
        return 0;
    korval::platform::NetAddress address;
    address.family = static_cast<int>(__atomic_load_n(&korval::connectedFamily, __ATOMIC_SEQ_CST));
    if (address.family == 0) {
        buffer[0] = '\0';
        return 1;
    }
    for (int i = 0; i < 4; ++i) {
        const uint32_t word = __atomic_load_n(&korval::connectedWords[i], __ATOMIC_SEQ_CST);
        memcpy(address.bytes + 4 * i, &word, 4);
    }
    char text[korval::platform::AddressTextSize];
    korval::platform::FormatAddress(address, text);
    const size_t length = strlen(text);
    if (length + 1 > static_cast<size_t>(size))
        return 0;
    memcpy(buffer, text, length + 1);
    return 1;
}

} // extern "C"
