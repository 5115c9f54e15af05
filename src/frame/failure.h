// Failures on their way to the export's edge. Inside the library no step writes a report: a step
// that fails adds a Failure to the Reports its caller hands it, and only the export turns them
// into text, in the caller's mode, with ReportFailures (or ReportFailure for a single one).
// Workers on other threads (a download's further connections) hand theirs back the same way, so
// nothing but the calling thread ever writes to a session's log.
#pragma once

#include "frame/report.h"

#include <stddef.h>
#include <stdint.h>

namespace korval {

struct Failure {
    // The message: a library error's own, or the fixed text of a platform failure ("Error writing
    // file!"). Null while nothing failed.
    const char *text = nullptr;
    // The number shown after it: a LibraryError, or the platform's error code.
    uint32_t code = 0;
    // Appended to the message (a path, a status line, a reason); may be empty.
    char detail[ReportTextSize] = "";

    bool Failed() const { return text != nullptr; }
};

// One of the library's own errors, with an optional detail.
Failure LibraryFailure(LibraryError code, const char *detail = nullptr);

// A platform failure: a fixed text and the platform's code, with an optional detail.
Failure PlatformFailure(const char *text, uint32_t code, const char *detail = nullptr);

// Reports the failure as ReportError would have at the place it happened; nothing when none.
void ReportFailure(Session &session, int32_t mode, const Failure &failure);

// What the steps of one export hand back: every failure they met and every note they made, in the
// order they met them. Most calls hold one failure; a cleanup that fails after it (a socket that
// does not close, a socket layer that is not released) follows it, a step that fails and goes on
// (a socket layer that did not start) comes before what fails next, and a note (a proxy setting
// the library cannot follow) stands where it was made. Every step that can fail takes one, right
// after the session, in place of a report mode, and adds to it; the export reports them with
// ReportFailures before it notifies or reports anything else, so the log, the message boxes and
// the notifications come in the order they always did.
class Reports {
  public:
    // More entries than any one step sequence of an export makes (a connection's every address
    // closed with a failure, then the failure, the release, a note); past it entries are dropped.
    static constexpr int Capacity = 40;

    Reports() = default;
    Reports(const Reports &) = delete;
    Reports &operator=(const Reports &) = delete;

    // A failure, after those already held; an empty Failure adds nothing.
    void Add(const Failure &failure);
    // A note for the log (mode 1 only), as NoteInLog makes it. text is kept by its pointer: a text
    // of the library's own that lives as long as it does.
    void Note(const char *text);
    // The same with a detail of its own after the text (copied, cut as a failure's is).
    void Note(const char *text, const char *detail);
    // True when any failure is held (a note is none).
    bool Failed() const;
    // The first failure held (none: an empty Failure), as it was added; and whether a failure of
    // the library's code is held.
    Failure FirstFailure() const;
    bool Holds(LibraryError code) const;
    int Count() const { return count_; }

  private:
    friend void ReportFailures(Session &session, int32_t mode, Reports &reports);

    struct Entry {
        bool note;
        const char *text;
        uint32_t code;
        uint16_t detailAt;
        uint16_t detailLength;
    };
    void AddEntry(bool note, const char *text, uint32_t code, const char *detail);

    Entry entries_[Capacity];
    int count_ = 0;
    // The details of all entries, one after another; a detail that no longer fits is cut.
    char details_[2 * ReportTextSize];
    size_t detailsUsed_ = 0;
};

// Reports every entry in order, each exactly as ReportError or NoteInLog would have where it
// happened, and empties the list.
void ReportFailures(Session &session, int32_t mode, Reports &reports);

// The reports of one export call: reported in the caller's mode as the call returns (when this
// goes), or at once with Flush, which the export calls before it notifies the host.
class EdgeReports : public Reports {
  public:
    EdgeReports(Session &session, int32_t mode) : session_(session), mode_(mode) {}
    ~EdgeReports() { Flush(); }
    void Flush() { ReportFailures(session_, mode_, *this); }

  private:
    Session &session_;
    int32_t mode_;
};

} // namespace korval
