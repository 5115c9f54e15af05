// The receive of an answer into its files: the buffers a download reads and writes through, the
// head gathered and settled, the body written once into its working file (decoded when chunked,
// signed on the way), what the answer does to a partial being resumed, and the hand-over to the
// segments when the first answer allows the file to be split.
#pragma once

#include "frame/frame.h"
#include "net/chunked.h"
#include "net/net.h"
#include "net/page_buffer.h"
#include "net/segments.h"
#include "net/signer.h"

#include <string.h>

namespace korval {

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

// Whether a download of the process holds the large blocks now: 0 or 1 (receive.cpp).
extern int32_t largeBlocksTaken;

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
        segmented =
            plan != nullptr && !plan->continued && body.file != platform::InvalidFile &&
            SegmentableAnswer(parsed, SmallestSegment(*session), &plan->length, plan->validator);
        if (resume != nullptr && resume->active && !SettleResume(error))
            return false;
        if (plan != nullptr && !plan->continued && !WholeFileAnswer(parsed)) {
            // The whole file was asked for from byte 0: another part of it is refused.
            body.verdict = ResumeVerdict::Refused;
            body.askedFrom = 0;
            bodyToSpool = true;
            segmented = false;
        }
        body.chunked =
            parsed.transferEncoding.present &&
            IsChunkedCoding(parsed.Field(parsed.transferEncoding), parsed.transferEncoding.length);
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

// "Error writing file!" with the platform's code.
Failure WriteFailure(uint32_t error);

enum class Received { Closed, Failed, Cancelled };

// Receives the answer from source into files until the server closes (or its chunked body or
// decided part has come), notifying progress once per receive step. A failure is added to
// reports; files is left for the caller to finish.
Received ReceiveAnswer(Session &session, Reports &reports, const ByteSource &source,
                       Deadline &deadline, AnswerFiles &files);

} // namespace korval
