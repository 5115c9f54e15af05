// The proxy setting a session holds: plain data beside the session's other settings. What is
// done with it (reading a proxy URL, the lists of hosts that go direct, the requests through a
// proxy) is net/proxy.h's.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace korval {

// The port of a proxy URL that names none.
constexpr uint16_t DefaultProxyPort = 1080;

constexpr size_t ProxyHostSize = 256;
constexpr size_t ProxyCredentialSize = 256;
constexpr size_t NoProxyListSize = 1000;
// The longest proxy URL SetProxy takes.
constexpr size_t ProxyUrlSize = 1000;

// One proxy: its host (a name, a dotted address or an IPv6 address without brackets), its port,
// and the user and password (percent-decoded) its Basic credentials are made of, when a user is
// named.
// Plain data, since it lives in the session, which starts all zero: declare one with {}.
struct ProxyServer {
    char host[ProxyHostSize];
    uint16_t port;
    bool hasUser;
    char user[ProxyCredentialSize];
    char password[ProxyCredentialSize];
};

// How connections go out: direct (the setting at load), through one proxy, or as the system's
// setting for the current user says (Windows), read again for each connection.
enum class ProxyMode { Direct, Fixed, System };

// The whole proxy setting: kept together so that it moves as one.
// All zero is direct with no list, the setting at load; declare one with {}.
struct ProxySetting {
    ProxyMode mode;                // Direct, the first value, when all zero
    ProxyServer server;            // for Fixed
    char noProxy[NoProxyListSize]; // hosts that go direct, as no_proxy lists them
};

} // namespace korval
