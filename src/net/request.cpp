// The request a download sends: the host's head made one every server takes, and the range lines
// a resumed or split download adds to it, formed here and nowhere else.
//
// Hosts compose their request text with whatever line ends they like,
// and many end it without any; servers differ in what they take (some refuse a head that does
// not end in CR LF CR LF, some a header line without its CR), so the head on the wire always has
// CR LF line ends and ends in an empty line.
#include "net/net.h"

#include "frame/frame.h"
#include "platform/platform.h"

#include <string.h>

namespace korval {

size_t FormRequestHead(const char *text, char *head, size_t capacity) {
    size_t length = strlen(text);
    while (length > 0 && (text[length - 1] == '\r' || text[length - 1] == '\n'))
        --length;
    // Every byte may become two (a bare LF), then the empty line and the NUL.
    if (capacity < RequestHeadSize(length))
        return 0;
    size_t out = 0;
    for (size_t i = 0; i < length; ++i) {
        if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r'))
            head[out++] = '\r';
        head[out++] = text[i];
    }
    memcpy(head + out, "\r\n\r\n", 5);
    return out + 4;
}

bool FindBodyName(const char *request, size_t length, BodyNameSpan *span) {
    // The query (from the first '?') is no part of the name: the last '/' is sought before it,
    // and the name ends at it or at the first blank after that '/', whichever comes first.
    const char *query = static_cast<const char *>(memchr(request, '?', length));
    const char *slash = nullptr;
    for (const char *p = request; p < (query != nullptr ? query : request + length); ++p)
        if (*p == '/')
            slash = p;
    if (slash == nullptr)
        return false;
    const char *blank = static_cast<const char *>(
        memchr(slash + 1, ' ', static_cast<size_t>(request + length - slash - 1)));
    if (blank == nullptr)
        return false;
    const char *end = query != nullptr && query < blank ? query : blank;
    span->at = static_cast<size_t>(slash + 1 - request);
    span->length = static_cast<size_t>(end - slash - 1);
    span->blank = static_cast<size_t>(blank - request);
    return true;
}

bool AsksForRange(const char *head, size_t length) {
    for (size_t i = 0; i + 1 < length; ++i) {
        if (head[i] != '\n')
            continue;
        const size_t left = length - i - 1;
        if ((left >= 6 && platform::EqualNoCase(head + i + 1, 6, "Range:", 6)) ||
            (left >= 9 && platform::EqualNoCase(head + i + 1, 9, "If-Range:", 9)))
            return true;
    }
    return false;
}

size_t AddRangeLines(const char *head, size_t length, uint64_t first, uint64_t last,
                     const char *validator, char *out, size_t capacity) {
    // The lines go before the first empty line, where every server stops reading the head.
    const char *empty = nullptr;
    for (size_t i = 0; i + 4 <= length; ++i) {
        if (memcmp(head + i, "\r\n\r\n", 4) == 0) {
            empty = head + i + 2;
            break;
        }
    }
    if (empty == nullptr || capacity == 0)
        return 0;
    const size_t end = static_cast<size_t>(empty - head);
    char from[24], to[24];
    (void)FormatUnsigned(from, sizeof from, first);
    (void)FormatUnsigned(to, sizeof to, last);
    out[0] = '\0';
    bool fits = AppendBytes(out, capacity, head, end) &&
                AppendText(out, capacity, "Range: bytes=") && AppendText(out, capacity, from) &&
                AppendText(out, capacity, "-");
    if (fits && last != UINT64_MAX)
        fits = AppendText(out, capacity, to);
    fits = fits && AppendText(out, capacity, "\r\n");
    if (fits && validator != nullptr && validator[0] != '\0')
        fits = AppendText(out, capacity, "If-Range: ") && AppendText(out, capacity, validator) &&
               AppendText(out, capacity, "\r\n");
    fits = fits && AppendBytes(out, capacity, head + end, length - end);
    return fits ? strlen(out) : 0;
}

} // namespace korval
