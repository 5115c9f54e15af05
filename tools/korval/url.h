// The URLs `korval get` takes, and the request it composes for the library.
#pragma once

#include <string>

namespace cli {

struct Url {
    std::string host; // as given, without ":80"
    std::string path; // from the first "/" on, without a "#fragment"
    std::string name; // the last path segment: the name the library saves the body under
};

// Takes "http://HOST[:80]/PATH" or "HOST/PATH". False with a message for anything the library
// cannot fetch as asked: another scheme or port, no file name, a query, credentials, or
// characters that would change the request.
bool ParseUrl(const std::string &text, Url &url, std::string &error);

// A dotted IPv4 address: four decimal numbers from 0 to 255 without leading zeros.
bool IsDottedAddress(const std::string &text);

// "GET /PATH HTTP/1.0", Host and User-Agent headers. The library sends it followed by "\n\n";
// it ends in "\r\n\r" so that the head ends in a plain CRLF CRLF on the wire.
std::string ComposeRequest(const Url &url);

} // namespace cli
