// Redirections as korval follows them: which answers lead on, and where a Location leads from the
// URL that gave it. Every rule about which hop korval takes lives here.
#pragma once

#include "url.h"

#include <string>

namespace cli {

// Redirections followed in a row; the next one is refused.
constexpr int MostRedirections = 5;

// True for the statuses that name the file's other place in their Location: 301, 302, 303, 307
// and 308. statusLine is the answer's first line ("HTTP/1.1 302 Found").
bool IsFollowedRedirection(const std::string &statusLine);

// The URL a Location leads to from the URL that gave it: an absolute URL, one without its
// scheme ("//HOST/PATH"), an absolute path, a path relative to from's folder or a query alone;
// "." and ".." segments of the path resolved, a "?query" kept as it is, a "#fragment" dropped.
// A blank or a byte above 0x7F is sent as %XX (see EncodeLocation). False with the reason when
// korval cannot fetch it (a control character, another scheme, no file name, ...).
bool ResolveRedirection(const Url &from, const std::string &location, Url &to, std::string &reason);

// A Location as it can be sent: each blank and each byte above 0x7F written as %XX (upper-case
// hex), everything else as it is; nothing is decoded, so a "%2F" stays three characters and
// never becomes a folder. False with the reason for a control character (CR, LF, NUL, tab,
// DEL, ...), which would change the request.
bool EncodeLocation(const std::string &location, std::string &encoded, std::string &reason);

// A Location as a message shows it: control characters as \xNN, so that one never reaches the
// terminal.
std::string ShownLocation(const std::string &location);

} // namespace cli
