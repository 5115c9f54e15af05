#include "redirect.h"

#include <vector>

namespace cli {

namespace {

// A URL's own scheme: letters, digits, "+", "-" and "." after a first letter, then ":".
bool HasScheme(const std::string &text) {
    // The loop stops at the first character a scheme cannot hold, which must be the colon. "a/b:c"
    // stops at the slash and counts as a relative path.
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
    // Works as a stack: ".." drops the segment before it and does nothing at the root. A final "."
    // or ".." leaves an empty segment, so the result keeps its closing slash: "/a/b/.." gives
    // "/a/", "/a/../c" gives "/c". The path must begin with "/".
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
    // The code must be exactly three characters long, so "3020" is not taken for 302. A line that
    // ends right after the code is accepted.
    if (statusLine.size() > blank + 4 && statusLine[blank + 4] != ' ')
        return false;
    return code == "301" || code == "302" || code == "303" || code == "307" || code == "308";
}

bool EncodeLocation(const std::string &location, std::string &encoded, std::string &reason) {
    static const char hex[] = "0123456789ABCDEF";
    encoded.clear();
    for (unsigned char c : location) {
        if (c < 0x20 || c == 0x7f) {
            reason = "it holds a control character";
            return false;
        }
        if (c == ' ' || c > 0x7f) {
            encoded += '%';
            encoded += hex[c >> 4];
            encoded += hex[c & 0xf];
        } else {
            encoded += static_cast<char>(c);
        }
    }
    return true;
}

std::string ShownLocation(const std::string &location) {
    static const char hex[] = "0123456789abcdef";
    std::string shown;
    for (unsigned char c : location) {
        if (c < 0x20 || c == 0x7f) {
            shown += "\\x";
            shown += hex[c >> 4];
            shown += hex[c & 0xf];
        } else {
            shown += static_cast<char>(c);
        }
    }
    return shown;
}

bool ResolveRedirection(const Url &from, const std::string &location, Url &to,
                        std::string &reason) {
    std::string encoded;
    if (!EncodeLocation(location, encoded, reason))
        return false;
    const std::string target = encoded.substr(0, encoded.find('#'));
    if (target.empty()) {
        reason = "it names no target";
        return false;
    }
    // The query is kept as it is: dot segments and folders are the path's alone.
    const size_t mark = target.find('?');
    const std::string path = target.substr(0, mark);
    const std::string query = mark == std::string::npos ? std::string() : target.substr(mark);
    std::string absolute;
    if (HasScheme(path)) {
        const size_t colon = path.find(':');
        if (path.compare(colon, 3, "://") != 0) {
            reason =
                "only http:// and https:// URLs can be fetched, not " + path.substr(0, colon + 1);
            return false;
        }
        // Another scheme is refused by ParseUrl in its own words.
        absolute = target;
    } else if (path.compare(0, 2, "//") == 0) {
        absolute = from.scheme + ":" + target;
    } else if (path.empty()) {
        // A query alone: the same path, asked with another query.
        absolute = from.scheme + "://" + Authority(from) + from.path + query;
    } else if (path[0] == '/') {
        absolute = from.scheme + "://" + Authority(from) + WithoutDotSegments(path) + query;
    } else {
        const std::string folder = from.path.substr(0, from.path.rfind('/') + 1);
        absolute =
            from.scheme + "://" + Authority(from) + WithoutDotSegments(folder + path) + query;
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
