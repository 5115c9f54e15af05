/*
 * Turns failures and notes into text for a message box or the session's log. Steps collect them in
 * a Reports list, which keeps texts by pointer and packs details into one shared buffer.
 * ReportFailures walks that list in order, rebuilds each detail as a terminated string, hands it
 * to ReportError or NoteInLog, and then empties the list. Both append to session.errorText, which
 * CopyErrorText copies out to its caller's buffer. Progress takes a separate path, straight to the
 * session's callback.
 */
#include "frame/report.h"

#include "frame/failure.h"

#include "frame/text.h"
#include "platform/platform.h"

#include <string.h>

namespace korval {

namespace {

struct LibraryErrorEntry {
    uint32_t code;
    const char *message;
};

// Expanded from the same list as the LibraryError enum, so a code and its message cannot drift
// apart.
constexpr LibraryErrorEntry libraryErrors[] = {
#define KORVAL_ERROR_ENTRY(name, code, text) {code, text},
    KORVAL_LIBRARY_ERRORS(KORVAL_ERROR_ENTRY)
#undef KORVAL_ERROR_ENTRY
};

constexpr char numberLine[] = "\r\nError number: ";

} // namespace

const char *LibraryErrorMessage(uint32_t code) {
    for (const LibraryErrorEntry &entry : libraryErrors) {
        if (entry.code == code)
            return entry.message;
    }
    return nullptr;
}

// The flag tells the library's codes from the platform's: 0x2000000c without it is 12 and shows as
// 513, while a platform code such as 5 stays 5.
uint32_t DisplayedErrorNumber(uint32_t code) {
    if ((code & LibraryErrorFlag) != 0)
        return (code & ~LibraryErrorFlag) + 501;
    return code;
}

void ClearErrorText(Session &session) {
    memset(session.errorText, 0, sizeof session.errorText);
}

void ReportError(Session &session, int32_t mode, const char *text, uint32_t code,
                 const char *detail) {
    if (mode != ReportToMessageBox && mode != ReportToErrorLog)
        return;

    char number[12];
    (void)FormatUnsigned(number, sizeof number, DisplayedErrorNumber(code));

    // The message and its detail get what the number line leaves of the buffer, so that a long
    // detail (a request text, say) is cut rather than the line that identifies the error.
    char composed[ReportTextSize];
    // For number 513 the tail is 16 + 3 = 19 characters, so messageRoom is 1981: text and detail
    // fill at most 1980, and the tail and terminator bring that to exactly 2000.
    const size_t tail = strlen(numberLine) + strlen(number);
    const size_t messageRoom = sizeof composed - tail;
    (void)CopyText(composed, messageRoom, text);
    (void)AppendText(composed, messageRoom, detail);
    (void)AppendText(composed, numberLine);
    (void)AppendText(composed, number);

    if (mode == ReportToMessageBox) {
        platform::ShowMessageBox(composed, MessageBoxCaption);
    } else {
        // A log that is full takes what still fits and nothing more.
        (void)AppendText(session.errorText, composed);
        (void)AppendText(session.errorText, "\r\n");
    }
}

void NoteInLog(Session &session, int32_t mode, const char *text) {
    if (mode != ReportToErrorLog)
        return;
    (void)AppendText(session.errorText, "Note: ");
    (void)AppendText(session.errorText, text);
    (void)AppendText(session.errorText, "\r\n");
}

bool ProgressRegistered(const Session &session) {
    return session.callback != nullptr || session.legacyCallback != nullptr;
}

void NotifyProgress(Session &session, int32_t code, int32_t position, int32_t range,
                    const char *text) {
    // A session callback takes precedence: when both are set, the legacy one is not called.
    if (SessionProgressCallback callback = session.callback)
        callback(session.hostPointer, code, position, range, text);
    else if (ProgressCallback legacy = session.legacyCallback)
        legacy(code, position, range, text);
}

// capacity must be at least 1, as the cut lands at capacity - 1. With a log of 10 characters and a
// capacity of 10, both keep 9, so a later call with a larger buffer cannot get the tenth back.
void CopyErrorText(Session &session, char *out, int32_t capacity) {
    char *log = session.errorText;
    size_t length = strnlen(log, sizeof session.errorText);
    if (length >= static_cast<size_t>(capacity)) {
        log[capacity - 1] = '\0';
        length = static_cast<size_t>(capacity) - 1;
    }
    memcpy(out, log, length + 1);
}

Failure LibraryFailure(LibraryError code, const char *detail) {
    return PlatformFailure(LibraryErrorMessage(code), code, detail);
}

Failure PlatformFailure(const char *text, uint32_t code, const char *detail) {
    Failure failure;
    // Failed() tests only the pointer, so a null text, as LibraryErrorMessage gives for an unknown
    // code, becomes an empty one and the failure still counts.
    failure.text = text != nullptr ? text : "";
    failure.code = code;
    (void)CopyText(failure.detail, detail);
    return failure;
}

void ReportFailure(Session &session, int32_t mode, const Failure &failure) {
    if (!failure.Failed())
        return;
    ReportError(session, mode, failure.text, failure.code,
                failure.detail[0] != '\0' ? failure.detail : nullptr);
}

void Reports::AddEntry(bool note, const char *text, uint32_t code, const char *detail) {
    if (count_ == Capacity)
        return;
    Entry &entry = entries_[count_++];
    entry.note = note;
    entry.text = text;
    entry.code = code;
    size_t length = detail != nullptr ? strnlen(detail, ReportTextSize) : 0;
    // details_ holds 4000 bytes without terminators: after two details of 1999 each, a third gets
    // only 2. The entry is kept even when no room is left, with a detail length of 0.
    const size_t room = sizeof details_ - detailsUsed_;
    if (length > room)
        length = room;
    if (length != 0)
        memcpy(details_ + detailsUsed_, detail, length);
    entry.detailAt = static_cast<uint16_t>(detailsUsed_);
    entry.detailLength = static_cast<uint16_t>(length);
    detailsUsed_ += length;
}

void Reports::Add(const Failure &failure) {
    if (failure.Failed())
        AddEntry(false, failure.text, failure.code, failure.detail);
}

void Reports::Note(const char *text) {
    AddEntry(true, text, 0, nullptr);
}

void Reports::Note(const char *text, const char *detail) {
    AddEntry(true, text, 0, detail);
}

bool Reports::Failed() const {
    for (int i = 0; i < count_; ++i)
        if (!entries_[i].note)
            return true;
    return false;
}

Failure Reports::FirstFailure() const {
    Failure failure;
    for (int i = 0; i < count_; ++i) {
        const Entry &entry = entries_[i];
        if (entry.note)
            continue;
        failure.text = entry.text;
        failure.code = entry.code;
        (void)AppendBytes(failure.detail, sizeof failure.detail, details_ + entry.detailAt,
                          entry.detailLength);
        break;
    }
    return failure;
}

bool Reports::Holds(LibraryError code) const {
    for (int i = 0; i < count_; ++i)
        if (!entries_[i].note && entries_[i].code == code)
            return true;
    return false;
}

// Emptying the list at the end lets EdgeReports flush early and again from its destructor without
// reporting an entry twice.
void ReportFailures(Session &session, int32_t mode, Reports &reports) {
    for (int i = 0; i < reports.count_; ++i) {
        const Reports::Entry &entry = reports.entries_[i];
        char detail[ReportTextSize] = "";
        (void)AppendBytes(detail, sizeof detail, reports.details_ + entry.detailAt,
                          entry.detailLength);
        if (entry.note) {
            // A note without a detail goes to the log straight from its text; with one, both are
            // joined in line and cut to 1999 characters.
            if (entry.detailLength == 0) {
                NoteInLog(session, mode, entry.text);
            } else {
                char line[ReportTextSize] = "";
                (void)AppendText(line, entry.text);
                (void)AppendText(line, detail);
                NoteInLog(session, mode, line);
            }
            continue;
        }
        ReportError(session, mode, entry.text, entry.code,
                    entry.detailLength != 0 ? detail : nullptr);
    }
    reports.count_ = 0;
    reports.detailsUsed_ = 0;
}

} // namespace korval
