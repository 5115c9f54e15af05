#include "net/proxy.h"

#include "frame/text.h"
#include "net/net.h"

#include <string.h>

namespace korval {

namespace {

char Lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool SameNoCase(const char *a, size_t aLength, const char *b, size_t bLength) {
    if (aLength != bLength)
        return false;
    for (size_t i = 0; i < aLength; ++i)
        if (Lower(a[i]) != Lower(b[i]))
            return false;
    return true;
}

int HexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    c = Lower(c);
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// Percent-decodes text[0, length) into out; false for a bad escape, a NUL, or no room.
bool Decode(const char *text, size_t length, char *out, size_t capacity) {
    size_t n = 0;
    for (size_t i = 0; i < length; ++i) {
        char c = text[i];
        if (c == '%') {
            if (i + 2 >= length)
                return false;
            const int high = HexValue(text[i + 1]), low = HexValue(text[i + 2]);
            if (high < 0 || low < 0)
                return false;
            c = static_cast<char>(high * 16 + low);
            if (c == '\0')
                return false;
            i += 2;
        }
        if (n + 1 >= capacity)
            return false;
        out[n++] = c;
    }
    out[n] = '\0';
    return true;
}

bool IsNameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_';
}

// An item of a list: its start and length with the spaces around it dropped.
struct Item {
    const char *text;
    size_t length;
};

// The next item of list from *at, split by any of separators; false at the list's end.
bool NextItem(const char **at, const char *separators, Item *item) {
    const char *p = *at;
    for (;;) {
        while (*p != '\0' && (*p == ' ' || *p == '\t' || strchr(separators, *p) != nullptr))
            ++p;
        if (*p == '\0') {
            *at = p;
            return false;
        }
        const char *start = p;
        while (*p != '\0' && *p != ' ' && *p != '\t' && strchr(separators, *p) == nullptr)
            ++p;
        item->text = start;
        item->length = static_cast<size_t>(p - start);
        *at = p;
        return true;
    }
}

// Host without a trailing dot, and without brackets around an IPv6 address.
Item BareHost(const char *text, size_t length) {
    if (length >= 2 && text[0] == '[' && text[length - 1] == ']')
        return Item{text + 1, length - 2};
    if (length > 1 && text[length - 1] == '.')
        --length;
    return Item{text, length};
}

// The address of either family text[0, length) names (an IPv6 one may stand in brackets); false
// for anything else.
bool ReadAddress(const char *text, size_t length, platform::NetAddress *out) {
    if (length >= 2 && text[0] == '[' && text[length - 1] == ']') {
        ++text;
        length -= 2;
    }
    char buffer[platform::AddressTextSize];
    if (length == 0 || length >= sizeof buffer)
        return false;
    memcpy(buffer, text, length);
    buffer[length] = '\0';
    if (IsDottedAddress(buffer)) {
        const uint32_t v4 = platform::ParseDottedAddress(buffer);
        out->family = 4;
        memcpy(out->bytes, &v4, 4);
        return true;
    }
    return platform::ParseIpv6Address(buffer, out) == 1;
}

// Whether address lies in the range "ADDRESS/PREFIX" names: the first PREFIX bits the same, in
// the same family. A range that does not read (a prefix past the family's bits, no digits)
// matches nothing.
bool InRange(const char *range, size_t length, const platform::NetAddress &address) {
    const char *slash = static_cast<const char *>(memchr(range, '/', length));
    platform::NetAddress start;
    if (slash == nullptr || !ReadAddress(range, static_cast<size_t>(slash - range), &start) ||
        start.family != address.family)
        return false;
    const char *digits = slash + 1;
    const size_t count = static_cast<size_t>(range + length - digits);
    if (count == 0 || count > 3)
        return false;
    uint32_t bits = 0;
    for (size_t i = 0; i < count; ++i) {
        if (digits[i] < '0' || digits[i] > '9')
            return false;
        bits = bits * 10 + static_cast<uint32_t>(digits[i] - '0');
    }
    if (bits > (address.family == 4 ? 32u : 128u))
        return false;
    const size_t whole = bits / 8;
    if (memcmp(start.bytes, address.bytes, whole) != 0)
        return false;
    const uint8_t mask = static_cast<uint8_t>(0xff00u >> (bits % 8));
    return bits % 8 == 0 || ((start.bytes[whole] ^ address.bytes[whole]) & mask) == 0;
}

// '*' matches any run of characters, case ignored.
bool GlobMatches(const char *pattern, size_t patternLength, const char *text, size_t textLength) {
    size_t p = 0, t = 0, star = static_cast<size_t>(-1), mark = 0;
    while (t < textLength) {
        if (p < patternLength && pattern[p] == '*') {
            star = p++;
            mark = t;
        } else if (p < patternLength && Lower(pattern[p]) == Lower(text[t])) {
            ++p;
            ++t;
        } else if (star != static_cast<size_t>(-1)) {
            p = star + 1;
            t = ++mark;
        } else {
            return false;
        }
    }
    while (p < patternLength && pattern[p] == '*')
        ++p;
    return p == patternLength;
}

const char Base64Digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Appends the base64 form of data[0, length) to out at *n; false when it does not fit.
bool AppendBase64(const uint8_t *data, size_t length, char *out, size_t capacity, size_t *n) {
    for (size_t i = 0; i < length; i += 3) {
        if (*n + 4 >= capacity)
            return false;
        const uint32_t a = data[i];
        const uint32_t b = i + 1 < length ? data[i + 1] : 0;
        const uint32_t c = i + 2 < length ? data[i + 2] : 0;
        const uint32_t group = (a << 16) | (b << 8) | c;
        out[(*n)++] = Base64Digits[(group >> 18) & 63];
        out[(*n)++] = Base64Digits[(group >> 12) & 63];
        out[(*n)++] = i + 1 < length ? Base64Digits[(group >> 6) & 63] : '=';
        out[(*n)++] = i + 2 < length ? Base64Digits[group & 63] : '=';
    }
    out[*n] = '\0';
    return true;
}

bool Put(const char *text, size_t length, char *out, size_t capacity, size_t *n) {
    if (*n + length >= capacity)
        return false;
    memcpy(out + *n, text, length);
    *n += length;
    out[*n] = '\0';
    return true;
}

bool Put(const char *text, char *out, size_t capacity, size_t *n) {
    return Put(text, strlen(text), out, capacity, n);
}

} // namespace

void WipeBytes(void *data, size_t count) {
    volatile uint8_t *p = static_cast<volatile uint8_t *>(data);
    while (count-- > 0)
        *p++ = 0;
}

bool ParseProxyUrl(const char *url, ProxyServer *out) {
    if (url == nullptr)
        return false;
    const size_t length = strnlen(url, ProxyUrlSize);
    if (length == ProxyUrlSize)
        return false;
    for (size_t i = 0; i < length; ++i)
        if (static_cast<unsigned char>(url[i]) <= ' ' || url[i] == 0x7f)
            return false;
    constexpr char scheme[] = "http://";
    if (length < sizeof scheme - 1 ||
        !SameNoCase(url, sizeof scheme - 1, scheme, sizeof scheme - 1))
        return false;
    const char *authority = url + (sizeof scheme - 1);
    const char *end = authority;
    while (*end != '\0' && *end != '/' && *end != '?' && *end != '#')
        ++end;
    // Nothing may follow but one slash.
    if (*end != '\0' && !(end[0] == '/' && end[1] == '\0'))
        return false;

    ProxyServer parsed{};
    parsed.port = DefaultProxyPort;
    const char *at = nullptr;
    for (const char *p = authority; p < end; ++p)
        if (*p == '@') {
            if (at != nullptr)
                return false; // a user name or password holding '@' must encode it
            at = p;
        }
    const char *hostStart = authority;
    if (at != nullptr) {
        const char *colon = nullptr;
        for (const char *p = authority; p < at; ++p)
            if (*p == ':') {
                if (colon != nullptr)
                    return false; // a password holding ':' must encode it
                colon = p;
            }
        const char *userEnd = colon != nullptr ? colon : at;
        if (userEnd == authority)
            return false;
        if (!Decode(authority, static_cast<size_t>(userEnd - authority), parsed.user,
                    sizeof parsed.user))
            return false;
        if (colon != nullptr && !Decode(colon + 1, static_cast<size_t>(at - colon - 1),
                                        parsed.password, sizeof parsed.password))
            return false;
        parsed.hasUser = true;
        hostStart = at + 1;
    }

    const char *hostEnd;
    const char *portStart = nullptr;
    if (*hostStart == '[') {
        const char *close = hostStart;
        while (close < end && *close != ']')
            ++close;
        if (close == end)
            return false;
        const size_t n = static_cast<size_t>(close - hostStart - 1);
        if (n == 0 || n >= sizeof parsed.host)
            return false;
        memcpy(parsed.host, hostStart + 1, n);
        parsed.host[n] = '\0';
        platform::NetAddress ignored;
        if (platform::ParseIpv6Address(parsed.host, &ignored) != 1)
            return false;
        hostEnd = close + 1;
        if (hostEnd < end) {
            if (*hostEnd != ':')
                return false;
            portStart = hostEnd + 1;
        }
    } else {
        hostEnd = hostStart;
        while (hostEnd < end && *hostEnd != ':')
            ++hostEnd;
        const size_t n = static_cast<size_t>(hostEnd - hostStart);
        if (n == 0 || n >= sizeof parsed.host)
            return false;
        for (size_t i = 0; i < n; ++i)
            if (!IsNameChar(hostStart[i]))
                return false;
        memcpy(parsed.host, hostStart, n);
        parsed.host[n] = '\0';
        if (hostEnd < end)
            portStart = hostEnd + 1;
    }
    if (portStart != nullptr) {
        if (portStart == end || end - portStart > 5)
            return false;
        uint32_t port = 0;
        for (const char *p = portStart; p < end; ++p) {
            if (*p < '0' || *p > '9')
                return false;
            port = port * 10 + static_cast<uint32_t>(*p - '0');
        }
        if (port == 0 || port > 65535)
            return false;
        parsed.port = static_cast<uint16_t>(port);
    }
    *out = parsed;
    return true;
}

bool NoProxyMatches(const char *list, const char *host) {
    if (list == nullptr || host == nullptr || host[0] == '\0')
        return false;
    const Item name = BareHost(host, strlen(host));
    char bare[ProxyHostSize] = "";
    if (name.length < sizeof bare)
        memcpy(bare, name.text, name.length);
    platform::NetAddress hostAddress;
    const bool address = ReadAddress(bare, strlen(bare), &hostAddress);
    const char *at = list;
    Item item;
    while (NextItem(&at, ",", &item)) {
        if (item.length == 1 && item.text[0] == '*')
            return true;
        // A range holds addresses only: a name is never compared with one.
        if (memchr(item.text, '/', item.length) != nullptr) {
            if (address && InRange(item.text, item.length, hostAddress))
                return true;
            continue;
        }
        Item entry = BareHost(item.text, item.length);
        while (entry.length > 0 && entry.text[0] == '.') {
            ++entry.text;
            --entry.length;
        }
        if (entry.length == 0)
            continue;
        if (SameNoCase(entry.text, entry.length, name.text, name.length))
            return true;
        // A name matches every name under it; an address matches only itself, and a name under
        // one is no address.
        if (!address && name.length > entry.length &&
            name.text[name.length - entry.length - 1] == '.' &&
            SameNoCase(entry.text, entry.length, name.text + name.length - entry.length,
                       entry.length))
            return true;
    }
    return false;
}

bool SystemBypassMatches(const char *list, const char *host) {
    if (list == nullptr || host == nullptr || host[0] == '\0')
        return false;
    const Item name = BareHost(host, strlen(host));
    const char *at = list;
    Item item;
    while (NextItem(&at, ";,", &item)) {
        if (SameNoCase(item.text, item.length, "<local>", 7)) {
            if (memchr(name.text, '.', name.length) == nullptr &&
                memchr(name.text, ':', name.length) == nullptr)
                return true;
            continue;
        }
        const Item entry = BareHost(item.text, item.length);
        if (GlobMatches(entry.text, entry.length, name.text, name.length))
            return true;
    }
    return false;
}

bool SystemServerFor(const char *serverText, bool secure, ProxyServer *out) {
    if (serverText == nullptr)
        return false;
    const bool perScheme = strchr(serverText, '=') != nullptr;
    const char *at = serverText;
    Item item;
    while (NextItem(&at, ";", &item)) {
        const char *value = item.text;
        size_t length = item.length;
        if (perScheme) {
            const char *equals = static_cast<const char *>(memchr(item.text, '=', item.length));
            if (equals == nullptr)
                continue;
            const size_t nameLength = static_cast<size_t>(equals - item.text);
            const char *want = secure ? "https" : "http";
            if (!SameNoCase(item.text, nameLength, want, strlen(want)))
                continue;
            value = equals + 1;
            length -= nameLength + 1;
        }
        char url[ProxyUrlSize];
        size_t n = 0;
        url[0] = '\0';
        if (!(length >= 7 && SameNoCase(value, 7, "http://", 7)) &&
            !Put("http://", url, sizeof url, &n))
            return false;
        if (!Put(value, length, url, sizeof url, &n))
            return false;
        return ParseProxyUrl(url, out);
    }
    return false;
}

bool ProxyFor(const ProxySetting &setting, const platform::SystemProxySettings *system,
              const char *host, bool secure, ProxyServer *out, bool *autoConfigOnly) {
    *autoConfigOnly = false;
    if (setting.mode == ProxyMode::Direct || NoProxyMatches(setting.noProxy, host))
        return false;
    if (setting.mode == ProxyMode::Fixed) {
        *out = setting.server;
        return true;
    }
    if (system == nullptr)
        return false;
    if (!system->enabled || !SystemServerFor(system->server, secure, out)) {
        *autoConfigOnly = system->autoConfig[0] != '\0';
        return false;
    }
    return !SystemBypassMatches(system->bypass, host);
}

size_t FormHostAndPort(const char *host, uint16_t port, char *out, size_t capacity) {
    size_t n = 0;
    if (capacity == 0)
        return 0;
    out[0] = '\0';
    const bool v6 = strchr(host, ':') != nullptr;
    char number[12];
    (void)FormatUnsigned(number, sizeof number, port);
    if ((v6 && !Put("[", out, capacity, &n)) || !Put(host, out, capacity, &n) ||
        (v6 && !Put("]", out, capacity, &n)) || !Put(":", out, capacity, &n) ||
        !Put(number, out, capacity, &n)) {
        out[0] = '\0';
        return 0;
    }
    return n;
}

size_t FormCredentialLine(const ProxyServer &server, char *out, size_t capacity) {
    if (capacity == 0)
        return 0;
    out[0] = '\0';
    if (!server.hasUser)
        return 0;
    uint8_t pair[2 * ProxyCredentialSize];
    const size_t userLength = strlen(server.user), passwordLength = strlen(server.password);
    memcpy(pair, server.user, userLength);
    pair[userLength] = ':';
    memcpy(pair + userLength + 1, server.password, passwordLength);
    size_t n = 0;
    const bool formed = Put("Proxy-Authorization: Basic ", out, capacity, &n) &&
                        AppendBase64(pair, userLength + 1 + passwordLength, out, capacity, &n) &&
                        Put("\r\n", out, capacity, &n);
    WipeBytes(pair, sizeof pair);
    if (!formed) {
        WipeBytes(out, capacity);
        return 0;
    }
    return n;
}

size_t FormConnectRequest(const ProxyServer &server, const char *host, uint16_t port, char *out,
                          size_t capacity) {
    char target[ProxyHostSize + 16];
    char credentials[CredentialLineSize];
    if (capacity == 0 || FormHostAndPort(host, port, target, sizeof target) == 0)
        return 0;
    (void)FormCredentialLine(server, credentials, sizeof credentials);
    size_t n = 0;
    out[0] = '\0';
    const bool formed = Put("CONNECT ", out, capacity, &n) && Put(target, out, capacity, &n) &&
                        Put(" HTTP/1.1\r\nHost: ", out, capacity, &n) &&
                        Put(target, out, capacity, &n) && Put("\r\n", out, capacity, &n) &&
                        Put(credentials, out, capacity, &n) && Put("\r\n", out, capacity, &n);
    WipeBytes(credentials, sizeof credentials);
    if (!formed) {
        WipeBytes(out, capacity);
        return 0;
    }
    return n;
}

size_t FormProxiedHead(const char *head, size_t length, const char *host, uint16_t port,
                       const ProxyServer &server, char *out, size_t capacity) {
    const char *lineEnd = static_cast<const char *>(memchr(head, '\n', length));
    if (lineEnd == nullptr || capacity == 0)
        return 0;
    const size_t lineLength = static_cast<size_t>(lineEnd - head) + 1;
    const char *space = static_cast<const char *>(memchr(head, ' ', lineLength));
    size_t n = 0;
    out[0] = '\0';
    bool formed = true;
    if (space != nullptr && space + 1 < lineEnd && space[1] == '/') {
        // "http://HOST[:PORT]" goes in front of the path; the port only when it is not 80.
        const size_t methodLength = static_cast<size_t>(space - head) + 1;
        const bool v6 = strchr(host, ':') != nullptr;
        formed = Put(head, methodLength, out, capacity, &n) && Put("http://", out, capacity, &n) &&
                 (!v6 || Put("[", out, capacity, &n)) && Put(host, out, capacity, &n) &&
                 (!v6 || Put("]", out, capacity, &n));
        if (formed && port != 80) {
            char number[12];
            (void)FormatUnsigned(number, sizeof number, port);
            formed = Put(":", out, capacity, &n) && Put(number, out, capacity, &n);
        }
        formed = formed && Put(space + 1, lineLength - methodLength, out, capacity, &n);
    } else {
        formed = Put(head, lineLength, out, capacity, &n);
    }
    char credentials[CredentialLineSize];
    (void)FormCredentialLine(server, credentials, sizeof credentials);
    formed = formed && Put(credentials, out, capacity, &n) &&
             Put(lineEnd + 1, length - lineLength, out, capacity, &n);
    WipeBytes(credentials, sizeof credentials);
    if (!formed) {
        WipeBytes(out, capacity);
        return 0;
    }
    return n;
}

ProxyAnswer ReadProxyAnswer(const AnswerHead &head) {
    ProxyAnswer answer;
    if (!head.hasStatusLine)
        return answer;
    int status = 0;
    for (int i = 0; i < 3; ++i) {
        if (head.status[i] < '0' || head.status[i] > '9')
            return answer;
        status = status * 10 + (head.status[i] - '0');
    }
    answer.status = status;
    size_t statusLength = head.statusLength;
    while (statusLength > 0 && head.text[statusLength - 1] == ' ')
        --statusLength;
    answer.statusLength = statusLength;
    // The schemes of each Proxy-Authenticate line: the first word of the value.
    ForEachHeadLine(
        head, "Proxy-Authenticate:",
        [](void *context, const char *value, size_t length) {
            ProxyAnswer &out = *static_cast<ProxyAnswer *>(context);
            size_t n = 0;
            while (n < length && value[n] != ' ' && value[n] != '\t' && value[n] != ',' &&
                   static_cast<unsigned char>(value[n]) > ' ' &&
                   static_cast<unsigned char>(value[n]) < 0x7f)
                ++n;
            const size_t written = strlen(out.schemes);
            if (n > 0 && written + n + 3 < sizeof out.schemes) {
                if (written > 0)
                    memcpy(out.schemes + written, ", ", 2);
                const size_t at = written > 0 ? written + 2 : 0;
                memcpy(out.schemes + at, value, n);
                out.schemes[at + n] = '\0';
            }
        },
        &answer);
    return answer;
}

} // namespace korval
