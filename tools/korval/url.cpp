#include "url.h"

#include "files.h"

#include "platform/platform.h"

#include <stdio.h>

namespace cli {

namespace {

bool StartsWithNoCase(const std::string &text, const std::string &prefix) {
    return text.size() >= prefix.size() && EqualNoCase(text.substr(0, prefix.size()), prefix);
}

bool ContainsNoCase(const std::string &text, const std::string &part) {
    // Adding to i instead of subtracting the sizes keeps the unsigned bound right when part is
    // longer than text: the loop then does not run.
    for (size_t i = 0; i + part.size() <= text.size(); ++i)
        if (EqualNoCase(text.substr(i, part.size()), part))
            return true;
    return false;
}

bool IsHostCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_';
}

} // namespace

void ShowAsciiForm(const Url &url) {
    if (!url.unicodeHost.empty())
        fprintf(stderr, "korval: %s is %s\n", url.unicodeHost.c_str(), url.host.c_str());
}

uint16_t DefaultPort(const std::string &scheme) {
    return EqualNoCase(scheme, "https") ? 443 : 80;
}

bool ParsePort(const std::string &text, uint16_t &port) {
    // Five digits at most keep value at 99999 or less, so the sum cannot overflow. Leading zeros
    // pass: "00080" gives 80. On failure port keeps its old value.
    if (text.empty() || text.size() > 5)
        return false;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value < 1 || value > 65535)
        return false;
    port = static_cast<uint16_t>(value);
    return true;
}

bool IsIpv6Literal(const std::string &text) {
    // The characters of one, and at least two colons; the library's lookup judges the rest.
    if (text.size() < 2 || text.size() > 45)
        return false;
    size_t colons = 0;
    for (char c : text) {
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (c == ':')
            ++colons;
        else if (!hex && c != '.')
            return false;
    }
    return colons >= 2;
}

std::string BracketedHost(const std::string &host) {
    return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

bool IsDottedAddress(const std::string &text) {
    size_t i = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (i >= text.size() || text[i] != '.')
                return false;
            ++i;
        }
        const size_t start = i;
        int value = 0;
        // Stops after three digits, so in "1234.0.0.1" the "4" is left where a dot must stand and
        // the text is refused.
        while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 3)
            value = value * 10 + (text[i++] - '0');
        const size_t digits = i - start;
        // "0" is a valid part, but "01" is not.
        if (digits == 0 || value > 255 || (digits > 1 && text[start] == '0'))
            return false;
    }
    return i == text.size();
}

namespace {

// The scheme and the authority of a URL ("https://HOST:PORT"), the rest from the first "/" on.
bool ParseStart(const std::string &text, Url &url, bool &portGiven, std::string &rest,
                std::string &error) {
    rest = text;
    bool secure = false;
    const size_t scheme = rest.find("://");
    if (scheme != std::string::npos) {
        if (StartsWithNoCase(rest, "https://")) {
            secure = true;
        } else if (!StartsWithNoCase(rest, "http://")) {
            error =
                "only http:// and https:// URLs can be fetched, not " + rest.substr(0, scheme + 3);
            return false;
        }
        rest = rest.substr(scheme + 3);
    }
    // The authority ends at the path, or at a query or fragment that follows it at once.
    const size_t slash = rest.find_first_of("/?#");
    std::string authority = rest.substr(0, slash);
    rest = slash == std::string::npos ? std::string() : rest.substr(slash);
    if (authority.find('@') != std::string::npos) {
        error = "user names and passwords in URLs are not supported";
        return false;
    }
    uint16_t port = DefaultPort(secure ? "https" : "http");
    const std::string refused =
        "\"" + authority + "\" is not a host name, IPv4 address or [IPv6 address]";
    // HOST[:PORT], or an IPv6 address in brackets with its port after them: "[::1]:8080".
    std::string host, digits;
    bool ipv6 = false;
    if (!authority.empty() && authority[0] == '[') {
        const size_t close = authority.find(']');
        if (close == std::string::npos || !IsIpv6Literal(authority.substr(1, close - 1)) ||
            (close + 1 < authority.size() && authority[close + 1] != ':')) {
            error = refused;
            return false;
        }
        host = authority.substr(1, close - 1);
        ipv6 = true;
        portGiven = close + 1 < authority.size();
        if (portGiven)
            digits = authority.substr(close + 2);
    } else if (authority.find_first_of("[]") != std::string::npos) {
        error = refused;
        return false;
    } else {
        const size_t colon = authority.find(':');
        host = authority.substr(0, colon);
        portGiven = colon != std::string::npos;
        if (portGiven)
            digits = authority.substr(colon + 1);
    }
    if (portGiven && !ParsePort(digits, port)) {
        error = "port " + (digits.empty() ? std::string("(empty)") : digits) +
                " is not a port: a number from 1 to 65535";
        return false;
    }
    if (host.empty()) {
        error = "no host in the URL";
        return false;
    }
    // A name in Unicode goes on in its ASCII form (IDNA), which the name check and Host use.
    std::string unicode;
    bool wide = false;
    for (unsigned char c : ipv6 ? std::string() : host)
        wide = wide || c >= 0x80;
    if (wide) {
        // The conversion takes text: a NUL would end the name early.
        char ascii[256];
        if (host.find('\0') != std::string::npos ||
            korval::platform::HostNameToAscii(host.c_str(), ascii, sizeof ascii) != 1 ||
            ascii[0] == '\0') {
            error = refused;
            return false;
        }
        unicode = host;
        host = ascii;
    }
    for (char c : ipv6 ? std::string() : host) {
        if (!IsHostCharacter(c)) {
            error = refused;
            return false;
        }
    }
    authority = host;
    url.scheme = secure ? "https" : "http";
    url.host = authority;
    url.unicodeHost = unicode;
    url.port = port;
    url.path.clear();
    url.query.clear();
    url.name.clear();
    return true;
}

} // namespace

bool ParseServer(const std::string &text, Url &url, bool &portGiven, std::string &error) {
    std::string rest;
    Url parsed;
    if (!ParseStart(text, parsed, portGiven, rest, error))
        return false;
    if (!rest.empty() && rest != "/") {
        error = "check takes a server, not a path (" + rest + ")";
        return false;
    }
    url = parsed;
    return true;
}

bool ParseUrl(const std::string &text, Url &url, std::string &error) {
    Url parsed;
    bool portGiven = false;
    std::string rest;
    if (!ParseStart(text, parsed, portGiven, rest, error))
        return false;
    const std::string &authority = parsed.host;
    const std::string target = rest.substr(0, rest.find('#'));
    const size_t mark = target.find('?');
    const std::string path = target.substr(0, mark);
    const std::string query = mark == std::string::npos ? std::string() : target.substr(mark);
    // The query goes into the request as it is: the bytes refused in the path are refused in it
    // too. The file's name ends before it, so a backslash there names no folder.
    auto refused = [&error](const std::string &part, const char *what, bool isPath) {
        for (unsigned char c : part) {
            if (c <= 0x20 || c >= 0x7f) {
                error = std::string("the ") + what +
                        " holds a blank, a control or a non-ASCII character; write it as %XX";
                return true;
            }
            if (c == '\\' && isPath) {
                error = std::string("the ") + what + " holds a backslash";
                return true;
            }
        }
        // The library ends the request line at its first "HTTP/1.0", whatever the case.
        if (ContainsNoCase(part, "HTTP/1.0")) {
            error = std::string("the ") + what + " holds the text HTTP/1.0";
            return true;
        }
        return false;
    };
    if (refused(path, "path", true) || refused(query, "query", false))
        return false;
    const std::string name = path.substr(path.rfind('/') + 1);
    if (path.empty() || name.empty()) {
        error = "the URL names no file (it must end in a file name, as in http://" + authority +
                "/file.bin)";
        return false;
    }
    if (name == "." || name == ".." || name.find(':') != std::string::npos) {
        error = "\"" + name + "\" cannot be a file name";
        return false;
    }
    url = parsed;
    url.path = path;
    url.query = query;
    url.name = name;
    return true;
}

namespace {

std::string HostAndPort(const Url &url) {
    const std::string host = BracketedHost(url.host);
    return url.port == DefaultPort(url.scheme) ? host : host + ":" + std::to_string(url.port);
}

std::string Lower(std::string text) {
    for (char &c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

} // namespace

std::string FormatUrl(const Url &url) {
    return url.scheme + "://" + HostAndPort(url) + url.path + url.query;
}

std::string UrlKey(const Url &url) {
    return Lower(url.scheme) + "://" + Lower(url.host) + ":" + std::to_string(url.port) + url.path +
           url.query;
}

std::string ComposeRequest(const Url &url) {
    return "GET " + url.path + url.query + " HTTP/1.0\r\nHost: " + HostAndPort(url) +
           "\r\nUser-Agent: korval/" KORVAL_VERSION;
}

} // namespace cli
