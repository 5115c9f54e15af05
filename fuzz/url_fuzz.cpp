// libFuzzer target for the text korval takes from outside: the URLs and servers typed on its
// command line, and the status lines and Location values servers send back. Whatever a parse
// accepts must be something the library can be asked for as it stands: a host of host characters
// (or an IPv6 address), a port, a path that cannot change the request line (no blank, control,
// backslash or "HTTP/1.0"; a query of printable characters after it), a file name the library saves under, and a request head of
// exactly its three lines. A URL written back out must parse to the same URL, and a resolved
// redirection must hold no "." or ".." segment.
#include "fuzz_support.h"
#include "redirect.h"
#include "url.h"

#include <string>

namespace {

using fuzzing::Require;

bool IsHostCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_';
}

std::string Upper(std::string text) {
    for (char &c : text)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return text;
}

void CheckServer(const cli::Url &url) {
    Require(url.scheme == "http" || url.scheme == "https", "a scheme other than http or https");
    Require(url.port != 0, "port 0 accepted");
    Require(!url.host.empty(), "an empty host accepted");
    if (url.host.find(':') != std::string::npos) {
        // An IPv6 address: its own characters only, and written back in brackets.
        Require(cli::IsIpv6Literal(url.host), "a host with a colon that is no IPv6 address");
        return;
    }
    for (char c : url.host)
        Require(IsHostCharacter(c), "a host with a character no host name holds");
}

void CheckUrl(const cli::Url &url) {
    CheckServer(url);
    const std::string &path = url.path;
    Require(!path.empty() && path[0] == '/', "a path that does not start with /");
    for (unsigned char c : path)
        Require(c > 0x20 && c < 0x7f && c != '\\' && c != '?' && c != '#',
                "a path with a blank, control, backslash, query or fragment character");
    // A query goes to the server as it was given: printable, no blank, no fragment in it.
    const std::string &query = url.query;
    Require(query.empty() || query[0] == '?', "a query that does not start with ?");
    for (unsigned char c : query)
        Require(c > 0x20 && c < 0x7f && c != '#', "a query with a blank, control or fragment");
    const std::string target = path + query;
    Require(Upper(target).find("HTTP/1.0") == std::string::npos, "a target holding HTTP/1.0");
    Require(url.name == path.substr(path.rfind('/') + 1), "a name other than the last segment");
    Require(!url.name.empty() && url.name != "." && url.name != ".." &&
                url.name.find(':') == std::string::npos,
            "a name the library cannot save under");

    // The head: the request line, Host and User-Agent, and no line break anywhere else.
    const std::string request = cli::ComposeRequest(url);
    Require(request.compare(0, 4 + target.size() + 11, "GET " + target + " HTTP/1.0\r\n") == 0,
            "the request line is not GET PATH[?QUERY] HTTP/1.0");
    size_t breaks = 0, ends = 0;
    for (size_t i = 0; i < request.size(); ++i) {
        if (request[i] == '\r' || request[i] == '\n' || request[i] == '\0')
            ++breaks;
        if (request.compare(i, 2, "\r\n") == 0)
            ++ends;
    }
    Require(breaks == 4 && ends == 2, "the request head has other than three lines");

    // Written back out, the URL reads as the same URL.
    cli::Url again;
    std::string error;
    Require(cli::ParseUrl(cli::FormatUrl(url), again, error), "a formatted URL does not parse");
    Require(cli::UrlKey(again) == cli::UrlKey(url) && again.name == url.name &&
                again.query == url.query,
            "a formatted URL parses to another URL");
}

std::string Text(const uint8_t *data, size_t size) {
    return std::string(reinterpret_cast<const char *>(data), size);
}

void Urls(const std::string &text) {
    cli::Url url;
    std::string error;
    if (cli::ParseUrl(text, url, error))
        CheckUrl(url);
    else
        Require(!error.empty(), "a URL refused without a reason");
}

void Servers(const std::string &text) {
    cli::Url url;
    bool portGiven = false;
    std::string error;
    if (!cli::ParseServer(text, url, portGiven, error)) {
        Require(!error.empty(), "a server refused without a reason");
        return;
    }
    CheckServer(url);
    Require(url.path.empty() && url.name.empty(), "a server with a path");
    Require(portGiven || url.port == cli::DefaultPort(url.scheme),
            "no port named, yet not the scheme's own");
}

// The text up to the first NUL is the URL that gave the answer, the rest its Location.
void Redirections(const std::string &text) {
    const size_t nul = text.find('\0');
    if (nul == std::string::npos)
        return;
    cli::Url from;
    std::string error;
    if (!cli::ParseUrl(text.substr(0, nul), from, error))
        return;
    const std::string location = text.substr(nul + 1);
    cli::Url to;
    std::string reason;
    if (!cli::ResolveRedirection(from, location, to, reason)) {
        Require(!reason.empty(), "a redirection refused without a reason");
        return;
    }
    CheckUrl(to);
    const std::string segments = to.path + "/";
    Require(segments.find("/./") == std::string::npos && segments.find("/../") == std::string::npos,
            "a resolved path holding a . or .. segment");
    // A Location without a scheme or "//" stays on the server that sent it.
    const bool sameServer =
        location.find(':') == std::string::npos && location.compare(0, 2, "//") != 0;
    if (sameServer)
        Require(to.scheme == from.scheme && to.host == from.host && to.port == from.port,
                "a relative Location that leads to another server");
}

// A second reading of the rule: the three digits after the first blank, alone, are one of the
// five statuses that name the file's other place.
void StatusLines(const std::string &line) {
    const size_t blank = line.find(' ');
    bool expected = false;
    if (blank != std::string::npos && line.size() >= blank + 4 &&
        (line.size() == blank + 4 || line[blank + 4] == ' ')) {
        const std::string code = line.substr(blank + 1, 3);
        expected =
            code == "301" || code == "302" || code == "303" || code == "307" || code == "308";
    }
    Require(cli::IsFollowedRedirection(line) == expected, "IsFollowedRedirection disagrees");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0)
        return 0;
    const std::string text = Text(data + 1, size - 1);
    switch (data[0] % 4) {
    case 0:
        Urls(text);
        break;
    case 1:
        Servers(text);
        break;
    case 2:
        Redirections(text);
        break;
    default:
        StatusLines(text);
        break;
    }
    return 0;
}
