// HTTP proxies: the setting a host names one with, and the text work a connection through one
// needs, as functions of that setting alone: reading a proxy URL, the lists of hosts that go
// direct, the absolute request line and the credentials of a plain download, the CONNECT request
// of a tunnel and the proxy's answer to it. The sockets are the caller's (net/tunnel.cpp).
#pragma once

#include "platform/platform.h"
#include "session/proxy_setting.h"

#include <stddef.h>
#include <stdint.h>

namespace korval {

// Sets count bytes at data to zero in a way the compiler keeps: copies that held credentials.
void WipeBytes(void *data, size_t count);

// Reads "http://[USER[:PASSWORD]@]HOST[:PORT][/]": the scheme in any case, USER and PASSWORD
// percent-encoded where they hold '@', ':' or '%', HOST a name, a dotted address or [IPV6],
// PORT 1 to 65535 (DefaultProxyPort when none). False for anything else (another scheme, a
// second '@' or a second ':' unencoded, a bad escape, a path, a control character or a space);
// out is then unchanged.
bool ParseProxyUrl(const char *url, ProxyServer *out);

// Whether host goes direct by a no_proxy list: items split by commas (and spaces), "*" matches
// every host, a name matches itself and every name under it (a leading dot counts for nothing),
// an address matches itself only, and ADDRESS/PREFIX (127.0.0.0/8, ::1/128) every address of
// that family whose first PREFIX bits are its own, a host given as a name never; case is
// ignored, and so are brackets around an IPv6 item.
bool NoProxyMatches(const char *list, const char *host);

// Whether host goes direct by the system's bypass list (ProxyOverride): items split by ';' (or
// ',', or spaces), '*' standing for any run of characters, "<local>" matching a name without a
// dot; case is ignored.
bool SystemBypassMatches(const char *list, const char *host);

// The proxy the system's server text (ProxyServer: "HOST:PORT", or "http=HOST:PORT;https=...")
// names for a plain or secure connection; false when it names none for it, or none that reads.
bool SystemServerFor(const char *serverText, bool secure, ProxyServer *out);

// The proxy a connection to host goes through under setting, with the system's settings as read
// (null where none were); false: direct. *autoConfigOnly is set when the system names an automatic
// configuration script and no proxy, which the library does not run.
bool ProxyFor(const ProxySetting &setting, const platform::SystemProxySettings *system,
              const char *host, bool secure, ProxyServer *out, bool *autoConfigOnly);

// "HOST:PORT" with an IPv6 host in brackets, as a CONNECT target and a report give it; the length,
// 0 when it does not fit.
size_t FormHostAndPort(const char *host, uint16_t port, char *out, size_t capacity);

// The header line "Proxy-Authorization: Basic BASE64(USER:PASSWORD)\r\n" for server; "" when it
// names no user. The length, 0 when nothing was written (no user, or no room).
constexpr size_t CredentialLineSize = 64 + 4 * ((2 * ProxyCredentialSize + 2) / 3);
size_t FormCredentialLine(const ProxyServer &server, char *out, size_t capacity);

// The CONNECT request of a tunnel to host:port through server: the request line, Host, the
// credentials when a user is named, the empty line. The length, 0 when it does not fit.
constexpr size_t ConnectRequestSize = 2 * ProxyHostSize + CredentialLineSize + 64;
size_t FormConnectRequest(const ProxyServer &server, const char *host, uint16_t port, char *out,
                          size_t capacity);

// The head of a plain download through server: head (as FormRequestHead made it) with its request
// line's target made absolute ("GET http://HOST[:PORT]/PATH HTTP/1.0"; a target that is not a
// path stays), and the credentials after the request line when a user is named. The length, 0
// when it does not fit capacity.
constexpr size_t ProxiedHeadExtra = ProxyHostSize + 16 + CredentialLineSize;
size_t FormProxiedHead(const char *head, size_t length, const char *host, uint16_t port,
                       const ProxyServer &server, char *out, size_t capacity);

struct AnswerHead;

// What the head of a proxy's answer says: its status code (0 without a status line), the status
// line's length, and the schemes its Proxy-Authenticate lines offer ("Basic, Digest").
struct ProxyAnswer {
    int status = 0;
    size_t statusLength = 0;
    char schemes[200] = "";
};
ProxyAnswer ReadProxyAnswer(const AnswerHead &head);

} // namespace korval
