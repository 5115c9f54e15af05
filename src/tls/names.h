// The library's own rules for the names a server's certificate gives (RFC 6125), the same on
// every backend, whatever the system's policy would take: a DNS name matches the host's name in
// ASCII without regard to case; a wildcard is a whole first label ("*.example.test"), stands for
// exactly one label of letters, digits and hyphens, and needs two labels after it, so it never
// covers a suffix of one label ("*.test"); a partial wildcard ("f*.example.test") matches nothing
// but itself. The common name counts only when the certificate has no DNS name at all, and an
// address is matched against the IP address entries alone (NamesAddress of the backend).
#pragma once

#include <stddef.h>

namespace korval::tls {

// 1 when the certificate's DNS name (pattern, length bytes, not NUL-terminated; a NUL inside
// matches nothing) names host.
bool NameMatches(const char *pattern, size_t length, const char *host);

// The server name the handshake uses: name with one trailing dot dropped ("files.example." is
// "files.example"), into out. False when it does not fit or is empty after the dot.
bool ServerNameOf(const char *name, char *out, size_t capacity);

// An IP address entry's bytes as text: 4 bytes dotted, 16 as IPv6 text with the longest run of
// zero groups shortened to "::" (RFC 5952). False when length is neither or out is too small.
bool FormatAddressEntry(const unsigned char *bytes, size_t length, char *out, size_t capacity);

// Copies length bytes of a certificate's name into out as text, NUL-terminated: false when it
// holds anything but printable ASCII (it goes into reports as it is) or does not fit.
bool CopyName(const char *name, size_t length, char *out, size_t capacity);

} // namespace korval::tls
