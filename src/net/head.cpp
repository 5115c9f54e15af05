// The head of an answer, read once as it ends: the status line, the headers the download and the
// extraction decide by, and those a resumed download needs, kept as offsets into the text they
// came from so that the record can be handed on whole.
#include "net/net.h"

#include "frame/frame.h"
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

// One Content-Length line's value: digits alone, or a list of them ("5, 5", which a proxy that
// joined two lines makes), blanks around each; every number must be the one the head already
// holds. Anything else leaves the head with no length it can be measured by.
void ReadLength(const char *p, const char *end, AnswerHead *head) {
    const bool first = !head->hasLength;
    head->hasLength = true;
    bool valid = first || head->lengthValid;
    bool any = false;
    for (;;) {
        while (p < end && (*p == ' ' || *p == '\t'))
            ++p;
        uint64_t value = 0;
        const char *digits = p;
        for (; p < end && IsDigit(*p); ++p) {
            const uint64_t digit = static_cast<uint64_t>(*p - '0');
            if (value > (UINT64_MAX - digit) / 10)
                valid = false;
            value = value * 10 + digit;
        }
        if (p == digits)
            valid = false;
        if (valid && (any || !first) && value != head->contentLength)
            valid = false;
        if (valid)
            head->contentLength = value;
        any = true;
        while (p < end && (*p == ' ' || *p == '\t'))
            ++p;
        if (p == end || *p != ',') {
            if (p != end)
                valid = false;
            break;
        }
        ++p;
    }
    head->lengthValid = valid;
    if (!valid)
        head->contentLength = 0;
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

size_t FindHeadEndFrom(const uint8_t *answer, size_t length, size_t from) {
    const size_t searched = length < HeadLimit ? length : HeadLimit;
    for (size_t i = from; i < searched; ++i) {
        if (answer[i] == 0)
            return 0;
        if (answer[i] != '\n')
            continue;
        // A line's end followed by an empty line, each a CR LF or a bare LF.
        if (i + 1 < searched && answer[i + 1] == '\n')
            return i + 2;
        if (i + 2 < searched && answer[i + 1] == '\r' && answer[i + 2] == '\n')
            return i + 3;
    }
    return 0;
}

size_t FindHeadEnd(const uint8_t *answer, size_t length) {
    return FindHeadEndFrom(answer, length, 0);
}

void ParseAnswerHead(const void *bytes, size_t count, AnswerHead *head) {
    static_cast<HeadRecord &>(*head) = HeadRecord();
    // The head is a text that ends at its first NUL, and at most HeadLimit bytes long.
    const size_t limit = count < HeadLimit ? count : HeadLimit;
    const void *nul = memchr(bytes, 0, limit);
    const size_t length =
        nul != nullptr
            ? static_cast<size_t>(static_cast<const char *>(nul) - static_cast<const char *>(bytes))
            : limit;
    if (bytes != head->text)
        memmove(head->text, bytes, length);
    head->text[length] = '\0';
    head->textLength = length;
    head->nul = nul != nullptr;

    const char *block = head->text;
    // The head ends by the one rule the receive reads it by: the first empty line, whatever the
    // text before it is.
    const size_t end = FindHeadEnd(reinterpret_cast<const uint8_t *>(block), length);
    if (end != 0) {
        head->ended = true;
        head->bodyOffset = end;
    }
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
        if (StartsWithNoCase(line, lineLength, "Content-Length:")) {
            if (!head->hasLength)
                head->lengthField = ValueOf(block, line + 15, next);
            ++head->lengthLines;
            // A line the text's end cuts measures nothing.
            if (next < headEnd || head->hasLength)
                ReadLength(line + 15, next, head);
            else
                head->hasLength = true;
        }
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
                                   {"Content-Disposition:", &head->contentDisposition},
                                   {"Connection:", &head->connection},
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

void ForEachHeadLine(const AnswerHead &head, const char *name,
                     void (*visit)(void *context, const char *value, size_t length),
                     void *context) {
    const char *block = head.text;
    const char *headEnd = block + (head.ended ? head.bodyOffset : head.textLength);
    const char *line = block + head.statusLength;
    while (line < headEnd) {
        while (line < headEnd && (*line == '\r' || *line == '\n'))
            ++line;
        const char *next = line;
        while (next < headEnd && *next != '\r' && *next != '\n')
            ++next;
        if (next < headEnd && StartsWithNoCase(line, static_cast<size_t>(next - line), name)) {
            const HeadField field = ValueOf(block, line + strlen(name), next);
            visit(context, block + field.at, field.length);
        }
        line = next;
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

int32_t ReadSpoolStart(platform::FileHandle spool, char *block, size_t capacity) {
    if (capacity == 0 || spool == platform::InvalidFile || !platform::SetFilePosition(spool, 0))
        return -1;
    const int32_t got = platform::ReadFromFile(spool, block, static_cast<uint32_t>(capacity - 1));
    block[got > 0 ? got : 0] = '\0';
    return got;
}

bool ReadAnswerHead(platform::FileHandle spool, AnswerHead *head) {
    const int32_t got = ReadSpoolStart(spool, head->text, sizeof head->text);
    if (got < 0)
        return false;
    ParseAnswerHead(head->text, static_cast<size_t>(got), head);
    return true;
}

size_t HeadCollector::Take(const uint8_t *data, size_t count) {
    size_t taken = 0;
    uint8_t *const bytes = reinterpret_cast<uint8_t *>(head_.text);
    while (state_ == State::Open && taken < count) {
        const size_t before = gathered_;
        const size_t room = HeadLimit - gathered_;
        const size_t left = count - taken;
        const size_t step = left < room ? left : room;
        memcpy(bytes + gathered_, data + taken, step);
        gathered_ += step;
        // Only the new bytes (and the two before them, where an empty line may begin) are
        // searched: a head that comes a byte at a time costs no more than one that comes whole.
        const size_t end = FindHeadEndFrom(bytes, gathered_, before >= 2 ? before - 2 : 0);
        if (end == 0) {
            taken += step;
            if (gathered_ == HeadLimit || memchr(bytes + before, 0, step) != nullptr)
                Settle(State::Unending);
            continue;
        }
        // What follows the end is not the head's: it is handed back.
        taken += end - before;
        gathered_ = end;
        if (interims_ < MostInterimAnswers && IsInterimAnswer(bytes, end)) {
            // An interim answer says the answer is on its way: it is passed over, and the head
            // gathered again from what follows it.
            if (interims_++ == 0) {
                size_t line = 0;
                while (line < end && line < InterimLineShown && bytes[line] != '\r' &&
                       bytes[line] != '\n')
                    ++line;
                memcpy(interimLine_, bytes, line);
                interimLine_[line] = '\0';
            }
            gathered_ = 0;
            continue;
        }
        Settle(State::Ended);
    }
    return taken;
}

void HeadCollector::Close() {
    if (state_ == State::Open)
        Settle(State::Unending);
}

void HeadCollector::Settle(State state) {
    state_ = state;
    ParseAnswerHead(head_.text, gathered_, &head_);
}

void NoteInterimAnswers(Reports &reports, const HeadCollector &collector) {
    if (collector.Interims() == 0)
        return;
    char detail[ReportTextSize] = "";
    (void)AppendText(detail, collector.FirstInterimLine());
    if (collector.Interims() > 1) {
        char count[16];
        (void)FormatUnsigned(count, sizeof count, static_cast<uint64_t>(collector.Interims() - 1));
        (void)AppendText(detail, " and ");
        (void)AppendText(detail, count);
        (void)AppendText(detail, " more");
    }
    reports.Note("the server's interim answer was passed over: ", detail);
}

bool IsStrongEtag(const char *text, size_t length) {
    return length >= 2 && text[0] == '"' && text[length - 1] == '"';
}

} // namespace korval
