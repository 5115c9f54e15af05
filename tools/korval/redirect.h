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
// scheme ("//HOST/PATH"), an absolute path or a path relative to from's folder; "." and ".."
// segments resolved, a "#fragment" dropped. False with the reason when korval cannot fetch it
// (another scheme, a query, no file name, ...).
bool ResolveRedirection(const Url &from, const std::string &location, Url &to, std::string &reason);

} // namespace cli
