// A failure on its way to the export's edge. Inside the library a step that fails returns one of
// these; only the export turns it into text, in the caller's mode, with ReportFailure. Workers on
// other threads (a download's further connections) hand theirs back the same way, so nothing but
// the calling thread ever writes to a session's log.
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

} // namespace korval
