#include "redirect.h"

#include <vector>

namespace cli {

namespace {

// A URL's own scheme: letters, digits, "+", "-" and "." after a first letter, then ":".
bool HasScheme(const std::string &text) {
    size_t i = 0;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (letter || (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')))
            continue;
        break;
    }
    return i > 0 && i < text.size() && text[i] == ':';
}

// The path without its "." and ".." segments, as a browser reads it.
std::string WithoutDotSegments(const std::string &path) {
    std::vector<std::string> kept;
    size_t start = 1; // after the leading "/"
    for (;;) {
        const size_t end = path.find('/', start);
        const std::string segment =
            path.substr(start, end == std::string::npos ? std::string::npos : end - start);
        const bool last = end == std::string::npos;
        if (segment == "..") {
            if (!kept.empty())
                kept.pop_back();
            if (last)
                kept.push_back("");
        } else if (segment == ".") {
            if (last)
                kept.push_back("");
        } else {
            kept.push_back(segment);
        }
        if (last)
            break;
        start = end + 1;
    }
    std::string out;
    for (const std::string &segment : kept)
        out += "/" + segment;
    return out.empty() ? "/" : out;
}

std::string Authority(const Url &url) {
    const std::string host = BracketedHost(url.host);
    return url.port == DefaultPort(url.scheme) ? host : host + ":" + std::to_string(url.port);
}

} // namespace

bool IsFollowedRedirection(const std::string &statusLine) {
    const size_t blank = statusLine.find(' ');
    if (blank == std::string::npos || statusLine.size() < blank + 4)
        return false;
    const std::string code = statusLine.substr(blank + 1, 3);
    if (statusLine.size() > blank + 4 && statusLine[blank + 4] != ' ')
        return false;
    return code == "301" || code == "302" || code == "303" || code == "307" || code == "308";
}

bool ResolveRedirection(const Url &from, const std::string &location, Url &to,
                        std::string &reason) {
    const std::string target = location.substr(0, location.find('#'));
    if (target.empty()) {
        reason = "it names no target";
        return false;
    }
    if (target.find('?') != std::string::npos) {
        reason = "a URL with a query (?...) is not supported: the library names the file after "
                 "the last path segment";
        return false;
    }
    std::string absolute;
    if (HasScheme(target)) {
        const size_t colon = target.find(':');
        if (target.compare(colon, 3, "://") != 0) {
            reason =
                "only http:// and https:// URLs can be fetched, not " + target.substr(0, colon + 1);
            return false;
        }
        // Another scheme is refused by ParseUrl in its own words.
        absolute = target;
    } else if (target.compare(0, 2, "//") == 0) {
        absolute = from.scheme + ":" + target;
    } else if (target[0] == '/') {
        absolute = from.scheme + "://" + Authority(from) + WithoutDotSegments(target);
    } else {
        const std::string folder = from.path.substr(0, from.path.rfind('/') + 1);
        absolute = from.scheme + "://" + Authority(from) + WithoutDotSegments(folder + target);
    }
    Url parsed;
    if (!ParseUrl(absolute, parsed, reason))
        return false;
    // The URL fetched is the one without its dot segments: it is read again, so that every rule
    // of ParseUrl holds for what is sent ("/HTTP/./1.0" would otherwise end the request line
    // early).
    parsed.path = WithoutDotSegments(parsed.path);
    if (parsed.path.back() == '/') {
        reason = "the URL names no file";
        return false;
    }
    return ParseUrl(FormatUrl(parsed), to, reason);
}

} // namespace cli
