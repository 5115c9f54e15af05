// The receive loop of an answer: one notification per receive step, the head settled as it
// ends, the body taken into its files, and the hand-over to the segments.
#include "net/receive.h"

#include "frame/frame.h"
#include "korval.h"

#include <string.h>

namespace korval {

int32_t largeBlocksTaken = 0;

namespace {

// A number as the runtime reads one (white space, one sign, digits; none gives 0), in 64 bits;
// a value beyond them stays at the largest.
int64_t ReadLength(const char *p) {
    while (*p == ' ' || (*p >= '\t' && *p <= '\r'))
        ++p;
    const bool negative = *p == '-';
    if (*p == '+' || *p == '-')
        ++p;
    int64_t value = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        const int64_t digit = *p - '0';
        value = value > (INT64_MAX - digit) / 10 ? INT64_MAX : value * 10 + digit;
    }
    return negative ? -value : value;
}

// The first answer allows the file to be split: the body bytes received so far and the rest of
// the first connection go to the segments, which receive the whole body.
Received ReceiveInSegments(Session &session, Reports &reports, AnswerFiles &files,
                           Receiver &receiver) {
    SegmentPlan &plan = *files.plan;
    plan.file = files.body.file;
    plan.md5 = files.signing;
    plan.sha256 = files.signingSha256;
    plan.first.context = receiver.source.context;
    plan.first.receive = receiver.source.receive;
    plan.first.deadline = receiver.deadline;
    // What followed the head in its receive step (the write buffer then becomes the buffer the
    // prefix is read back through).
    uint8_t initial[ReceiveBlockSize];
    memcpy(initial, files.fill, files.pending);
    plan.initial = initial;
    plan.initialCount = files.pending;
    files.pending = 0;
    plan.leftover = receiver.buffer + receiver.next;
    plan.leftoverCount = receiver.filled - receiver.next;
    receiver.next = receiver.filled;
    plan.readBuffer = files.buffer;
    plan.readBufferSize = files.pages.Size();
    // The record follows the ranges as they are written.
    plan.record = files.resume != nullptr && files.resume->active && files.body.keepOnFailure
                      ? files.resume
                      : nullptr;
    const SegmentOutcome outcome = ReceiveSegments(session, plan);
    files.bodyBytes = static_cast<int64_t>(outcome.received);
    switch (outcome.result) {
    case SegmentResult::Complete:
        (void)CopyText(files.body.signature, outcome.signature);
        (void)CopyText(files.body.sha256, outcome.sha256);
        return Received::Closed;
    case SegmentResult::Cancelled:
    case SegmentResult::Failed:
        break;
    }
    // A partial kept for a later download stays as it is: its record lists the ranges written.
    // Without resume a body with holes is nobody's.
    const bool kept = files.body.keepOnFailure && plan.record != nullptr;
    files.body.keepOnFailure = kept;
    if (outcome.result == SegmentResult::Cancelled) {
        reports.Add(LibraryFailure(ErrCancelled));
        return Received::Cancelled;
    }
    reports.Add(outcome.failure);
    platform::CloseFile(files.body.file);
    files.body.file = platform::InvalidFile;
    if (!kept)
        (void)platform::DeleteFilePath(files.body.path, nullptr);
    files.KeepEverythingInSpool(reports, true);
    return Received::Failed;
}

} // namespace

Failure WriteFailure(uint32_t error) {
    return PlatformFailure("Error writing file!", error);
}

// Receives the answer from source into files until the server closes, notifying progress once
// per receive step. A failure is added to reports; files is left for the caller to finish.
Received ReceiveAnswer(Session &session, Reports &reports, const ByteSource &source,
                       Deadline &deadline, AnswerFiles &files) {
    int64_t expected = UnknownLength;
    int64_t total = 0;
    bool firstBlock = true;
    uint32_t error = 0;
    static_assert(sizeof(Receiver) < 80 * 1024, "the receive buffer lives on the caller's stack");
    Receiver receiver{files.grant};
    receiver.source = source;
    receiver.deadline = &deadline;
    for (;;) {
        // A cancel stops the download before its next receive.
        const uint8_t *data = nullptr;
        int32_t n = CancelRequested(session) ? ReceiveCancelled : receiver.Receive(&data);
        // A TLS connection that ended without the close alert may have been cut by anyone on the
        // way: it completes the answer only when the head named a length and the body reached
        // it; otherwise it is a failed receive, so that a cut body never looks whole.
        if (n == tls::EndedWithoutCloseAlert)
            n = files.BodyMeetsItsLength() ? 0 : -1;
        if (n == ReceiveCancelled) {
            reports.Add(LibraryFailure(ErrCancelled));
            return Received::Cancelled;
        }
        const bool headWasOpen = files.headOpen;
        const bool taken = n <= 0 || files.Take(data, static_cast<size_t>(n), &error);
        if (headWasOpen && !files.headOpen)
            NoteInterimAnswers(reports, files.collector);
        SetReceivedBodyBytes(session, files.BodyFigure());
        if (ProgressRegistered(session)) {
            if (firstBlock) {
                // The range comes from the first block alone, read as text up to its first NUL.
                char text[ReceiveBlockSize + 1];
                const size_t count = n > 0 ? static_cast<size_t>(n) : 0;
                if (count > 0)
                    memcpy(text, data, count);
                text[count] = '\0';
                if (const char *header = FindNoCase(text, "Content-Length:"))
                    expected = ReadLength(FindChar(header, ':') + 1);
                firstBlock = false;
            }
            if (n > 0)
                total += n;
            int32_t position = 0, range = 0;
            ScaleProgress(total, expected, &position, &range);
            NotifyProgress(session, ProgressReceived, position, range, nullptr);
        }
        if (n == 0)
            return Received::Closed;
        if (n < 0) {
            reports.Add(PlatformFailure("Socket Error", 0));
            files.KeepEverythingInSpool(reports, false);
            return Received::Failed;
        }
        if (!taken) {
            reports.Add(WriteFailure(error));
            files.KeepEverythingInSpool(reports, true);
            return Received::Failed;
        }
        if (files.segmented)
            return ReceiveInSegments(session, reports, files, receiver);
        // A chunked body's end is its last chunk, not the close: a server that keeps the
        // connection open after it is not waited for. Nor is one whose answer is decided.
        if (files.BodyDecided() || files.DecidedAndRead())
            return Received::Closed;
    }
}

} // namespace korval
