// Segmented downloads: one file received over several connections at once. The first
// connection's answer shows whether the server serves ranges and how large the file is; the file
// is then split into ranges, each further connection asks for its own with If-Range, and all of
// them write at their offsets into the one working file of the final size. A connection that
// finishes its range takes a range given back, the tail of a much slower one's, or half of the
// largest range still open; the first connection goes on through the next range where that is
// free or its owner behind; a refused connection gives its range back and ends. The calling thread
// keeps the notifications and the digests: the MD5 (and SHA-256) follow the contiguous prefix of
// the file as it grows.
#pragma once

#include "frame/failure.h"
#include "net/net.h"

#include <stddef.h>
#include <stdint.h>

namespace korval {

// The most connections one file is received over.
constexpr int32_t MostConnectionsPerFile = 16;
// The smallest segment at a session's creation, and the range a host may set it in.
constexpr int32_t DefaultSmallestSegment = 1024 * 1024;
constexpr int32_t LeastSmallestSegment = 64 * 1024;
constexpr int32_t LargestSmallestSegment = 1024 * 1024 * 1024;

// The setters behind SetConnectionsPerFile and SetSmallestSegment: 1 when taken, 0 when refused
// (the setting unchanged).
int32_t ChooseConnectionsPerFile(Session &session, int32_t connections);
int32_t ChooseSmallestSegment(Session &session, int32_t bytes);
// The settings as a download reads them: 1 to 16, and bytes.
int32_t ConnectionsPerFile(const Session &session);
uint64_t SmallestSegment(const Session &session);

// Whether a download asks for its first answer as a range so that it can be split: the setting
// above 1, and a head that asks for no range of its own.
bool WantsSegments(const Session &session, const char *head, size_t headLength);

// Whether the first answer lets the file be split: a 206 of exactly "bytes 0-(L-1)/L" whose
// Content-Length is L, a strong ETag (else, with no ETag at all, a Last-Modified date) that fits
// a record, and L at least twice the smallest segment. Fills *length and validator.
bool SegmentableAnswer(const AnswerHead &head, uint64_t smallest, uint64_t *length,
                       char (&validator)[ValidatorLimit + 1]);

// Whether the first answer, to a request for "bytes=0-", is the whole file: anything but a 206,
// or a 206 of exactly "bytes 0-(L-1)/L" with a Content-Length of L. Another 206 is refused (it
// would start the body somewhere else).
bool WholeFileAnswer(const AnswerHead &head);

// Whether a further connection's answer is exactly the range it asked for, [first, last] of a
// file of length bytes, of the file validator names: a 206 with that Content-Range, a matching
// Content-Length where one is given, and the same validator where the answer shows one.
bool ExactSegmentAnswer(const AnswerHead &head, uint64_t first, uint64_t last, uint64_t length,
                        const char *validator);

// The failure for a further connection's answer that ExactSegmentAnswer refuses: its status line,
// its Content-Range and the range asked for, and where those are right the field that differs
// (the Content-Length, the ETag, the Last-Modified date) beside what it should be.
Failure SegmentRefusal(const AnswerHead &head, uint64_t first, uint64_t last, uint64_t length,
                       const char *validator);

// Where a connection's bytes come from: like platform::ReceiveOnSocket (the count, 0 when the peer
// closed, -1 on failure, platform::ReceiveTimedOut when a wait passed empty, after which the
// deadline says why).
struct SegmentSource {
    void *context = nullptr;
    int32_t (*receive)(void *context, void *buffer, int32_t capacity) = nullptr;
    Deadline *deadline = nullptr;
};

// What the download hands over once the first answer allows the split.
struct SegmentPlan {
    bool secure = false;
    const char *hostName = nullptr; // for the TLS sessions' checks
    platform::NetAddress address;   // the server the first connection reached
    uint16_t port = 0;
    const char *head = nullptr; // the host's head as it went out, without a range
    size_t headLength = 0;
    bool sendNul = false; // the address variant sends the head's NUL too
    uint64_t length = 0;
    char validator[ValidatorLimit + 1] = "";
    // The body's working file, open for reading and writing; its size is set here.
    platform::FileHandle file = platform::InvalidFile;
    bool md5 = false, sha256 = false;
    // The first connection, its answer's body bytes received so far (from offset 0), and a buffer
    // of the caller's the calling thread reads the file through where the prefix must be read.
    SegmentSource first;
    const uint8_t *initial = nullptr;
    size_t initialCount = 0;
    const uint8_t *leftover = nullptr;
    size_t leftoverCount = 0;
    uint8_t *readBuffer = nullptr;
    size_t readBufferSize = 0;
    // A partial written in several places continued: the first connection asked for the first
    // gap and got it; the file has its whole size, and these ranges (doneBytes in all) are
    // written already.
    bool continued = false;
    const ByteRange *done = nullptr;
    int32_t doneCount = 0;
    uint64_t doneBytes = 0;
    // With resume on: the record, written with the ranges finished before the file is given its
    // size and then as they grow, never claiming a byte before its write returned.
    ResumeHold *record = nullptr;
};

enum class SegmentResult { Complete, Failed, Cancelled };

struct SegmentOutcome {
    SegmentResult result = SegmentResult::Failed;
    Failure failure; // for Failed
    char signature[SignatureTextSize] = "";
    char sha256[Sha256TextSize] = "";
    uint64_t received = 0;   // body bytes written by all connections
    uint64_t prefix = 0;     // the contiguous part of the file from byte 0 at the end
    int32_t connections = 0; // connections the file was split over at the start
    int32_t takeovers = 0;   // ranges taken over from a connection still at work
    int32_t retries = 0;     // segment answers refused or cut and asked again
};

// Receives the whole file as the plan says, on worker threads joined before it returns; the
// calling thread notifies progress (all connections' bytes, against the file's length), moves
// the transfer figures and runs the digests. Reports nothing: a failure comes back as a Failure.
SegmentOutcome ReceiveSegments(Session &session, SegmentPlan &plan);

} // namespace korval
