// What a host may set beyond the plain calls: the server's port, time-outs for connecting and
// receiving, the address families names are looked up in, the cancellation of a running download,
// the figures of a download's body so far, and the address the last connection reached. Hosts
// that never call these see port 80 and the platform's waits. Every value is the session's; the
// cancel and the figures are read and written with the compiler's atomic operations, since they
// cross threads, and leave no symbol of the C++ library behind.
#include "net/net.h"
#include "net/proxy.h"

#include "frame/text.h"
#include "korval.h"

#include <string.h>

namespace korval {

int AddressFamilies(const Session &session) {
    return __atomic_load_n(&session.addressFamilies, __ATOMIC_SEQ_CST);
}

void SetConnectedAddress(Session &session, const platform::NetAddress *address) {
    session.connectedFamily = 0;
    if (address == nullptr)
        return;
    memcpy(session.connectedBytes, address->bytes, sizeof session.connectedBytes);
    session.connectedFamily = address->family;
}

int32_t ChooseAddressFamilies(Session &session, int32_t family) {
    if (family != 0 && family != 4 && family != 6)
        return 0;
    __atomic_store_n(&session.addressFamilies, family, __ATOMIC_SEQ_CST);
    return 1;
}

int32_t ReadConnectedAddress(const Session &session, char *buffer, int32_t size) {
    if (buffer == nullptr || size <= 0)
        return 0;
    platform::NetAddress address;
    address.family = session.connectedFamily;
    if (address.family == 0) {
        buffer[0] = '\0';
        return 1;
    }
    memcpy(address.bytes, session.connectedBytes, sizeof address.bytes);
    char text[platform::AddressTextSize];
    platform::FormatAddress(address, text);
    const size_t length = strlen(text);
    if (length + 1 > static_cast<size_t>(size))
        return 0;
    memcpy(buffer, text, length + 1);
    return 1;
}

uint16_t ServerPort(const Session &session) {
    return static_cast<uint16_t>(__atomic_load_n(&session.port, __ATOMIC_SEQ_CST));
}

uint16_t SecureServerPort(const Session &session) {
    return __atomic_load_n(&session.portSet, __ATOMIC_SEQ_CST) != 0 ? ServerPort(session)
                                                                    : DefaultSecureServerPort;
}

uint32_t ConnectTimeoutMilliseconds(const Session &session) {
    return __atomic_load_n(&session.connectTimeout, __ATOMIC_SEQ_CST);
}

uint32_t ReceiveTimeoutMilliseconds(const Session &session) {
    return __atomic_load_n(&session.receiveTimeout, __ATOMIC_SEQ_CST);
}

void ClearCancel(Session &session) {
    __atomic_store_n(&session.cancelRequested, 0, __ATOMIC_SEQ_CST);
}

bool CancelRequested(const Session &session) {
    return __atomic_load_n(&session.cancelRequested, __ATOMIC_SEQ_CST) != 0;
}

void RequestCancel(Session &session) {
    __atomic_store_n(&session.cancelRequested, 1, __ATOMIC_SEQ_CST);
}

// Each figure is set before the mark that a download runs, and the length before any byte is
// counted, so a reader never sees a count without its length.
void StartTransferFigures(Session &session) {
    __atomic_store_n(&session.receivedBytes, 0, __ATOMIC_SEQ_CST);
    __atomic_store_n(&session.expectedBytes, -1, __ATOMIC_SEQ_CST);
    __atomic_store_n(&session.transferRunning, 1, __ATOMIC_SEQ_CST);
}

void SetExpectedBodyLength(Session &session, int64_t expected) {
    __atomic_store_n(&session.expectedBytes, expected, __ATOMIC_SEQ_CST);
}

void SetReceivedBodyBytes(Session &session, int64_t received) {
    __atomic_store_n(&session.receivedBytes, received, __ATOMIC_SEQ_CST);
}

void EndTransferFigures(Session &session) {
    __atomic_store_n(&session.transferRunning, 0, __ATOMIC_SEQ_CST);
}

int32_t ReadTransferFigures(const Session &session, int64_t *received, int64_t *expected) {
    if (received == nullptr || expected == nullptr)
        return 0;
    const int32_t running = __atomic_load_n(&session.transferRunning, __ATOMIC_SEQ_CST);
    *received = __atomic_load_n(&session.receivedBytes, __ATOMIC_SEQ_CST);
    *expected = __atomic_load_n(&session.expectedBytes, __ATOMIC_SEQ_CST);
    return running != 0 ? 1 : 0;
}

int32_t ChooseServerPort(Session &session, int32_t port) {
    if (port < 0 || port > 65535)
        return 0;
    __atomic_store_n(&session.port, port == 0 ? DefaultServerPort : static_cast<uint32_t>(port),
                     __ATOMIC_SEQ_CST);
    __atomic_store_n(&session.portSet, port == 0 ? 0u : 1u, __ATOMIC_SEQ_CST);
    return 1;
}

int32_t ChooseNetworkTimeouts(Session &session, int32_t connectMilliseconds,
                              int32_t receiveMilliseconds) {
    if (connectMilliseconds < 0 || receiveMilliseconds < 0)
        return 0;
    __atomic_store_n(&session.connectTimeout, static_cast<uint32_t>(connectMilliseconds),
                     __ATOMIC_SEQ_CST);
    __atomic_store_n(&session.receiveTimeout, static_cast<uint32_t>(receiveMilliseconds),
                     __ATOMIC_SEQ_CST);
    return 1;
}

int32_t SetProxySetting(Session &session, const char *url, const char *noProxy) {
    ProxySetting setting{};
    if (noProxy != nullptr && !CopyText(setting.noProxy, noProxy))
        return 0;
    if (url == nullptr || url[0] == '\0') {
        setting.mode = ProxyMode::Direct;
    } else if (platform::EqualNoCase(url, strlen(url), "system", 6)) {
        platform::SystemProxySettings system;
        if (!platform::ReadSystemProxySettings(&system))
            return 0; // no system keeps such a setting here
        setting.mode = ProxyMode::System;
    } else {
        if (!ParseProxyUrl(url, &setting.server))
            return 0;
        setting.mode = ProxyMode::Fixed;
    }
    session.proxy = setting;
    // The copy on the stack held the credentials too.
    WipeBytes(&setting, sizeof setting);
    return 1;
}

} // namespace korval
