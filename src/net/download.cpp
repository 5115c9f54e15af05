// The HTTP GET transfer: the host's request goes out in one send as a head every server takes
// (CR LF line ends, an empty line at its end), the server's answer is received until the server
// closes (its head into NETRECV.TXT beside the host's executable, its body into the body's
// working file), and the extraction decides whether that body becomes the body file.
#include "net/net.h"
#include "net/page_buffer.h"
#include "net/proxy.h"
#include "net/chunked.h"
#include "net/segments.h"
#include "net/signer.h"

#include "frame/frame.h"
#include "korval.h"

#include <string.h>

namespace korval {

namespace {

constexpr size_t RequestBufferSize = 8000;
constexpr size_t DisplayBufferSize = 4000;
// Longest request that leaves room for "\n\n" and the NUL in the request buffer.
constexpr size_t LongestRequest = RequestBufferSize - 3;
// Each receive step gives at most one TCP segment's worth; hosts see one notification per step.
constexpr int32_t ReceiveBlockSize = 1460;
// Received bytes are gathered before they reach their file: one write per 64 KiB instead of one
// per block roughly halved the time a large download took. 1 MiB, where the system gives the
// pages, also makes one hand-over to the signer's thread per MiB: under Wine each hand-over costs
// wineserver round trips (a semaphore released and waited for on either side).
constexpr size_t WriteBufferSize = 64 * 1024;
constexpr size_t LargeWriteSize = 1024 * 1024;
// Receives of up to 1 MiB, where the system gives the pages: a receive takes what has arrived,
// and under Wine each costs a wineserver round trip, so a 64 KiB buffer took twice the calls of
// the floor client and 1.6x its time; natively it is a quarter of the calls.
constexpr size_t LargeReceiveSize = 1024 * 1024;
// Both buffers of a download that runs while another holds the large blocks (LargeBlockGrant).
constexpr size_t MediumBlockSize = 128 * 1024;

// Whether a download of the process holds the large blocks now: 0 or 1.
int32_t largeBlocksTaken = 0;

// The large blocks go to one download of the process at a time. A download alone gains most from
// them (under Wine each receive and each hand-over to the signer costs wineserver round trips);
// downloads at once share the machine's bandwidth anyway, and eight of them holding a receive and a
// write buffer of 1 MiB each held 16 MiB. The first download that finds the grant free takes it
// for its whole run; the others run with medium blocks meanwhile.
class LargeBlockGrant {
  public:
    LargeBlockGrant() : held_(__atomic_exchange_n(&largeBlocksTaken, 1, __ATOMIC_ACQUIRE) == 0) {}
    ~LargeBlockGrant() {
        if (held_)
            __atomic_store_n(&largeBlocksTaken, 0, __ATOMIC_RELEASE);
    }
    LargeBlockGrant(const LargeBlockGrant &) = delete;
    LargeBlockGrant &operator=(const LargeBlockGrant &) = delete;

    // large when this download holds the grant, medium otherwise.
    size_t Choose(size_t large, size_t medium) const { return held_ ? large : medium; }

  private:
    bool held_;
};
constexpr int32_t UnknownLength = 100000;

// A receive step that was not made because the host cancelled the download.
constexpr int32_t ReceiveCancelled = -3;

// Where the bytes of an answer come from. The receive loop reads through this one function only,
// so that another transport over the same connection plugs in without changing the loop.
struct ByteSource {
    void *context = nullptr;
    // Like platform::ReceiveOnSocket: the count, 0 when the peer has closed, -1 on failure,
    // platform::ReceiveTimedOut when the socket's receive time-out passed without a byte.
    int32_t (*receive)(void *context, void *buffer, int32_t capacity) = nullptr;
};

// The source is read up to 1 MiB at a time (128 KiB while another download of the process holds
// the large blocks; 45 receive blocks when the system gives no pages)
// and handed on one receive block at a time: each step gives what one receive call of 1460 bytes
// would have given (all 1460 while the data keep coming, less when less has arrived), with a
// fraction of the calls into the system.
struct Receiver {
    ByteSource source;
    // Bounds each wait for the next bytes and sees a cancel, whatever a slice really took.
    Deadline *deadline = nullptr;
    size_t next = 0;
    size_t filled = 0;
    uint8_t reserve[45 * ReceiveBlockSize];
    PageBuffer pages;
    uint8_t *const buffer = pages.Data();

    explicit Receiver(const LargeBlockGrant &grant)
        : pages{grant.Choose(LargeReceiveSize, MediumBlockSize), reserve, sizeof reserve} {}

    // Up to ReceiveBlockSize bytes, at *data (valid until the next step): the count, 0 when the
    // server has closed, -1 when the receive failed or ran out of time, ReceiveCancelled when the
    // host cancelled meanwhile.
    int32_t Receive(const uint8_t **data) {
        if (next == filled) {
            for (;;) {
                const int32_t got =
                    source.receive(source.context, buffer, static_cast<int32_t>(pages.Size()));
                if (got != platform::ReceiveTimedOut) {
                    if (got <= 0)
                        return got;
                    deadline->BytesArrived();
                    next = 0;
                    filled = static_cast<size_t>(got);
                    break;
                }
                const WaitVerdict verdict = deadline->Check();
                if (verdict == WaitVerdict::Cancelled)
                    return ReceiveCancelled;
                if (verdict == WaitVerdict::TimedOut)
                    return -1;
            }
        }
        const size_t left = filled - next;
        const size_t count = left < static_cast<size_t>(ReceiveBlockSize)
                                 ? left
                                 : static_cast<size_t>(ReceiveBlockSize);
        *data = buffer + next;
        next += count;
        return static_cast<int32_t>(count);
    }
};

// The most body bytes read of an answer its head decided (see AnswerFiles::decided).
constexpr uint64_t DecidedBodyLimit = 64 * 1024;

// The files an answer is received into. Its head goes to the spool file; once the head has ended
// (the same rule the extraction reads it by), every later byte goes straight into the body's
// working file, written once and never copied, and signed on the way with each digest a sidecar
// or the expected digest asks for (beside the receive, by the signer's thread). A head that does
// not end in time sends the whole answer to the spool file, which the extraction then refuses.
struct AnswerFiles {
    Session *session = nullptr;
    platform::FileHandle spool = platform::InvalidFile;
    ReceivedBody body;
    bool signing = false;
    bool signingSha256 = false;
    // The first bytes of the answer, gathered (in body.head) while its head may still end there.
    bool headOpen = true;
    bool headEnded = false;
    HeadCollector collector{body.head};
    // The head's Content-Length, -1 while none is known.
    int64_t contentLength = -1;
    int64_t bodyBytes = 0;
    // Bytes not yet written, all bound for one file: the spool file until the head has been
    // settled, the body's working file after it ended.
    size_t pending = 0;
    uint8_t reserve[WriteBufferSize];
    // Whether this download's buffers (this one, the signer's second and the receive buffer) are
    // the large ones.
    LargeBlockGrant grant;
    PageBuffer pages{grant.Choose(LargeWriteSize, MediumBlockSize), reserve, sizeof reserve};
    uint8_t *const buffer = pages.Data();
    // The digests run beside the receive once the body spans more than one buffer. Declared
    // after the buffers it reads, so that it is ended (its thread done with them) before they go,
    // whatever path the download left by.
    BodySigner signer;
    // The buffer being filled: buffer, or the signer's second buffer while the signer reads the
    // other.
    uint8_t *fill = buffer;
    // With resume on: the hold on the record, the body bytes the partial file held before this
    // call's (counted in the transfer figures), and whether the answer's body must stay out of
    // the partial file (an answer that does not continue it goes to the spool file instead).
    ResumeHold *resume = nullptr;
    int64_t keptBytes = 0;
    bool bodyToSpool = false;
    // With several connections per file: the plan the first answer may hand over (null: one
    // connection), and whether it did; the receive then goes on in segments.
    SegmentPlan *plan = nullptr;
    bool segmented = false;
    // A chunked body is decoded on its way to the body's file; the receive ends at its last
    // chunk, or where its framing is not chunked.
    ChunkedDecoder chunks;
    // An answer decided by its head (a status that is no success, a head that does not end, an
    // answer that does not continue the partial): its body is no file's, so the receive ends
    // after at most DecidedBodyLimit bytes more (or its Content-Length, when smaller), and a
    // server that keeps sending neither holds the call nor fills the disk.
    bool decided = false;
    uint64_t decidedLimit = 0;
    uint64_t afterDecision = 0;
    bool ToBody() const { return headEnded && body.file != platform::InvalidFile && !bodyToSpool; }

    // The body's bytes as the transfer figures count them: the whole body, kept part included.
    int64_t BodyFigure() const { return keptBytes + (bodyToSpool ? 0 : bodyBytes); }

    // Whether the body is whole by the head's own measure: a Content-Length, and that many bytes.
    bool BodyMeetsItsLength() const {
        return headEnded && contentLength >= 0 && bodyBytes == contentLength;
    }

    bool Write(platform::FileHandle file, const void *data, size_t count, uint32_t *error) {
        return count == 0 ||
               platform::WriteToFile(file, data, static_cast<uint32_t>(count), error) != 0;
    }

    // Writes what is pending; false (with the platform's error) when the write fails.
    bool Flush(uint32_t *error) {
        if (pending == 0)
            return true;
        const size_t count = pending;
        pending = 0;
        if (!ToBody())
            return Write(spool, fill, count, error);
        uint8_t *const written = fill;
        fill = signer.Sign(written, count);
        return Write(body.file, written, count, error);
    }

    void Decide(const AnswerHead &parsed) {
        decided = true;
        decidedLimit = DecidedBodyLimit;
        if (parsed.hasLength && parsed.lengthValid && parsed.contentLength < decidedLimit)
            decidedLimit = parsed.contentLength;
    }

    // Whether the answer is decided and its bounded body has come: nothing more is read.
    bool DecidedAndRead() const { return decided && afterDecision >= decidedLimit; }

    // Body bytes as they came: a chunked body's through its decoder.
    bool TakeBody(const uint8_t *data, size_t count, uint32_t *error) {
        if (decided)
            afterDecision += count;
        if (!body.chunked || !ToBody() || count == 0)
            return Append(data, count, error);
        struct Step {
            AnswerFiles *files;
            uint32_t *error;
        } step{this, error};
        const bool taken = chunks.Feed(
            data, count,
            [](void *context, const uint8_t *bytes, size_t n) {
                Step &s = *static_cast<Step *>(context);
                return s.files->Append(bytes, n, s.error);
            },
            &step);
        body.chunksEnded = chunks.state() == ChunkedDecoder::State::Done;
        body.chunksMalformed = chunks.state() == ChunkedDecoder::State::Malformed;
        return taken;
    }

    // Whether nothing more of the answer is to be read: its chunked body ended, or is not
    // chunked after all.
    bool BodyDecided() const { return body.chunksEnded || body.chunksMalformed; }

    bool Append(const uint8_t *data, size_t count, uint32_t *error) {
        if (pending + count > pages.Size() && !Flush(error))
            return false;
        memcpy(fill + pending, data, count);
        pending += count;
        if (headEnded)
            bodyBytes += static_cast<int64_t>(count);
        return true;
    }

    // The head is settled (ended, or no longer able to end, the peer's close included): what it
    // holds goes to the spool file. What follows its end is the caller's to hand to the body.
    bool SettleHead(uint32_t *error) {
        headOpen = false;
        collector.Close();
        // The collector read the head once: from its bytes, or from every byte gathered when it
        // did not end (the same text the spool file then starts with, up to its first NUL).
        if (!Write(spool, collector.Bytes(), collector.Gathered(), error))
            return false;
        body.headRead = true;
        if (collector.state() != HeadCollector::State::Ended) {
            // A head that did not end is refused whatever follows.
            Decide(body.head);
            return true;
        }
        const AnswerHead &parsed = body.head;
        contentLength = parsed.hasLength && parsed.lengthValid &&
                                parsed.contentLength <= static_cast<uint64_t>(INT64_MAX)
                            ? static_cast<int64_t>(parsed.contentLength)
                            : -1;
        SetExpectedBodyLength(*session, contentLength);
        headEnded = true;
        segmented = plan != nullptr && !plan->continued && body.file != platform::InvalidFile &&
                    SegmentableAnswer(parsed, SmallestSegment(*session), &plan->length,
                                      plan->validator);
        if (resume != nullptr && resume->active && !SettleResume(error))
            return false;
        if (plan != nullptr && !plan->continued && !WholeFileAnswer(parsed)) {
            // The whole file was asked for from byte 0: another part of it is refused.
            body.verdict = ResumeVerdict::Refused;
            body.askedFrom = 0;
            bodyToSpool = true;
            segmented = false;
        }
        body.chunked = parsed.transferEncoding.present &&
                       IsChunkedCoding(parsed.Field(parsed.transferEncoding),
                                       parsed.transferEncoding.length);
        if (body.chunked)
            segmented = false;
        const bool success = parsed.status[0] == '2' && (!parsed.hasLength || parsed.lengthValid);
        if (!success || body.verdict == ResumeVerdict::Refused ||
            body.verdict == ResumeVerdict::Whole)
            Decide(parsed);
        return true;
    }

    // The kept part of the partial file goes through the digests before the rest arrives, so that
    // a sidecar covers the whole body; the file's position is then its end. The partial is written
    // in order from its first byte: its size is what is kept. (One written in several places goes
    // on in segments, whose digests read it back themselves.)
    bool SignKeptPart(uint64_t kept, uint32_t *error) {
        if (signer.Signing()) {
            if (!platform::SetFilePosition(body.file, 0))
                return false;
            for (uint64_t left = kept; left != 0;) {
                const uint64_t want = left < pages.Size() ? left : pages.Size();
                const int32_t got =
                    platform::ReadFromFile(body.file, fill, static_cast<uint32_t>(want));
                if (got <= 0) {
                    *error = 0;
                    return false;
                }
                fill = signer.Sign(fill, static_cast<size_t>(got));
                left -= static_cast<uint64_t>(got);
            }
        }
        return platform::SetFilePosition(body.file, kept) != 0;
    }

    // What the answer's head does to the partial file (see ResumeVerdict).
    bool SettleResume(uint32_t *error) {
        ResumeHold &hold = *resume;
        const AnswerHead &parsed = body.head;
        body.verdict = hold.continuing ? JudgeResumeAnswer(hold.record, hold.kept, parsed)
                                       : ResumeVerdict::Fresh;
        body.askedFrom = hold.kept;
        if (body.verdict == ResumeVerdict::Continued && hold.record.scattered &&
            parsed.transferEncoding.present) {
            // The gaps are written at their places by the segments, which read bytes as they
            // come: an answer in a transfer coding does not continue such a partial.
            body.verdict = ResumeVerdict::Refused;
        }
        if (body.verdict == ResumeVerdict::Continued && hold.record.scattered && plan != nullptr &&
            plan->continued && body.file != platform::InvalidFile) {
            // A partial written in several places goes on in segments: each gap the record
            // leaves is fetched, this answer bringing the first, and the digests read the ranges
            // kept as the prefix reaches them.
            plan->length = hold.record.length;
            (void)CopyText(plan->validator, ResumeValidator(hold.record));
            plan->done = hold.record.ranges;
            plan->doneCount = hold.record.rangeCount;
            uint64_t done = 0;
            for (int32_t i = 0; i < hold.record.rangeCount; ++i)
                done += hold.record.ranges[i].end - hold.record.ranges[i].start;
            plan->doneBytes = done;
            keptBytes = static_cast<int64_t>(done);
            body.wholeLength = static_cast<int64_t>(hold.record.length);
            SetExpectedBodyLength(*session, body.wholeLength);
            segmented = true;
            return true;
        }
        switch (body.verdict) {
        case ResumeVerdict::Continued:
        case ResumeVerdict::Whole:
            keptBytes = static_cast<int64_t>(hold.kept);
            body.wholeLength = static_cast<int64_t>(hold.record.length);
            bodyToSpool = body.verdict == ResumeVerdict::Whole;
            SetExpectedBodyLength(*session, body.wholeLength);
            return body.file == platform::InvalidFile || SignKeptPart(hold.kept, error);
        case ResumeVerdict::Refused:
        case ResumeVerdict::None:
            bodyToSpool = true;
            keptBytes = static_cast<int64_t>(hold.kept);
            return true;
        case ResumeVerdict::Replaced:
        case ResumeVerdict::Fresh:
            break;
        }
        // The body starts at byte 0 of the partial file: never appended to what it held.
        keptBytes = 0;
        if (body.file != platform::InvalidFile && !platform::EmptyFile(body.file)) {
            *error = 0;
            return false;
        }
        if (RecordableAnswer(parsed, &hold.record)) {
            body.keepOnFailure = hold.Write(0);
        } else {
            // Nothing to continue it by: the partial is a working file like any other.
            hold.Forget();
            body.keepOnFailure = false;
        }
        return true;
    }

    // One receive step's bytes.
    bool Take(const uint8_t *data, size_t count, uint32_t *error) {
        if (headOpen) {
            const size_t taken = collector.Take(data, count);
            data += taken;
            count -= taken;
            if (!collector.Settled())
                return true;
            if (!SettleHead(error))
                return false;
        }
        if (headEnded)
            return TakeBody(data, count, error);
        if (decided)
            afterDecision += count;
        return Append(data, count, error);
    }

    // The server has closed: everything received is in its file, the head settled.
    bool Finish(uint32_t *error) {
        if (segmented)
            return true; // the segments wrote and signed the body
        if (headOpen && !SettleHead(error))
            return false;
        if (!Flush(error))
            return false;
        signer.Finish();
        if (signing)
            FinishSignatureText(signer.Md5(), body.signature);
        if (signingSha256)
            FinishSha256Text(signer.Sha256(), body.sha256);
        return true;
    }

    // After a failed receive or write: the spool file is left holding every byte that reached a
    // file, in order (the head, then the body's working file appended to it), and the working
    // file goes. A write that fails here ends the appending, so the spool keeps what fitted; it is
    // reported unless a failed write has been reported already.
    void KeepEverythingInSpool(Reports &reports, bool reported) {
        uint32_t error = 0;
        bool written = reported || Flush(&error);
        if (written && headOpen)
            written = SettleHead(&error);
        if (body.file != platform::InvalidFile && body.keepOnFailure) {
            // The partial body stays for a later download to continue; the spool keeps the head.
            signer.Wait();
            platform::CloseFile(body.file);
            body.file = platform::InvalidFile;
        }
        if (body.file != platform::InvalidFile) {
            platform::CloseFile(body.file);
            body.file = platform::InvalidFile;
            if (written && headEnded)
                written = AppendBodyToSpool(&error);
            (void)platform::DeleteFilePath(body.path, nullptr);
        }
        if (!written && !reported)
            reports.Add(PlatformFailure("Error writing file!", error));
        platform::CloseFile(spool);
    }

    bool AppendBodyToSpool(uint32_t *error) {
        // Read back by its name: never through a link put there since, into the spool.
        const platform::FileHandle file =
            platform::OpenWorkingFile(body.path, platform::FileReadAccess, platform::FileShareRead,
                                      platform::FileOpenExisting, error);
        if (file == platform::InvalidFile)
            return false;
        signer.Wait(); // the signer may still read the buffer this copy goes through
        bool written = true;
        for (;;) {
            const int32_t got =
                platform::ReadFromFile(file, buffer, static_cast<uint32_t>(pages.Size()));
            if (got <= 0 || !Write(spool, buffer, static_cast<size_t>(got), error)) {
                written = got == 0;
                break;
            }
        }
        platform::CloseFile(file);
        return written;
    }

    // A cancel: neither file stays. The spool file goes while it is still held, so that no other
    // download can take it up in between.
    void Discard(const char *spoolPath) {
        (void)platform::DeleteFilePath(spoolPath, nullptr);
        platform::CloseFile(spool);
        if (body.file != platform::InvalidFile && body.keepOnFailure) {
            // A cancelled download that can be continued keeps what it received: a pause.
            uint32_t error = 0;
            (void)Flush(&error);
            signer.Wait();
            platform::CloseFile(body.file);
            body.file = platform::InvalidFile;
        }
        if (body.file != platform::InvalidFile) {
            platform::CloseFile(body.file);
            (void)platform::DeleteFilePath(body.path, nullptr);
        }
    }
};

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

// The figures GetTransferProgress gives run from the start of a download to its end.
struct TransferFigures {
    explicit TransferFigures(Session &session) : session_(session) {
        StartTransferFigures(session);
    }
    ~TransferFigures() { EndTransferFigures(session_); }
    TransferFigures(const TransferFigures &) = delete;
    TransferFigures &operator=(const TransferFigures &) = delete;

  private:
    Session &session_;
};

Failure WriteFailure(uint32_t error) {
    return PlatformFailure("Error writing file!", error);
}

enum class Received { Closed, Failed, Cancelled };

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

// A download's connection ends, then the socket layer it was opened under.
void EndConnection(ServerConnection &connection, Reports &reports, bool closeAlert = true) {
    connection.End(reports, closeAlert);
    ReleaseSocketLayer(reports);
}

// The end of a download with resume on: a body put in place needs its record no more; a partial
// that a failure keeps gets its record written with what it holds now; any other partial goes.
void EndResume(ResumeHold &resume, const ReceivedBody &body, bool placed) {
    if (!resume.active)
        return;
    // What stands at the partial's name is no partial of ours: it is left as it is.
    if (placed || body.notRegular) {
        resume.Forget();
        return;
    }
    // A partial written in several places: its record lists what it holds, as the segments
    // last wrote it (or as it was read, when this download wrote nothing).
    if (body.keepOnFailure && resume.record.scattered && ResumeValidator(resume.record) != nullptr)
        return;
    if (body.keepOnFailure && ResumeValidator(resume.record) != nullptr) {
        const platform::FileHandle partial =
            platform::OpenWorkingFile(resume.partialPath, platform::FileReadAccess,
                                      platform::FileShareRead | platform::FileShareWrite,
                                      platform::FileOpenExisting, nullptr);
        uint64_t size = 0;
        if (partial != platform::InvalidFile) {
            const bool sized = platform::FileSize(partial, &size) != 0;
            platform::CloseFile(partial);
            if (sized && size <= resume.record.length) {
                if (size != resume.record.kept || !resume.written)
                    (void)resume.Write(size);
                return;
            }
        }
    }
    resume.Forget();
    (void)platform::DeleteFilePath(resume.partialPath, nullptr);
}

// The spool file, held from before the connection until the download ends, so that no other
// download (of another process too) can take it up meanwhile. A file the hold made goes again
// when the download ends before its answer came; an older one stays as it was until then.
struct SpoolHold {
    platform::FileHandle file = platform::InvalidFile;
    int created = 0;
    uint32_t openError = 0;
    char path[PathBufferSize] = "";

    ~SpoolHold() {
        if (file == platform::InvalidFile)
            return;
        if (created)
            (void)platform::DeleteFilePath(path, nullptr);
        platform::CloseFile(file);
    }

    // The answer is coming: the file is emptied and handed to the receive.
    platform::FileHandle Take(uint32_t *error) {
        if (file == platform::InvalidFile) {
            *error = openError;
            return platform::InvalidFile;
        }
        if (!platform::EmptyFile(file)) {
            *error = openError;
            return platform::InvalidFile;
        }
        const platform::FileHandle taken = file;
        file = platform::InvalidFile;
        return taken;
    }
};

// Holds the spool file of the session's working names in folder. The default session's is
// NETRECV.TXT, found held by another process or not; another session's is made new under the
// first of its names that no file has yet. False (with the failure) when another download holds it
// or, for the default session, when its name holds anything but a regular file (another session
// passes over such a name, as over any name a file has); a spool file that cannot be opened for
// any other reason is reported where the answer would have gone into it, as it always was.
bool HoldSpool(Session &session, Reports &reports, const char *folder, SpoolHold &hold) {
    for (uint32_t attempt = 0; attempt < 16; ++attempt) {
        if (session.isDefault)
            DefaultWorkingNames(session.names);
        else
            SessionWorkingNames(session, attempt, session.names);
        (void)CopyText(hold.path, folder);
        if (!AppendText(hold.path, session.names.spool)) {
            hold.openError = platform::PathTooLongError;
            return true;
        }
        int inUse = 0;
        uint32_t error = 0;
        hold.file = platform::OpenHeldFile(hold.path, &hold.created, &inUse, &error);
        if (hold.file == platform::InvalidFile && error == platform::NotRegularFileError) {
            if (!session.isDefault)
                continue;
            reports.Add(LibraryFailure(ErrOpenOutputFile, hold.path));
            return false;
        }
        if (hold.file == platform::InvalidFile && !inUse) {
            hold.openError = error;
            return true;
        }
        if (session.isDefault) {
            if (hold.file != platform::InvalidFile)
                return true;
            break;
        }
        if (hold.file != platform::InvalidFile) {
            // Names that are taken by files the library did not make here are left alone.
            const char *const names[] = {session.names.body, session.names.sidecar,
                                         session.names.sha256Sidecar};
            bool free = hold.created != 0;
            for (const char *name : names) {
                char path[PathBufferSize];
                (void)CopyText(path, folder);
                free = free && AppendText(path, name) && !PathExists(path);
            }
            if (free)
                return true;
            if (hold.created)
                (void)platform::DeleteFilePath(hold.path, nullptr);
            platform::CloseFile(hold.file);
            hold.file = platform::InvalidFile;
        }
    }
    reports.Add(LibraryFailure(ErrWorkingFilesInUse, hold.path));
    return false;
}

} // namespace

int32_t Download(Session &session, int32_t mode, const char *target, AddressSource source,
                 const char *requestText, int32_t sidecarFlag, Transport transport) {
    ClearErrorText(session);
    ClearCancel(session);
    ForgetAnswer(session);
    const TransferFigures figures(session);
    // Each download call takes the expected digest, whatever becomes of it, so that it is never
    // held against a later download that the host meant for another file.
    const ExpectedDigest expected = TakeExpectedDigest(session);
    // The spool file the session's last download kept was the host's to read until this call.
    if (session.keptSpool[0] != '\0') {
        (void)platform::DeleteFilePath(session.keptSpool, nullptr);
        session.keptSpool[0] = '\0';
    }

    char folder[PathBufferSize];
    HostDirectory(session, folder);
    char spoolPath[PathBufferSize];
    (void)CopyText(spoolPath, folder);
    if (!AppendText(spoolPath, SpoolFileName)) {
        ReportError(session, mode, "Unable to create file", platform::PathTooLongError);
        return 0;
    }
    // A request is sent whole or not at all: a cut one would ask the server for something else.
    if (requestText == nullptr) {
        ReportLibraryError(session, mode, ErrRequestNotHttp10);
        return 0;
    }
    char request[RequestBufferSize];
    if (strnlen(requestText, LongestRequest + 1) > LongestRequest) {
        ReportError(session, mode,
                    "Error with send (request too long): ", platform::MessageTooLongError,
                    requestText);
        return 0;
    }
    (void)CopyText(request, requestText);

    // What the steps from here on hand back is reported as the call returns, and before each
    // notification, in the order it came.
    EdgeReports reports(session, mode);
    // Working files another download holds are never touched: the call fails at once.
    SpoolHold hold;
    if (!HoldSpool(session, reports, folder, hold))
        return 0;
    (void)CopyText(spoolPath, hold.path);

    const bool secure = transport == Transport::Secure;
    const uint16_t port = secure ? SecureServerPort(session) : ServerPort(session);
    char head[RequestHeadSize(LongestRequest)];
    const size_t headLength = FormRequestHead(requestText, head, sizeof head);
    // With resume on, the body goes into a partial file of this request's own, which an earlier
    // download of the same request may have left.
    ResumeHold resume;
    {
        char name[PathBufferSize];
        BodyNameOfRequest(requestText, name);
        if (!HoldResume(session, reports, folder, transport, target, port, head, headLength, name,
                        resume))
            return 0;
    }

    NotifyProgress(session, ProgressDownloadStart, 50, 100, nullptr);
    ServerConnection connection;
    // The address variant connects to the address it is given, never through a proxy.
    ProxyServer proxy{};
    const bool proxied =
        source == AddressSource::HostName && ChooseProxy(session, reports, target, secure, &proxy);
    // Its name outlives the credentials, for the reports that name it.
    char proxyName[ProxyHostSize + 16] = "";
    if (proxied)
        (void)FormHostAndPort(proxy.host, proxy.port, proxyName, sizeof proxyName);
    // The peer reached, for further connections of the same file.
    platform::NetAddress peer;
    connection.socket =
        proxied
            ? OpenProxiedConnection(session, reports, proxy, target, port, secure,
                                    ErrDownloadLookup, Cancellation::Honoured, connection.deadline)
            : OpenServerConnection(session, reports, target, source, ErrDownloadLookup,
                                   Cancellation::Honoured, connection.deadline, port, &peer);
    if (connection.socket == platform::InvalidSocket)
        return 0;
    if (secure) {
        // The handshake and its checks come before any file is touched; a cancel stops it too.
        if (!connection.Secure(session, reports, target, proxied ? proxyName : nullptr)) {
            EndConnection(connection, reports);
            return 0;
        }
    }
    // The connection stands: from here on only the receive time-out bounds the waits.
    connection.deadline.Established();
    reports.Flush();
    NotifyProgress(session, ProgressDownloadConnected, 100, 100,
                   secure ? tls::TlsProtocolName(connection.tls) : nullptr);

    // The host is shown the request up to its protocol name: method and path. The display copy
    // is only for the eye, so a request longer than it is shown cut.
    char display[DisplayBufferSize];
    (void)CopyText(display, request);
    if (char *protocol = FindNoCase(display, "HTTP"))
        *protocol = '\0';
    NotifyProgress(session, ProgressRequestText, 0, 100, display);

    // The extraction reads the host's text with "\n\n" after it: its reports and the body name
    // come from that text, whatever line ends the head on the wire has.
    (void)AppendText(request, "\n\n");
    // A download that continues a partial asks for the rest, if the file is still the one the
    // record names: the range and the validator go before the head's empty line.
    char ranged[sizeof head + ResumeLinesSize];
    const char *wire = head;
    size_t length = headLength;
    // A partial written in several places is continued in segments, which connect to the server
    // themselves: through a proxy it is downloaded afresh.
    if (resume.continuing && resume.record.scattered && proxied)
        resume.continuing = false;
    if (resume.continuing) {
        const char *validator = ResumeValidator(resume.record);
        length = validator != nullptr ? AddRangeLines(head, headLength, resume.kept, UINT64_MAX,
                                                      validator, ranged, sizeof ranged)
                                      : 0;
        if (length != 0) {
            wire = ranged;
        } else {
            resume.continuing = false;
            length = headLength;
        }
    }
    // With several connections per file the first asks for the whole file as a range: a 206
    // shows that the server serves them, a 200 is the single answer of today.
    SegmentPlan plan;
    plan.continued = resume.continuing && resume.record.scattered;
    const bool segments =
        !proxied && (plan.continued ||
                     (!resume.continuing && WantsSegments(session, head, headLength)));
    if (segments) {
        if (!plan.continued) {
            length =
                AddRangeLines(head, headLength, 0, UINT64_MAX, nullptr, ranged, sizeof ranged);
            wire = length != 0 ? ranged : head;
            length = length != 0 ? length : headLength;
        }
        plan.secure = secure;
        plan.hostName = target;
        plan.port = port;
        plan.head = head;
        plan.headLength = headLength;
        plan.sendNul = source == AddressSource::AddressText;
        plan.address = peer;
    }
    // The address variant sends the terminating NUL as well.
    length += source == AddressSource::AddressText ? 1 : 0;
    bool sent;
    if (proxied && !secure) {
        // A proxy is asked for the absolute target, with the credentials after the request line.
        char proxiedHead[sizeof ranged + ProxiedHeadExtra];
        length =
            FormProxiedHead(wire, length, target, port, proxy, proxiedHead, sizeof proxiedHead);
        sent = length != 0 && connection.Send(proxiedHead, length);
        WipeBytes(proxiedHead, sizeof proxiedHead);
    } else {
        sent = connection.Send(wire, length);
    }
    WipeBytes(&proxy, sizeof proxy);
    if (!sent) {
        EndConnection(connection, reports, false);
        return 0;
    }

    uint32_t error = 0;
    static_assert(sizeof(AnswerFiles) < 160 * 1024,
                  "the head and the write buffer live on the caller's stack");
    AnswerFiles files;
    files.session = &session;
    files.spool = hold.Take(&error);
    if (files.spool == platform::InvalidFile) {
        reports.Add(PlatformFailure("Unable to create file", error));
        EndConnection(connection, reports);
        return 0;
    }
    // The body's working file beside it. When it cannot be made the answer is still received
    // whole, into the spool file, and the extraction reports the body file it cannot form (or the
    // working file, when its name holds anything but a regular file). The default session's
    // replaces its own leftover; another session's is made new.
    error = 0;
    if (resume.active) {
        // The partial file is this request's own (its record is held): it is opened as it stands
        // when it is to be continued, and emptied only once an answer starts the body anew.
        files.resume = &resume;
        (void)CopyText(files.body.path, resume.partialPath);
        files.body.file = platform::OpenWorkingFile(
            files.body.path, platform::FileReadAccess | platform::FileWriteAccess,
            platform::FileShareWrite,
            resume.continuing ? platform::FileOpenExisting : platform::FileCreateAlways, &error);
        files.body.keepOnFailure = resume.continuing;
    } else {
        (void)CopyText(files.body.path, folder);
        // Segments read the prefix back where no connection signed it as it came.
        if (AppendText(files.body.path, session.names.body))
            files.body.file = platform::OpenWorkingFile(
                files.body.path,
                platform::FileWriteAccess | (segments ? platform::FileReadAccess : 0u),
                platform::FileShareWrite,
                session.isDefault ? platform::FileCreateAlways : platform::FileCreateNew, &error);
    }
    files.body.notRegular =
        files.body.file == platform::InvalidFile && error == platform::NotRegularFileError;
    files.body.sidecarKinds = sidecarFlag != 0 ? SidecarKinds(session) : 0;
    files.body.expected = expected;
    const bool checksMd5 = expected.checked && expected.kind == DigestKind::Md5;
    const bool checksSha256 = expected.checked && expected.kind == DigestKind::Sha256;
    files.signing = (files.body.sidecarKinds & SidecarMD5) != 0 || checksMd5;
    files.signingSha256 = (files.body.sidecarKinds & SidecarSHA256) != 0 || checksSha256;
    files.signer.Begin(files.signing, files.signingSha256, files.pages.Size());
    files.plan = segments ? &plan : nullptr;

    // The answer is read through the connection: its TLS session, or the socket itself, each
    // receive waiting one slice at most.
    if (!secure)
        connection.Attach();
    ByteSource answer;
    answer.context = &connection;
    answer.receive = ServerConnection::Receive;
    const Received received = ReceiveAnswer(session, reports, answer, connection.deadline, files);
    // A spool file kept after a failure is where the host finds everything received (with resume
    // on, the head: the body stays in the partial file).
    auto keep = [&] {
        if (!session.isDefault)
            (void)CopyText(session.keptSpool, spoolPath);
        EndResume(resume, files.body, false);
    };
    if (received == Received::Cancelled) {
        // Nothing is extracted, and the files of an earlier download stay as they were.
        files.Discard(spoolPath);
        EndResume(resume, files.body, false);
    } else if (received == Received::Closed && !files.Finish(&error)) {
        reports.Add(WriteFailure(error));
        files.KeepEverythingInSpool(reports, true);
        keep();
        EndConnection(connection, reports);
        return 0;
    }
    EndConnection(connection, reports, received != Received::Failed);
    if (received == Received::Failed)
        keep();
    if (received != Received::Closed)
        return 0;

    // A proxy that wants credentials answers for itself: its 407 is no answer of the server's.
    if (proxied && !secure &&
        ProxyAsksForCredentials(reports, files.body.head, proxyName)) {
        // GetLastAnswer still gives what the answer began with.
        RememberAnswer(session, files.body.head.text, ReadProxyAnswer(files.body.head).statusLength,
                       "", 0);
        if (files.body.file != platform::InvalidFile) {
            platform::CloseFile(files.body.file);
            files.body.file = platform::InvalidFile;
            if (!files.body.keepOnFailure)
                (void)platform::DeleteFilePath(files.body.path, nullptr);
        }
        EndResume(resume, files.body, false);
        (void)platform::DeleteFilePath(spoolPath, nullptr);
        platform::CloseFile(files.spool);
        return 0;
    }
    const int32_t extracted =
        ExtractResponse(session, reports, request, spoolPath, files.spool, sidecarFlag, files.body);
    EndResume(resume, files.body, extracted != 0);
    // Deleted while still held, so that no other download takes it up in between.
    (void)platform::DeleteFilePath(spoolPath, nullptr);
    platform::CloseFile(files.spool);
    return extracted != 0 ? 1 : 0;
}

void ScaleProgress(int64_t total, int64_t range, int32_t *position, int32_t *scaledRange) {
    int shift = 0;
    while ((range >> shift) > INT32_MAX || (range >> shift) < INT32_MIN)
        ++shift;
    const int64_t scaled = total >> shift;
    *position = scaled > INT32_MAX ? INT32_MAX : static_cast<int32_t>(scaled);
    *scaledRange = static_cast<int32_t>(range >> shift);
}

} // namespace korval
