// Continuing a download that broke off: the record of what a partial body belongs to, the lines a
// range request adds to the host's head, and what the answer to such a request means. A partial
// body written in order from its first byte holds what its size says; one written in several
// places holds the ranges its record lists. A record whose request does not match, or that
// cannot be read whole, never lends its partial to another download.
#include "net/net.h"
#include "net/segments.h"

#include "frame/frame.h"
#include "session/session.h"
#include "sha256/sha256.h"

#include <string.h>

namespace korval {

namespace {

constexpr char Magic[] = "KORVAL resume 1";

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// A number of the record: digits only, at most 19 of them (no 64-bit overflow).
bool ReadNumber(const char *text, size_t length, uint64_t *value) {
    if (length == 0 || length > 19)
        return false;
    uint64_t v = 0;
    for (size_t i = 0; i < length; ++i) {
        if (!IsDigit(text[i]))
            return false;
        v = v * 10 + static_cast<uint64_t>(text[i] - '0');
    }
    *value = v;
    return true;
}

bool CopyField(char *out, size_t capacity, const char *text, size_t length) {
    out[0] = '\0';
    return length < capacity && AppendBytes(out, capacity, text, length);
}

void DigestText(const uint8_t (&digest)[Sha256DigestSize], char (&out)[Sha256TextSize]) {
    static const char hex[] = "0123456789abcdef";
    for (size_t i = 0; i < Sha256DigestSize; ++i) {
        out[2 * i] = hex[digest[i] >> 4];
        out[2 * i + 1] = hex[digest[i] & 15];
    }
    out[2 * Sha256DigestSize] = '\0';
}

} // namespace

size_t FormResumeRecord(const ResumeRecord &record, char *out, size_t capacity) {
    char length[24], kept[24];
    (void)FormatUnsigned(length, sizeof length, record.length);
    (void)FormatUnsigned(kept, sizeof kept, record.kept);
    out[0] = '\0';
    bool fits = AppendText(out, capacity, Magic) &&
                AppendText(out, capacity, "\nrequest sha256:") &&
                AppendText(out, capacity, record.request) && AppendText(out, capacity, "\nname ") &&
                AppendText(out, capacity, record.name) && AppendText(out, capacity, "\nstatus ") &&
                AppendText(out, capacity, record.status) &&
                AppendText(out, capacity, "\nlength ") && AppendText(out, capacity, length);
    if (fits && record.etag[0] != '\0')
        fits = AppendText(out, capacity, "\netag ") && AppendText(out, capacity, record.etag);
    if (fits && record.lastModified[0] != '\0')
        fits = AppendText(out, capacity, "\nlast-modified ") &&
               AppendText(out, capacity, record.lastModified);
    if (fits && record.scattered) {
        fits = AppendText(out, capacity, "\ndone ");
        if (record.rangeCount == 0)
            fits = fits && AppendText(out, capacity, "none");
        for (int32_t i = 0; fits && i < record.rangeCount; ++i) {
            char first[24], last[24];
            (void)FormatUnsigned(first, sizeof first, record.ranges[i].start);
            (void)FormatUnsigned(last, sizeof last, record.ranges[i].end - 1);
            fits = (i == 0 || AppendText(out, capacity, ",")) && AppendText(out, capacity, first) &&
                   AppendText(out, capacity, "-") && AppendText(out, capacity, last);
        }
    }
    fits = fits && AppendText(out, capacity, "\nkept ") && AppendText(out, capacity, kept) &&
           AppendText(out, capacity, "\n");
    return fits ? strlen(out) : 0;
}

namespace {

// A done line's value: "none", or ranges "first-last" apart by commas, in order, none touching
// the one before.
bool ReadRanges(const char *text, size_t length, ResumeRecord *record) {
    record->scattered = true;
    record->rangeCount = 0;
    if (SameText(text, length, "none"))
        return true;
    for (size_t at = 0;;) {
        const char *comma = static_cast<const char *>(memchr(text + at, ',', length - at));
        const size_t end = comma != nullptr ? static_cast<size_t>(comma - text) : length;
        const char *dash = static_cast<const char *>(memchr(text + at, '-', end - at));
        uint64_t first = 0, last = 0;
        if (dash == nullptr || record->rangeCount == MostRecordedRanges ||
            !ReadNumber(text + at, static_cast<size_t>(dash - (text + at)), &first) ||
            !ReadNumber(dash + 1, static_cast<size_t>(text + end - dash - 1), &last) ||
            last < first || last == UINT64_MAX)
            return false;
        if (record->rangeCount > 0 && first <= record->ranges[record->rangeCount - 1].end)
            return false;
        record->ranges[record->rangeCount].start = first;
        record->ranges[record->rangeCount].end = last + 1;
        ++record->rangeCount;
        if (comma == nullptr)
            return true;
        at = end + 1;
    }
}

} // namespace

bool ParseResumeRecord(const char *text, size_t length, ResumeRecord *record) {
    *record = ResumeRecord();
    // One whole record: it ends in a line feed, so a record cut by a crash is not taken.
    if (length == 0 || text[length - 1] != '\n' || memchr(text, 0, length) != nullptr)
        return false;
    bool magic = false, request = false, name = false, status = false, size = false, kept = false;
    for (size_t at = 0; at < length;) {
        const char *line = text + at;
        const char *end = static_cast<const char *>(memchr(line, '\n', length - at));
        const size_t lineLength = static_cast<size_t>(end - line);
        at += lineLength + 1;
        if (!magic) {
            if (!SameText(line, lineLength, Magic))
                return false;
            magic = true;
            continue;
        }
        const char *blank = static_cast<const char *>(memchr(line, ' ', lineLength));
        if (blank == nullptr)
            return false;
        const size_t keyLength = static_cast<size_t>(blank - line);
        const char *value = blank + 1;
        const size_t valueLength = lineLength - keyLength - 1;
        // A validator goes back to the server inside a header line, so it holds printable
        // characters only: a record that says otherwise is not one of ours.
        if (!IsPrintable(value, valueLength))
            return false;
        auto key = [&](const char *k) { return SameText(line, keyLength, k); };
        if (key("request")) {
            constexpr size_t prefix = sizeof "sha256:" - 1;
            request = valueLength == prefix + Sha256TextSize - 1 &&
                      memcmp(value, "sha256:", prefix) == 0 &&
                      CopyField(record->request, sizeof record->request, value + prefix,
                                valueLength - prefix);
        } else if (key("name")) {
            name = CopyField(record->name, sizeof record->name, value, valueLength);
        } else if (key("status")) {
            status = valueLength == 3 &&
                     CopyField(record->status, sizeof record->status, value, valueLength);
        } else if (key("length")) {
            size = ReadNumber(value, valueLength, &record->length);
        } else if (key("etag")) {
            if (!IsStrongEtag(value, valueLength) ||
                !CopyField(record->etag, sizeof record->etag, value, valueLength))
                return false;
        } else if (key("last-modified")) {
            if (valueLength == 0 ||
                !CopyField(record->lastModified, sizeof record->lastModified, value, valueLength))
                return false;
        } else if (key("kept")) {
            kept = ReadNumber(value, valueLength, &record->kept);
        } else if (key("done")) {
            if (record->scattered || !ReadRanges(value, valueLength, record))
                return false;
        } else {
            return false;
        }
    }
    // Every range lies within the file.
    if (record->scattered && record->rangeCount > 0 &&
        record->ranges[record->rangeCount - 1].end > record->length)
        return false;
    return magic && request && name && status && size && kept;
}

const char *ResumeValidator(const ResumeRecord &record) {
    if (record.etag[0] != '\0')
        return record.etag;
    if (record.lastModified[0] != '\0')
        return record.lastModified;
    return nullptr;
}

ResumeVerdict JudgeResumeAnswer(const ResumeRecord &record, uint64_t kept, const AnswerHead &head) {
    if (!head.hasStatusLine || !head.ended)
        return ResumeVerdict::Refused;
    const HeadField &range = head.contentRange;
    if (memcmp(head.status, "200", 3) == 0)
        return ResumeVerdict::Replaced;
    if (memcmp(head.status, "416", 3) == 0) {
        // The whole file is what is kept already: "bytes */L" with L the recorded length.
        char total[24], expected[48] = "bytes */";
        (void)FormatUnsigned(total, sizeof total, record.length);
        (void)AppendText(expected, total);
        const bool whole =
            kept == record.length && range.present &&
            platform::EqualNoCase(head.Field(range), range.length, expected, strlen(expected));
        return whole ? ResumeVerdict::Whole : ResumeVerdict::Refused;
    }
    if (memcmp(head.status, "206", 3) != 0 || !range.present || kept >= record.length)
        return ResumeVerdict::Refused;
    // Exactly the rest of the recorded file: "bytes N-(L-1)/L".
    char first[24], last[24], total[24], expected[80] = "bytes ";
    (void)FormatUnsigned(first, sizeof first, kept);
    (void)FormatUnsigned(last, sizeof last, record.length - 1);
    (void)FormatUnsigned(total, sizeof total, record.length);
    (void)AppendText(expected, first);
    (void)AppendText(expected, "-");
    (void)AppendText(expected, last);
    (void)AppendText(expected, "/");
    (void)AppendText(expected, total);
    if (!platform::EqualNoCase(head.Field(range), range.length, expected, strlen(expected)))
        return ResumeVerdict::Refused;
    // A part whose own length says otherwise is not the rest.
    if (head.hasLength && (!head.lengthValid || head.contentLength != record.length - kept))
        return ResumeVerdict::Refused;
    // The server vouches for the same file: a weak or another validator is not that.
    if (head.etag.present) {
        const char *etag = head.Field(head.etag);
        if (!IsStrongEtag(etag, head.etag.length) ||
            (record.etag[0] != '\0' && !SameText(etag, head.etag.length, record.etag)))
            return ResumeVerdict::Refused;
    }
    if (record.etag[0] == '\0' && head.lastModified.present &&
        !SameText(head.Field(head.lastModified), head.lastModified.length, record.lastModified))
        return ResumeVerdict::Refused;
    return ResumeVerdict::Continued;
}

bool RecordableAnswer(const AnswerHead &head, ResumeRecord *record) {
    // A 206 of the whole file (the first answer of a download over several connections) is
    // recorded like a 200.
    if (!head.hasStatusLine || !head.ended ||
        (memcmp(head.status, "200", 3) != 0 &&
         !(memcmp(head.status, "206", 3) == 0 && WholeFileAnswer(head))) ||
        !head.hasLength || !head.lengthValid || head.contentLength == 0 ||
        head.contentLength > static_cast<uint64_t>(INT64_MAX))
        return false;
    record->etag[0] = '\0';
    record->lastModified[0] = '\0';
    const HeadField &etag = head.etag;
    if (etag.present && IsStrongEtag(head.Field(etag), etag.length) &&
        IsPrintable(head.Field(etag), etag.length))
        (void)CopyField(record->etag, sizeof record->etag, head.Field(etag), etag.length);
    const HeadField &date = head.lastModified;
    if (date.present && date.length != 0 && IsPrintable(head.Field(date), date.length))
        (void)CopyField(record->lastModified, sizeof record->lastModified, head.Field(date),
                        date.length);
    if (ResumeValidator(*record) == nullptr)
        return false;
    memcpy(record->status, head.status, sizeof record->status);
    record->length = head.contentLength;
    return true;
}

ResumeHold::~ResumeHold() {
    if (file == platform::InvalidFile)
        return;
    // A record file this download made and never wrote is no record of anything.
    if (created && !written)
        (void)platform::DeleteFilePath(recordPath, nullptr);
    platform::CloseFile(file);
}

bool ResumeHold::Write(uint64_t keptBytes) {
    if (file == platform::InvalidFile)
        return false;
    record.kept = keptBytes;
    record.scattered = false;
    record.rangeCount = 0;
    return WriteRecord();
}

bool ResumeHold::WriteRanges(const ByteRange *ranges, int32_t count) {
    if (file == platform::InvalidFile)
        return false;
    record.scattered = true;
    record.rangeCount = count < MostRecordedRanges ? count : MostRecordedRanges;
    for (int32_t i = 0; i < record.rangeCount; ++i)
        record.ranges[i] = ranges[i];
    record.kept = record.rangeCount > 0 && ranges[0].start == 0 ? ranges[0].end : 0;
    return WriteRecord();
}

bool ResumeHold::WriteRecord() {
    char text[ResumeRecordSize];
    const size_t length = FormResumeRecord(record, text, sizeof text);
    written = true;
    return length != 0 && platform::EmptyFile(file) &&
           platform::WriteToFile(file, text, static_cast<uint32_t>(length), nullptr);
}

void ResumeHold::Forget() {
    if (file == platform::InvalidFile)
        return;
    // Deleted while still held, so that no other download takes it up in between.
    (void)platform::DeleteFilePath(recordPath, nullptr);
    platform::CloseFile(file);
    file = platform::InvalidFile;
    active = false;
}

bool HoldResume(const Session &session, Reports &reports, const char *folder, Transport transport,
                const char *target, uint16_t port, const char *head, size_t headLength,
                const char *bodyName, ResumeHold &hold) {
    if (__atomic_load_n(&session.resume, __ATOMIC_ACQUIRE) == 0 || target == nullptr)
        return true;
    // A host that asks for a range of its own gets what it asked for, untouched.
    if (AsksForRange(head, headLength))
        return true;
    // The identity: the transport, the server and the head the host composed.
    Sha256Context context;
    Sha256Init(&context);
    const char *scheme = transport == Transport::Secure ? "https\n" : "http\n";
    Sha256Append(&context, scheme, strlen(scheme));
    Sha256Append(&context, target, strlen(target));
    char number[24];
    (void)FormatUnsigned(number, sizeof number, port);
    Sha256Append(&context, "\n", 1);
    Sha256Append(&context, number, strlen(number));
    Sha256Append(&context, "\n", 1);
    Sha256Append(&context, head, headLength);
    uint8_t identity[Sha256DigestSize];
    Sha256Finish(&context, identity);
    char request[Sha256TextSize];
    DigestText(identity, request);

    for (uint32_t attempt = 0; attempt < 16; ++attempt) {
        char partialName[16], recordName[16];
        ResumeNames(identity, attempt, partialName, recordName);
        (void)CopyText(hold.recordPath, folder);
        (void)CopyText(hold.partialPath, folder);
        if (!AppendText(hold.recordPath, recordName) || !AppendText(hold.partialPath, partialName))
            return true;
        // The names follow from the request, so anyone who may write the folder can put something
        // at them: a record or partial is taken only as a regular file of its own, never through
        // a link to a file elsewhere.
        int inUse = 0;
        uint32_t error = 0;
        hold.file = platform::OpenHeldFile(hold.recordPath, &hold.created, &inUse, &error);
        if (hold.file == platform::InvalidFile) {
            if (inUse)
                continue; // another download has it: never touched
            if (error == platform::NotRegularFileError) {
                reports.Add(LibraryFailure(ErrOpenOutputFile, hold.recordPath));
                return false;
            }
            return true;
        }
        char text[ResumeRecordSize];
        int32_t got = 0;
        if (platform::SetFilePosition(hold.file, 0))
            got = platform::ReadFromFile(hold.file, text, sizeof text);
        ResumeRecord found;
        const bool parsed = got > 0 && ParseResumeRecord(text, static_cast<size_t>(got), &found);
        if (parsed && strcmp(found.request, request) != 0) {
            // Another request's record: its names are its own.
            platform::CloseFile(hold.file);
            hold.file = platform::InvalidFile;
            hold.created = 0;
            continue;
        }
        // What the partial file holds now is what is kept: a download that ended without writing
        // the record again (the host killed) kept more than the record says.
        const platform::FileHandle partial = platform::OpenWorkingFile(
            hold.partialPath, platform::FileReadAccess,
            platform::FileShareRead | platform::FileShareWrite, platform::FileOpenExisting, &error);
        if (partial == platform::InvalidFile && error == platform::NotRegularFileError) {
            reports.Add(LibraryFailure(ErrOpenOutputFile, hold.partialPath));
            return false;
        }
        uint64_t size = 0;
        if (partial != platform::InvalidFile) {
            if (!platform::FileSize(partial, &size))
                size = 0;
            platform::CloseFile(partial);
        }
        hold.active = true;
        if (parsed && ResumeValidator(found) != nullptr) {
            hold.record = found;
            if (found.scattered) {
                // Written in several places: the file has its whole size from the start, and
                // only the ranges the record lists hold bytes of it. A file of another size is
                // not the one they were written into.
                hold.kept = found.rangeCount > 0 && found.ranges[0].start == 0
                                ? found.ranges[0].end
                                : 0;
                hold.continuing = found.rangeCount > 0 && size == found.length;
            } else if (memcmp(found.status, "206", 3) == 0) {
                // The first answer was a range: such a download may have been split and its file
                // given its whole size at once (records of earlier versions list no ranges), so
                // the file's size says nothing; what the record says was written is kept.
                hold.kept = size < found.kept ? size : found.kept;
                hold.continuing = hold.kept != 0;
            } else {
                hold.kept = size;
                hold.continuing = size != 0 && size <= found.length;
            }
        }
        if (!hold.continuing) {
            hold.record = ResumeRecord();
            hold.kept = 0;
        }
        (void)CopyText(hold.record.request, request);
        (void)CopyText(hold.record.name, bodyName != nullptr ? bodyName : "");
        return true;
    }
    return true;
}

void BodyNameOfRequest(const char *requestText, char (&name)[PathBufferSize]) {
    name[0] = '\0';
    if (requestText == nullptr)
        return;
    const char *version = FindNoCase(requestText, "HTTP/1.0");
    if (version == nullptr)
        return;
    BodyNameSpan span;
    if (!FindBodyName(requestText, static_cast<size_t>(version - requestText), &span))
        return;
    (void)AppendBytes(name, sizeof name, requestText + span.at, span.length);
    // The record holds one name a line: anything else in it is left out.
    if (!IsPrintable(name, strlen(name)))
        name[0] = '\0';
}

int32_t ChooseResume(Session &session, int32_t on) {
    if (on != 0 && on != 1)
        return 0;
    __atomic_store_n(&session.resume, on, __ATOMIC_RELEASE);
    return 1;
}

} // namespace korval
