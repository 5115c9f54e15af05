// The head of an answer, read once as it ends: the status line, the headers the download and the
// extraction decide by, and those a resumed download needs, kept as offsets into the text they
// came from so that the record can be handed on whole.
#include "net/net.h"

#include "platform/platform.h"

#include <string.h>

namespace korval {

namespace {

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

bool StartsWithNoCase(const char *text, size_t length, const char *prefix) {
    const size_t m = strlen(prefix);
    return length >= m && platform::EqualNoCase(text, m, prefix, m);
}

// A header value read the way the runtime reads a number (white space, one sign, digits; no
// digits give 0), but in 64 bits, so bodies of 4 GiB and more are measured right.
void ReadLength(const char *p, const char *end, AnswerHead *head) {
    while (p < end && (*p == ' ' || (*p >= '\t' && *p <= '\r')))
        ++p;
    bool negative = false;
    if (p < end && (*p == '+' || *p == '-')) {
        negative = *p == '-';
        ++p;
    }
    uint64_t value = 0;
    bool valid = true;
    for (; p < end && IsDigit(*p); ++p) {
        const uint64_t digit = static_cast<uint64_t>(*p - '0');
        if (value > (UINT64_MAX - digit) / 10)
            valid = false;
        value = value * 10 + digit;
    }
    head->hasLength = true;
    head->lengthValid = valid && !(negative && value != 0);
    head->contentLength = valid ? value : 0;
}

// The value of a header line from its colon on, without the blanks around it.
HeadField ValueOf(const char *text, const char *value, const char *end) {
    while (value < end && (*value == ' ' || *value == '\t'))
        ++value;
    while (end > value && (end[-1] == ' ' || end[-1] == '\t'))
        --end;
    HeadField field;
    field.present = true;
    field.at = static_cast<size_t>(value - text);
    field.length = static_cast<size_t>(end - value);
    return field;
}

} // namespace

void ParseAnswerHead(const void *bytes, size_t count, AnswerHead *head) {
    *head = AnswerHead();
    // The head is a text that ends at its first NUL, and at most HeadLimit bytes long.
    const size_t limit = count < HeadLimit ? count : HeadLimit;
    const void *nul = memchr(bytes, 0, limit);
    const size_t length =
        nul != nullptr
            ? static_cast<size_t>(static_cast<const char *>(nul) - static_cast<const char *>(bytes))
            : limit;
    memcpy(head->text, bytes, length);
    head->text[length] = '\0';
    head->textLength = length;

    const char *block = head->text;
    if (!StartsWithNoCase(block, length, "HTTP/"))
        return;
    head->hasStatusLine = true;
    size_t lineEnd = 0;
    while (lineEnd < length && block[lineEnd] != '\r' && block[lineEnd] != '\n')
        ++lineEnd;
    head->statusLength = lineEnd;
    // The status: the three characters after the line's first blank.
    const char *blank = static_cast<const char *>(memchr(block, ' ', lineEnd));
    if (blank != nullptr && static_cast<size_t>(blank - block) + 4 <= lineEnd)
        memcpy(head->status, blank + 1, 3);

    // The head ends by the one rule the receive reads it by: the first empty line.
    const size_t end = FindHeadEnd(reinterpret_cast<const uint8_t *>(block), length);
    if (end != 0) {
        head->ended = true;
        head->bodyOffset = end;
    }
    // Header lines: only those of the head count, never text in the body; the first of each
    // name counts.
    const char *headEnd = block + (end != 0 ? end : length);
    for (const char *line = block + lineEnd; line < headEnd;) {
        while (line < headEnd && (*line == '\r' || *line == '\n'))
            ++line;
        const char *next = line;
        while (next < headEnd && *next != '\r' && *next != '\n')
            ++next;
        const size_t lineLength = static_cast<size_t>(next - line);
        if (!head->hasLength && StartsWithNoCase(line, lineLength, "Content-Length:"))
            ReadLength(line + 15, next, head);
        // A line that the text's end cuts could name another target or another version: only
        // whole lines count.
        if (next < headEnd) {
            struct Named {
                const char *name;
                HeadField *field;
            };
            const Named named[] = {{"Location:", &head->location},
                                   {"ETag:", &head->etag},
                                   {"Last-Modified:", &head->lastModified},
                                   {"Content-Range:", &head->contentRange},
                                   {"Transfer-Encoding:", &head->transferEncoding}};
            for (const Named &header : named) {
                if (!header.field->present && StartsWithNoCase(line, lineLength, header.name))
                    *header.field = ValueOf(block, line + strlen(header.name), next);
            }
        }
        line = next;
    }
    // The transfer coding frames the body: a Content-Length beside it measures nothing.
    if (head->transferEncoding.present) {
        head->hasLength = false;
        head->lengthValid = false;
        head->contentLength = 0;
    }
}

bool IsInterimAnswer(const uint8_t *head, size_t length) {
    const char *text = reinterpret_cast<const char *>(head);
    if (!StartsWithNoCase(text, length, "HTTP/"))
        return false;
    size_t at = 5;
    while (at < length && text[at] != ' ' && text[at] != '\r' && text[at] != '\n')
        ++at;
    if (at + 4 > length || text[at] != ' ')
        return false;
    const char *status = text + at + 1;
    // 101 switches to another protocol: that is an answer (and not one a download asked for).
    return status[0] == '1' && IsDigit(status[1]) && IsDigit(status[2]) &&
           !(status[1] == '0' && status[2] == '1');
}

int32_t ReadSpoolStart(platform::FileHandle spool, char (&block)[HeadLimit + 1]) {
    if (spool == platform::InvalidFile || !platform::SetFilePosition(spool, 0))
        return -1;
    return platform::ReadFromFile(spool, block, HeadLimit);
}

bool ReadAnswerHead(platform::FileHandle spool, AnswerHead *head) {
    char block[HeadLimit + 1];
    const int32_t got = ReadSpoolStart(spool, block);
    if (got < 0)
        return false;
    ParseAnswerHead(block, static_cast<size_t>(got), head);
    return true;
}

bool IsStrongEtag(const char *text, size_t length) {
    return length >= 2 && text[0] == '"' && text[length - 1] == '"';
}

} // namespace korval
