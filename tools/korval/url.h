// The URLs `korval get` takes, and the request it composes for the library.
#pragma once

#include <stdint.h>

#include <string>

namespace cli {

struct Url {
    std::string scheme = "http"; // lower case
    std::string host;            // as given, without its port; a name in Unicode in its ASCII form
    std::string unicodeHost;     // the name as given when it was in Unicode, else empty
    uint16_t port = 80;          // the one given, else the scheme's own
    std::string path;            // from the first "/" on, up to a "?query" or a "#fragment"
    std::string query;           // "?..." as given, sent as it is; empty without one
    std::string name;            // the last path segment: the name the library saves the body under
};

// "korval: HOST is ASCII-HOST" on standard error when the URL's host was written in Unicode, so
// that the name checked against the certificate is in sight.
void ShowAsciiForm(const Url &url);

// The port a scheme uses when the URL names none.
uint16_t DefaultPort(const std::string &scheme);

// Takes "http://HOST[:PORT]/PATH[?QUERY]" or "HOST[:PORT]/PATH[?QUERY]"; a "#fragment" is
// dropped. A HOST in Unicode is taken in its ASCII form (IDNA), unicodeHost keeping it as given. False with a message for anything the library cannot fetch as asked: another scheme,
// a port outside 1 to 65535, no file name, credentials, or characters that would change the
// request.
bool ParseUrl(const std::string &text, Url &url, std::string &error);

// Takes the server check names: "HOST", "HOST:PORT", "http://HOST[:PORT]" or
// "https://HOST[:PORT]", each with or without a "/" at its end. url.path and url.name stay empty;
// portGiven tells whether the text named a port. False with a message for anything else.
bool ParseServer(const std::string &text, Url &url, bool &portGiven, std::string &error);

// "http://HOST/PATH?QUERY", with ":PORT" when it is not the scheme's own.
std::string FormatUrl(const Url &url);

// The same URL for every spelling of it: scheme and host in lower case, the port always given.
std::string UrlKey(const Url &url);

// A port number given in words: 1 to 65535, decimal digits only.
bool ParsePort(const std::string &text, uint16_t &port);

// The text of an IPv6 address, without brackets ("::1", "2001:db8::5"): hex digits, colons (two
// at least) and the dots of an embedded IPv4 address.
bool IsIpv6Literal(const std::string &text);

// A host as a URL writes it: an IPv6 address in brackets, anything else as it is.
std::string BracketedHost(const std::string &host);

// A dotted IPv4 address: four decimal numbers from 0 to 255 without leading zeros.
bool IsDottedAddress(const std::string &text);

// "GET /PATH?QUERY HTTP/1.0", Host (with ":PORT" when it is not the scheme's own) and User-Agent
// headers. The library ends the head itself.
std::string ComposeRequest(const Url &url);

} // namespace cli
