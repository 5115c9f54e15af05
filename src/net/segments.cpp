// Segmented downloads (see segments.h). The ranges of the file are slots: each covers [start, end)
// and has been written up to written; an open slot belongs to one connection at a time. Together
// the open slots and the finished bytes cover the file, so the contiguous prefix ends at the
// written mark of the open slot that starts first. A connection that finishes its slot takes an
// open slot nobody holds (one a failed connection left), else the tail of a much slower owner's,
// else splits the largest open slot at the middle of what its owner has not yet claimed. The
// first connection's answer runs to the end of the file, so it goes on into the next slot where
// nobody holds it or its owner is behind. The digests follow the prefix: a connection whose
// bytes land right at its end signs them from its own buffer as it writes them; where the prefix
// reaches bytes written earlier by a connection further on, the calling thread reads them back
// from the file (the only second read) until it reaches a connection that signs for itself.
#include "net/segments.h"
#include "net/page_buffer.h"

#include "frame/frame.h"
#include "korval.h"
#include "session/session.h"

#include <string.h>

namespace korval {

namespace {

// Open slots at once: at most one per connection, and those failed connections left.
constexpr int MaxSlots = 64;
// A range is asked for at most this many times in all, whether or not an attempt brought bytes;
// then only the first connection can take it.
constexpr int SegmentAttempts = 4;
// A connection counts as much slower than another when it brings less than a quarter of the
// other's bytes in the same time, judged once it has had this long to show its pace.
constexpr uint64_t SlowFactor = 4;
constexpr uint64_t JudgeAfterMilliseconds = 30;
// Ranges taken from connections still at work, at most: each split is bounded, and so the
// attempts a download can make.
constexpr int32_t MostTakeovers = 48;
// How often a connection with nothing to take looks again for a slower one to relieve.
constexpr uint32_t IdleLookMilliseconds = 10;
// Each connection receives into a buffer of its own of this size, or its stack reserve.
constexpr size_t WorkerBlockSize = 256 * 1024;
constexpr size_t WorkerReserveSize = 16 * 1024;

// "bytes first-last/length", as a range is written in Content-Range.
bool SameRange(const AnswerHead &head, uint64_t first, uint64_t last, uint64_t length) {
    const HeadField &range = head.contentRange;
    if (!range.present)
        return false;
    char a[24], b[24], c[24], expected[96] = "bytes ";
    (void)FormatUnsigned(a, sizeof a, first);
    (void)FormatUnsigned(b, sizeof b, last);
    (void)FormatUnsigned(c, sizeof c, length);
    (void)AppendText(expected, a);
    (void)AppendText(expected, "-");
    (void)AppendText(expected, b);
    (void)AppendText(expected, "/");
    (void)AppendText(expected, c);
    return platform::EqualNoCase(head.Field(range), range.length, expected, strlen(expected)) != 0;
}

struct Slot {
    bool used = false;
    uint64_t start = 0, written = 0, claimed = 0, end = 0;
    int owner = -1; // the connection at work on it; -1: none
    // The owner's attempt: when it began and the written mark then, for its pace.
    uint64_t began = 0, base = 0;
    // Bytes below this were written (and counted) by a connection the first one took them from:
    // it writes them again, the same bytes, but does not count them twice.
    uint64_t counted = 0;
    int failures = 0; // attempts at it that failed
};

uint64_t Larger(uint64_t a, uint64_t b) {
    return a > b ? a : b;
}

// What a connection brought over its last attempt that finished its range: its pace.
struct Pace {
    uint64_t bytes = 0, milliseconds = 0;
};

// Whether the owner of slot, at now, is much slower than pace, judged after judgeAfter
// milliseconds of its attempt.
bool MuchSlower(const Slot &slot, const Pace &pace, uint64_t now, uint64_t judgeAfter) {
    uint64_t elapsed = now - slot.began;
    if (slot.owner < 0 || pace.bytes == 0 || elapsed < judgeAfter)
        return false;
    if (elapsed == 0)
        elapsed = 1;
    const double brought = static_cast<double>(slot.written - slot.base);
    const double took = pace.milliseconds == 0 ? 1.0 : static_cast<double>(pace.milliseconds);
    return brought / static_cast<double>(elapsed) * SlowFactor <
           static_cast<double>(pace.bytes) / took;
}

struct Shared;

struct Worker {
    Shared *shared = nullptr;
    int index = 0;
    int slot = -1;          // the slot it starts with
    bool usesFirst = false; // it goes on with the first connection
    bool started = false;
    platform::WorkerThread thread = {};
};

// What one attempt at a slot came to. Retry: it failed and its range is for another connection;
// Declined: it did not start (the server asked for a longer pause than the time-outs allow).
enum class Attempt { Done, Retry, Declined, Fatal, Stopped };

struct Shared {
    Session *session = nullptr;
    SegmentPlan *plan = nullptr;
    uint64_t smallest = 0;
    platform::Lock lock = {}; // the slots, the failure and the counts
    Slot slots[MaxSlots];
    Failure failure;
    bool failed = false;
    // The first answer refused to a further connection, else the last failed attempt: what a
    // download reports when no connection could go on.
    Failure refusal, lastFailure;
    bool refused = false, attemptFailed = false;
    // The slot the first connection is at work on, while it is: -1 once it ended.
    int streamSlot = 0;
    // A 503 or 429 asked for a pause: no further connection starts before this (monotonic ms).
    uint64_t notBefore = 0;
    int32_t takeovers = 0, retries = 0;
    bool digests = false;
    platform::Lock hashLock = {}; // the digests and hashed
    uint64_t hashed = 0;
    md5_context md5;
    Sha256Context sha256;
    int32_t stop = 0; // atomic: every connection ends at its next wait
    // atomic: each further connection's waits end where its word is set (stop sets them all)
    int32_t halt[MostConnectionsPerFile] = {};
    int32_t running = 0;  // atomic: connections still at work
    int64_t received = 0; // atomic: body bytes written
    // The ranges of the file written (under lock), for the record: in order, apart from each
    // other. Once full, a range apart from all of them is left out: the record lists less than
    // the file holds, never more.
    ByteRange covered[MostRecordedRanges];
    int32_t coveredCount = 0;
    bool coverageChanged = false;

    // Under lock: [from, to) is written.
    void Cover(uint64_t from, uint64_t to) {
        int32_t i = 0;
        while (i < coveredCount && covered[i].end < from)
            ++i;
        int32_t j = i;
        ByteRange merged{from, to};
        while (j < coveredCount && covered[j].start <= to) {
            if (covered[j].start < merged.start)
                merged.start = covered[j].start;
            if (covered[j].end > merged.end)
                merged.end = covered[j].end;
            ++j;
        }
        if (j == i) {
            if (coveredCount == MostRecordedRanges)
                return;
            memmove(&covered[i + 1], &covered[i],
                    static_cast<size_t>(coveredCount - i) * sizeof covered[0]);
            ++coveredCount;
        } else if (j > i + 1) {
            memmove(&covered[i + 1], &covered[j],
                    static_cast<size_t>(coveredCount - j) * sizeof covered[0]);
            coveredCount -= j - i - 1;
        }
        if (covered[i].start != merged.start || covered[i].end != merged.end || j == i) {
            covered[i] = merged;
            coverageChanged = true;
        }
    }

    // Writes the record with the ranges written so far (the calling thread alone does).
    void WriteRecord() {
        ByteRange ranges[MostRecordedRanges];
        platform::TakeLock(&lock);
        const int32_t count = coveredCount;
        memcpy(ranges, covered, static_cast<size_t>(count) * sizeof ranges[0]);
        coverageChanged = false;
        platform::ReleaseLock(&lock);
        (void)plan->record->WriteRanges(ranges, count);
    }

    // The end of the contiguous prefix; under lock.
    uint64_t Prefix() const {
        uint64_t prefix = plan->length;
        uint64_t first = UINT64_MAX;
        for (const Slot &slot : slots) {
            if (slot.used && slot.written < slot.end && slot.start < first) {
                first = slot.start;
                prefix = slot.written;
            }
        }
        return prefix;
    }

    // Under lock: an open slot for connection w, whose last finished range went at pace; Idle
    // when a connection at work may yet turn out slow enough to relieve, None when nothing is
    // left to take.
    static constexpr int None = -1, Idle = -2;
    int Pick(int w, const Pace &pace, uint64_t now) {
        for (int i = 0; i < MaxSlots; ++i) {
            Slot &slot = slots[i];
            if (slot.used && slot.owner < 0 && slot.written < slot.end &&
                slot.failures < SegmentAttempts) {
                Own(slot, w, now);
                slot.claimed = slot.written;
                return i;
            }
        }
        // A connection much slower than this one gives up the tail of its range, so that both
        // end about together; else the largest range is halved where both halves are at least
        // the smallest segment.
        int slow = -1, largest = -1, open = 0;
        uint64_t slowLeft = 0, largestLeft = 0;
        for (int i = 0; i < MaxSlots; ++i) {
            const Slot &slot = slots[i];
            if (!slot.used || slot.owner < 0 || slot.written >= slot.end)
                continue;
            const uint64_t left = slot.end - slot.claimed;
            if (left >= smallest)
                ++open;
            if (left >= smallest && left > slowLeft &&
                MuchSlower(slot, pace, now, JudgeAfterMilliseconds)) {
                slow = i;
                slowLeft = left;
            }
            if (left > largestLeft) {
                largest = i;
                largestLeft = left;
            }
        }
        if (takeovers >= MostTakeovers)
            return None;
        uint64_t at = 0;
        int from = -1;
        if (slow >= 0) {
            // Its owner stops at what it has claimed, the bytes on their way included: what it
            // would bring meanwhile is little, and a stalled one would bring nothing. The first
            // connection, whose answer runs on anyway, keeps what it brings in the time this one
            // needs for the rest: should this one be refused, the first goes on through it.
            from = slow;
            at = slots[slow].claimed;
            if (slow == streamSlot) {
                const Slot &split = slots[slow];
                const double owner = static_cast<double>(split.written - split.base) /
                                     static_cast<double>(now - split.began);
                const double taker =
                    static_cast<double>(pace.bytes) /
                    (pace.milliseconds == 0 ? 1.0 : static_cast<double>(pace.milliseconds));
                at +=
                    static_cast<uint64_t>(static_cast<double>(slowLeft) * owner / (owner + taker));
            }
        } else if (largest >= 0 && largestLeft >= 2 * smallest) {
            from = largest;
            at = slots[largest].claimed + largestLeft / 2;
        } else {
            return open > 0 && pace.bytes != 0 ? Idle : None;
        }
        for (int i = 0; i < MaxSlots; ++i) {
            // A finished slot's record is free once its connection has let it go.
            Slot &free = slots[i];
            if (free.used && (free.written < free.end || free.owner >= 0))
                continue;
            Slot &split = slots[from];
            free = Slot();
            free.used = true;
            free.start = free.written = free.claimed = at;
            free.end = split.end;
            free.counted = split.counted; // bytes the first connection wrote again
            Own(free, w, now);
            split.end = at;
            if (from == slow && from != streamSlot)
                Halt(split.owner); // it has nothing left to wait for

            ++takeovers;
            return i;
        }
        return None;
    }

    static void Own(Slot &slot, int w, uint64_t now) {
        slot.owner = w;
        slot.began = now;
        slot.base = slot.written;
    }

    // Under lock: the first connection, whose answer runs to the end of the file, goes on past
    // the end of its slot into the next range where nobody holds it, or its owner has not brought
    // a byte yet or is much slower.
    bool Extend(int index, uint64_t now) {
        Slot &own = slots[index];
        Pace pace;
        pace.bytes = own.written - own.base;
        pace.milliseconds = now - own.began;
        // Ranges finished already on the way are passed over (their bytes written again).
        uint64_t at = own.end;
        for (int hop = 0; hop < MaxSlots; ++hop) {
            int open = -1, done = -1;
            for (int i = 0; i < MaxSlots; ++i) {
                const Slot &slot = slots[i];
                if (i == index || !slot.used || slot.start != at)
                    continue;
                if (slot.written < slot.end)
                    open = i;
                else if (slot.end > at)
                    done = i;
            }
            if (open < 0) {
                if (done < 0)
                    return false;
                at = slots[done].end;
                continue;
            }
            Slot &next = slots[open];
            if (next.owner < 0) {
                own.end = next.end;
                own.counted = Larger(Larger(own.counted, next.counted), next.written);
                next = Slot();
                return true;
            }
            // Its answer is here already: it is judged at once, and one that has not brought a
            // byte yet is behind.
            const bool behind = next.written == next.base && next.claimed == next.written;
            if (takeovers < MostTakeovers && (behind || MuchSlower(next, pace, now, 0))) {
                // Its owner stops at what it has claimed, the bytes on their way included.
                own.end = next.end;
                own.counted = Larger(Larger(own.counted, next.counted), next.claimed);
                next.end = next.claimed;
                Halt(next.owner);
                ++takeovers;
                return true;
            }
            return false;
        }
        return false;
    }

    // Under lock: whether slot's owner has nothing left to do (a faster one took the rest).
    bool Finished(int index) const { return slots[index].written >= slots[index].end; }

    void Fail(const Failure &why) {
        if (!failed) {
            failed = true;
            failure = why;
        }
        StopAll();
    }

    // Every connection ends at its next wait.
    void StopAll() {
        __atomic_store_n(&stop, 1, __ATOMIC_SEQ_CST);
        for (int32_t &word : halt)
            __atomic_store_n(&word, 1, __ATOMIC_SEQ_CST);
    }

    // Ends the waits of connection w, whose range a faster one has taken.
    void Halt(int w) {
        if (w >= 0 && w < MostConnectionsPerFile)
            __atomic_store_n(&halt[w], 1, __ATOMIC_SEQ_CST);
    }

    // Connection w's waits go on again for its next attempt, unless the download stops.
    void Resume(int w) {
        __atomic_store_n(&halt[w], 0, __ATOMIC_SEQ_CST);
        if (__atomic_load_n(&stop, __ATOMIC_SEQ_CST) != 0)
            __atomic_store_n(&halt[w], 1, __ATOMIC_SEQ_CST);
    }

    bool Stopping() const { return __atomic_load_n(&stop, __ATOMIC_ACQUIRE) != 0; }

    void Sign(const uint8_t *data, size_t count) {
        if (plan->md5)
            md5_append(&md5, data, static_cast<int32_t>(count));
        if (plan->sha256)
            Sha256Append(&sha256, data, count);
    }

    // Puts count bytes of slot's range at its written mark: 1 when the slot is finished (what is
    // beyond its end is not its own), 0 when it wants more, -1 when a write failed. The first
    // connection (stream) goes on into the next range where Extend lets it.
    int Deliver(int index, const uint8_t *data, size_t count, bool stream, uint32_t *error,
                bool *wrote) {
        while (count > 0) {
            platform::TakeLock(&lock);
            Slot &slot = slots[index];
            if (stream && slot.written == slot.end)
                (void)Extend(index, platform::MonotonicMilliseconds());
            const uint64_t at = slot.written;
            const uint64_t room = slot.end - at;
            const size_t n = room < count ? static_cast<size_t>(room) : count;
            const uint64_t again = slot.counted > at ? slot.counted - at : 0;
            slot.claimed = at + n;
            platform::ReleaseLock(&lock);
            if (n == 0)
                return 1;
            if (!platform::WriteToFileAt(plan->file, at, data, static_cast<uint32_t>(n), error))
                return -1;
            platform::TakeLock(&lock);
            slot.written = at + n;
            Cover(at, at + n);
            const bool done = slot.written == slot.end &&
                              !(stream && Extend(index, platform::MonotonicMilliseconds()));
            platform::ReleaseLock(&lock);
            if (digests) {
                platform::TakeLock(&hashLock);
                if (hashed == at) {
                    Sign(data, n);
                    hashed = at + n;
                }
                platform::ReleaseLock(&hashLock);
            }
            if (again < n)
                __atomic_add_fetch(&received, static_cast<int64_t>(n - again), __ATOMIC_RELAXED);
            *wrote = true;
            data += n;
            count -= n;
            if (done)
                return 1;
        }
        return 0;
    }

    // The calling thread's share of the digests: one buffer of the prefix read back from the
    // file where no connection signed it. False when nothing was left to read; a failed read
    // fails the download.
    bool CatchUp() {
        if (!digests)
            return false;
        platform::TakeLock(&hashLock);
        platform::TakeLock(&lock);
        const uint64_t prefix = Prefix();
        platform::ReleaseLock(&lock);
        bool moved = false;
        if (hashed < prefix) {
            const uint64_t left = prefix - hashed;
            const size_t want =
                left < plan->readBufferSize ? static_cast<size_t>(left) : plan->readBufferSize;
            const int32_t got = platform::ReadFromFileAt(plan->file, hashed, plan->readBuffer,
                                                         static_cast<uint32_t>(want));
            if (got > 0) {
                Sign(plan->readBuffer, static_cast<size_t>(got));
                hashed += static_cast<uint64_t>(got);
                moved = true;
            } else {
                platform::TakeLock(&lock);
                Fail(PlatformFailure("Error reading file!", 0));
                platform::ReleaseLock(&lock);
            }
        }
        platform::ReleaseLock(&hashLock);
        return moved;
    }
};

// "bytes first-last", as a failure names a range.
void AppendRange(char (&detail)[ReportTextSize], uint64_t first, uint64_t last) {
    char a[24], b[24];
    (void)FormatUnsigned(a, sizeof a, first);
    (void)FormatUnsigned(b, sizeof b, last);
    (void)AppendText(detail, "bytes ");
    (void)AppendText(detail, a);
    (void)AppendText(detail, "-");
    (void)AppendText(detail, b);
}

// A field of the head, at most 60 of its characters.
void AppendField(char (&detail)[ReportTextSize], const AnswerHead &head, const HeadField &field) {
    (void)AppendBytes(detail, sizeof detail, head.Field(field),
                      field.length < 60 ? field.length : 60);
}

// The failure of a connection that closed, or broke off, with bytes of its range still to come:
// the connection's own end (socket error 0), which connection, and the range it left.
Failure CutSegment(int32_t got, uint64_t from, uint64_t last, bool first, bool headCame) {
    char detail[ReportTextSize] = "";
    (void)AppendText(detail, first ? " (the first connection" : " (a further connection");
    (void)AppendText(detail, got == 0 ? " was closed " : " broke off ");
    (void)AppendText(detail, headCame ? "with " : "before its answer's head, ");
    AppendRange(detail, from, last);
    (void)AppendText(detail, " still to come)");
    return PlatformFailure("Socket Error", 0, detail);
}

// How the wait of a source that passed empty ends: Continue, or why it stops.
Attempt AfterEmptyWait(Shared &shared, Deadline &deadline, Failure *why) {
    const WaitVerdict verdict = deadline.Check();
    if (verdict == WaitVerdict::Cancelled)
        return Attempt::Stopped;
    if (verdict == WaitVerdict::TimedOut) {
        *why = PlatformFailure("Socket Error", platform::TimedOutError);
        return Attempt::Retry;
    }
    (void)shared;
    return Attempt::Done; // go on waiting
}

// Under lock: whether slot's owner has nothing left to do, a faster connection having taken the
// rest of its range.
bool RangeGone(Shared &shared, int index) {
    platform::TakeLock(&shared.lock);
    const bool gone = shared.Finished(index);
    platform::ReleaseLock(&shared.lock);
    return gone;
}

// Receives the rest of slot's range from source until the slot is finished.
Attempt ReceiveRange(Shared &shared, int index, const SegmentSource &source, bool stream,
                     uint8_t *buffer, size_t size, bool *wrote, Failure *why) {
    for (;;) {
        if (shared.Stopping())
            return Attempt::Stopped;
        int32_t got = source.receive(source.context, buffer, static_cast<int32_t>(size));
        if (got == platform::ReceiveTimedOut) {
            if (RangeGone(shared, index))
                return Attempt::Done;
            const Attempt after = AfterEmptyWait(shared, *source.deadline, why);
            if (after != Attempt::Done)
                return after;
            continue;
        }
        if (got <= 0) {
            // The server closed (or the connection broke) before the range was whole.
            platform::TakeLock(&shared.lock);
            const Slot &slot = shared.slots[index];
            *why = CutSegment(got, slot.written, slot.end - 1, stream, true);
            platform::ReleaseLock(&shared.lock);
            return Attempt::Retry;
        }
        source.deadline->BytesArrived();
        uint32_t error = 0;
        const int state =
            shared.Deliver(index, buffer, static_cast<size_t>(got), stream, &error, wrote);
        if (state < 0) {
            *why = PlatformFailure("Error writing file!", error);
            return Attempt::Fatal;
        }
        if (state == 1)
            return Attempt::Done;
    }
}

// The pause a 503 or 429 asks for in its Retry-After seconds, in milliseconds; 0 for none (a
// date is not read: the pause would be the server's clock against ours).
uint64_t RetryAfterMilliseconds(const AnswerHead &head) {
    if (!head.hasStatusLine ||
        (memcmp(head.status, "503", 3) != 0 && memcmp(head.status, "429", 3) != 0))
        return 0;
    static constexpr char name[] = "\nRetry-After:";
    const size_t nameLength = sizeof name - 1;
    for (size_t i = 0; i + nameLength <= head.textLength; ++i) {
        if (!platform::EqualNoCase(head.text + i, nameLength, name, nameLength))
            continue;
        size_t at = i + nameLength;
        while (at < head.textLength && (head.text[at] == ' ' || head.text[at] == '\t'))
            ++at;
        uint64_t seconds = 0;
        bool digits = false;
        while (at < head.textLength && head.text[at] >= '0' && head.text[at] <= '9' &&
               seconds < 86400) {
            seconds = seconds * 10 + static_cast<uint64_t>(head.text[at] - '0');
            digits = true;
            ++at;
        }
        return digits ? seconds * 1000 : 0;
    }
    return 0;
}

// Waits out a pause a server asked for before a further connection starts: false when the pause
// is longer than the connect time-out (the connection is not made), or the download stops.
bool WaitForPause(Shared &shared) {
    platform::TakeLock(&shared.lock);
    const uint64_t until = shared.notBefore;
    platform::ReleaseLock(&shared.lock);
    const uint64_t now = platform::MonotonicMilliseconds();
    if (until <= now)
        return true;
    const uint32_t limit = ConnectTimeoutMilliseconds(*shared.session);
    if (limit != 0 && until - now > limit)
        return false;
    while (platform::MonotonicMilliseconds() < until) {
        if (shared.Stopping())
            return false;
        platform::SleepMilliseconds(10);
    }
    return true;
}

// One attempt at slot over a connection of its own: connect, secure, ask for the range with
// If-Range, check the answer is exactly it, receive it.
Attempt FetchRange(Shared &shared, int index, uint8_t *buffer, size_t size, bool *wrote,
                   Failure *why) {
    Session &session = *shared.session;
    const SegmentPlan &plan = *shared.plan;
    if (!WaitForPause(shared))
        return shared.Stopping() ? Attempt::Stopped : Attempt::Declined;
    platform::TakeLock(&shared.lock);
    const uint64_t first = shared.slots[index].written;
    const uint64_t last = shared.slots[index].end - 1;
    const int worker = shared.slots[index].owner;
    platform::ReleaseLock(&shared.lock);
    if (first > last)
        return Attempt::Done; // a faster connection took it all meanwhile

    // A further connection of its own; it takes no socket layer of its own: the first
    // connection's holds until every worker is joined.
    ServerConnection line;
    line.deadline.Start(session, ConnectTimeoutMilliseconds(session),
                        ReceiveTimeoutMilliseconds(session), Cancellation::Honoured);
    line.deadline.stop = &shared.halt[worker];
    // The connection opens as the download's did, to the address it reached, through the same
    // steps; their reports stay here, the first of them this attempt's failure.
    Reports steps;
    ServerAddresses peer;
    peer.list[0] = plan.address;
    peer.count = 1;
    line.socket = ConnectToServer(steps, peer, line.deadline, plan.port, nullptr);
    if (line.socket == platform::InvalidSocket) {
        if (steps.Holds(ErrCancelled))
            return Attempt::Stopped;
        *why = steps.FirstFailure();
        return Attempt::Retry;
    }
    SegmentSource source;
    source.deadline = &line.deadline;
    source.context = &line;
    source.receive = ServerConnection::Receive;
    if (plan.secure) {
        // The same handshake and checks as the first connection's.
        if (!line.Secure(session, steps, plan.hostName)) {
            if (steps.Holds(ErrCancelled))
                return Attempt::Stopped;
            *why = LibraryFailure(ErrSecureConnection, "a further connection's handshake failed");
            why->code = ErrSecureConnection;
            return Attempt::Retry;
        }
    } else {
        line.Attach();
        line.deadline.Established();
    }

    // The request goes out of the worker's buffer: the host's head and the two lines.
    size_t length = AddRangeLines(plan.head, plan.headLength, first, last, plan.validator,
                                  reinterpret_cast<char *>(buffer), size);
    if (length == 0) {
        *why = LibraryFailure(ErrSegmentRefused, "the request has no room for its range");
        return Attempt::Fatal;
    }
    length += plan.sendNul ? 1 : 0;
    if (!line.Send(reinterpret_cast<const char *>(buffer), length)) {
        *why = PlatformFailure("Error with send", 0);
        return Attempt::Retry;
    }

    // The head, then what came after it in the same receive.
    AnswerHead head;
    HeadCollector collector(head);
    for (;;) {
        if (shared.Stopping())
            return Attempt::Stopped;
        const int32_t got = source.receive(source.context, buffer, static_cast<int32_t>(size));
        if (got == platform::ReceiveTimedOut) {
            if (RangeGone(shared, index))
                return Attempt::Done;
            const Attempt after = AfterEmptyWait(shared, line.deadline, why);
            if (after != Attempt::Done)
                return after;
            continue;
        }
        if (got <= 0) {
            *why = CutSegment(got, first, last, false, false);
            return Attempt::Retry;
        }
        line.deadline.BytesArrived();
        const size_t count = static_cast<size_t>(got);
        const size_t bodyAt = collector.Take(buffer, count);
        if (!collector.Settled())
            continue;
        if (collector.state() != HeadCollector::State::Ended) {
            *why = SegmentRefusal(head, first, last, plan.length, plan.validator);
            return Attempt::Retry;
        }
        if (!ExactSegmentAnswer(head, first, last, plan.length, plan.validator)) {
            // Not one byte of an answer that is not the range asked for reaches the file.
            *why = SegmentRefusal(head, first, last, plan.length, plan.validator);
            const uint64_t pause = RetryAfterMilliseconds(head);
            if (pause != 0) {
                const uint64_t until = platform::MonotonicMilliseconds() + pause;
                platform::TakeLock(&shared.lock);
                if (until > shared.notBefore)
                    shared.notBefore = until;
                platform::ReleaseLock(&shared.lock);
            }
            return Attempt::Retry;
        }
        if (bodyAt < count) {
            uint32_t writeError = 0;
            const int delivered =
                shared.Deliver(index, buffer + bodyAt, count - bodyAt, false, &writeError, wrote);
            if (delivered < 0) {
                *why = PlatformFailure("Error writing file!", writeError);
                return Attempt::Fatal;
            }
            if (delivered == 1)
                return Attempt::Done;
        }
        break;
    }
    const Attempt result = ReceiveRange(shared, index, source, false, buffer, size, wrote, why);
    if (result == Attempt::Done && line.tls != nullptr) {
        tls::EndTlsSession(line.tls, 1);
        line.tls = nullptr;
    }
    return result;
}

// The first connection goes on with its answer from where the receive left it.
Attempt GoOnWithFirst(Shared &shared, int index, uint8_t *buffer, size_t size, bool *wrote,
                      Failure *why) {
    const SegmentPlan &plan = *shared.plan;
    const uint8_t *parts[2] = {plan.initial, plan.leftover};
    const size_t counts[2] = {plan.initialCount, plan.leftoverCount};
    for (int i = 0; i < 2; ++i) {
        if (counts[i] == 0)
            continue;
        uint32_t error = 0;
        const int state = shared.Deliver(index, parts[i], counts[i], true, &error, wrote);
        if (state < 0) {
            *why = PlatformFailure("Error writing file!", error);
            return Attempt::Fatal;
        }
        if (state == 1)
            return Attempt::Done;
    }
    return ReceiveRange(shared, index, plan.first, true, buffer, size, wrote, why);
}

// A connection's life: its range, then whatever it can take. An attempt that fails gives its range
// back; one that brought no byte (the server refused it) or timed out ends the connection, and so
// does the fourth failure at one range: the others go on, the first connection through the ranges
// given back.
void RunWorker(void *argument) {
    Worker &worker = *static_cast<Worker *>(argument);
    Shared &shared = *worker.shared;
    uint8_t reserve[WorkerReserveSize];
    PageBuffer pages{WorkerBlockSize, reserve, sizeof reserve};
    int slot = worker.slot;
    bool first = worker.usesFirst;
    Pace pace;
    for (;;) {
        // Before the range is taken, so that a halt for it is not lost.
        shared.Resume(worker.index);
        if (slot < 0) {
            platform::TakeLock(&shared.lock);
            slot = shared.Stopping()
                       ? Shared::None
                       : shared.Pick(worker.index, pace, platform::MonotonicMilliseconds());
            platform::ReleaseLock(&shared.lock);
            if (slot == Shared::Idle) {
                platform::SleepMilliseconds(IdleLookMilliseconds);
                slot = -1;
                continue;
            }
            if (slot < 0)
                break;
        }
        bool wrote = false;
        Failure why;
        const uint64_t began = platform::MonotonicMilliseconds();
        platform::TakeLock(&shared.lock);
        const uint64_t from = shared.slots[slot].written;
        platform::ReleaseLock(&shared.lock);
        const Attempt attempt =
            first ? GoOnWithFirst(shared, slot, pages.Data(), pages.Size(), &wrote, &why)
                  : FetchRange(shared, slot, pages.Data(), pages.Size(), &wrote, &why);
        first = false;
        platform::TakeLock(&shared.lock);
        Slot &held = shared.slots[slot];
        held.owner = -1;
        if (shared.streamSlot == slot)
            shared.streamSlot = -1;
        const bool gone = held.written >= held.end;
        pace = Pace();
        if (attempt == Attempt::Done && held.written > from) {
            pace.bytes = held.written - from;
            pace.milliseconds = platform::MonotonicMilliseconds() - began;
        }
        bool ends = attempt != Attempt::Done;
        int failures = 0;
        switch (attempt) {
        case Attempt::Stopped:
            // A faster connection took its range: it goes on.
            ends = !gone || shared.Stopping();
            break;
        case Attempt::Done:
        case Attempt::Declined:
            break;
        case Attempt::Fatal:
            shared.Fail(why);
            break;
        case Attempt::Retry:
            if (gone) {
                ends = false; // it failed after a faster connection took what was
                              // left
                break;
            }
            ++shared.retries;
            ++held.failures;
            // One that was refused or let stall ends; one cut after bytes may ask
            // again, a few times.
            ends =
                !wrote || why.code == platform::TimedOutError || held.failures >= SegmentAttempts;
            failures = held.failures;
            if (!shared.refused && why.code == static_cast<uint32_t>(ErrSegmentRefused)) {
                shared.refused = true;
                shared.refusal = why;
            }
            shared.attemptFailed = true;
            shared.lastFailure = why;
            break;
        }
        platform::ReleaseLock(&shared.lock);
        slot = -1;
        if (ends)
            break;
        // A moment before it asks again, longer after each failure.
        for (int waited = 0; waited < 50 * failures && !shared.Stopping(); waited += 10)
            platform::SleepMilliseconds(10);
    }
    __atomic_sub_fetch(&shared.running, 1, __ATOMIC_ACQ_REL);
}

// How often, at most, the record is written again while ranges grow.
constexpr uint64_t RecordEveryMilliseconds = 250;

void Notify(Session &session, uint64_t received, uint64_t length) {
    SetReceivedBodyBytes(session, static_cast<int64_t>(received));
    if (!ProgressRegistered(session))
        return;
    int32_t position = 0, range = 0;
    ScaleProgress(static_cast<int64_t>(received), static_cast<int64_t>(length), &position, &range);
    NotifyProgress(session, ProgressReceived, position, range, nullptr);
}

} // namespace

int32_t ChooseConnectionsPerFile(Session &session, int32_t connections) {
    if (connections < 1 || connections > MostConnectionsPerFile)
        return 0;
    __atomic_store_n(&session.connectionsPerFile, connections, __ATOMIC_RELEASE);
    return 1;
}

int32_t ChooseSmallestSegment(Session &session, int32_t bytes) {
    if (bytes < LeastSmallestSegment || bytes > LargestSmallestSegment)
        return 0;
    __atomic_store_n(&session.smallestSegment, bytes, __ATOMIC_RELEASE);
    return 1;
}

int32_t ConnectionsPerFile(const Session &session) {
    const int32_t n = __atomic_load_n(&session.connectionsPerFile, __ATOMIC_ACQUIRE);
    return n < 1 ? 1 : n;
}

uint64_t SmallestSegment(const Session &session) {
    const int32_t n = __atomic_load_n(&session.smallestSegment, __ATOMIC_ACQUIRE);
    return static_cast<uint64_t>(n < LeastSmallestSegment ? DefaultSmallestSegment : n);
}

bool WantsSegments(const Session &session, const char *head, size_t headLength) {
    if (ConnectionsPerFile(session) < 2)
        return false;
    // A host that asks for a range of its own gets what it asked for, untouched.
    return !AsksForRange(head, headLength);
}

bool SegmentableAnswer(const AnswerHead &head, uint64_t smallest, uint64_t *length,
                       char (&validator)[ValidatorLimit + 1]) {
    if (!head.hasStatusLine || !head.ended || memcmp(head.status, "206", 3) != 0 ||
        !head.hasLength || !head.lengthValid || head.contentLength == 0 ||
        head.contentLength > static_cast<uint64_t>(INT64_MAX) || head.contentLength < 2 * smallest)
        return false;
    const uint64_t total = head.contentLength;
    if (!SameRange(head, 0, total - 1, total))
        return false;
    validator[0] = '\0';
    const HeadField &etag = head.etag;
    const HeadField &date = head.lastModified;
    if (etag.present) {
        // A weak ETag vouches for no byte: such a file is not split.
        if (!IsStrongEtag(head.Field(etag), etag.length) || etag.length > ValidatorLimit ||
            !IsPrintable(head.Field(etag), etag.length))
            return false;
        (void)AppendBytes(validator, sizeof validator, head.Field(etag), etag.length);
    } else if (date.present && date.length != 0 && date.length <= ValidatorLimit &&
               IsPrintable(head.Field(date), date.length)) {
        (void)AppendBytes(validator, sizeof validator, head.Field(date), date.length);
    } else {
        return false;
    }
    *length = total;
    return true;
}

bool WholeFileAnswer(const AnswerHead &head) {
    if (!head.hasStatusLine || !head.ended || memcmp(head.status, "206", 3) != 0)
        return true;
    return head.hasLength && head.lengthValid && head.contentLength != 0 &&
           SameRange(head, 0, head.contentLength - 1, head.contentLength);
}

bool ExactSegmentAnswer(const AnswerHead &head, uint64_t first, uint64_t last, uint64_t length,
                        const char *validator) {
    if (!head.hasStatusLine || !head.ended || memcmp(head.status, "206", 3) != 0)
        return false;
    if (!SameRange(head, first, last, length))
        return false;
    if (head.hasLength && (!head.lengthValid || head.contentLength != last - first + 1))
        return false;
    const bool byEtag = validator[0] == '"';
    if (head.etag.present) {
        const char *etag = head.Field(head.etag);
        if (!IsStrongEtag(etag, head.etag.length) ||
            (byEtag && !SameText(etag, head.etag.length, validator)))
            return false;
    } else if (byEtag) {
        return false; // the file vouched for by its ETag, which this answer does not show
    }
    if (!byEtag && head.lastModified.present &&
        !SameText(head.Field(head.lastModified), head.lastModified.length, validator))
        return false;
    return true;
}

Failure SegmentRefusal(const AnswerHead &head, uint64_t first, uint64_t last, uint64_t length,
                       const char *validator) {
    char detail[ReportTextSize] = "";
    const size_t shown = head.statusLength < 60 ? head.statusLength : 60;
    if (head.hasStatusLine)
        (void)AppendBytes(detail, sizeof detail, head.text, shown);
    else
        (void)AppendText(detail, "(no status line)");
    (void)AppendText(detail, "; Content-Range: ");
    if (head.contentRange.present)
        AppendField(detail, head, head.contentRange);
    else
        (void)AppendText(detail, "(none)");
    (void)AppendText(detail, "; asked for ");
    AppendRange(detail, first, last);
    // Where the status and the range are right, the field that is not.
    if (!head.hasStatusLine || memcmp(head.status, "206", 3) != 0 ||
        !SameRange(head, first, last, length))
        return LibraryFailure(ErrSegmentRefused, detail);
    char number[24];
    if (head.hasLength && (!head.lengthValid || head.contentLength != last - first + 1)) {
        (void)AppendText(detail, "; Content-Length: ");
        if (head.lengthValid) {
            (void)FormatUnsigned(number, sizeof number, head.contentLength);
            (void)AppendText(detail, number);
        } else {
            (void)AppendText(detail, "(no size)");
        }
        (void)FormatUnsigned(number, sizeof number, last - first + 1);
        (void)AppendText(detail, ", not ");
        (void)AppendText(detail, number);
        return LibraryFailure(ErrSegmentRefused, detail);
    }
    const bool byEtag = validator[0] == '"';
    if (head.etag.present &&
        (!IsStrongEtag(head.Field(head.etag), head.etag.length) ||
         (byEtag && !SameText(head.Field(head.etag), head.etag.length, validator)))) {
        (void)AppendText(detail, "; ETag: ");
        AppendField(detail, head, head.etag);
        (void)AppendText(detail, byEtag ? ", not " : ", not a strong one");
        if (byEtag)
            (void)AppendText(detail, validator);
    } else if (!head.etag.present && byEtag) {
        (void)AppendText(detail, "; no ETag, the file's is ");
        (void)AppendText(detail, validator);
    } else if (!byEtag && head.lastModified.present &&
               !SameText(head.Field(head.lastModified), head.lastModified.length, validator)) {
        (void)AppendText(detail, "; Last-Modified: ");
        AppendField(detail, head, head.lastModified);
        (void)AppendText(detail, ", not ");
        (void)AppendText(detail, validator);
    }
    return LibraryFailure(ErrSegmentRefused, detail);
}

SegmentOutcome ReceiveSegments(Session &session, SegmentPlan &plan) {
    SegmentOutcome outcome;
    // The shared record lives on the calling thread's stack for the call; the workers it starts
    // are joined before it goes.
    Shared shared;
    shared.session = &session;
    shared.plan = &plan;
    shared.smallest = SmallestSegment(session);
    shared.digests = plan.md5 || plan.sha256;
    md5_init(&shared.md5);
    Sha256Init(&shared.sha256);

    for (int32_t i = 0; i < plan.doneCount && i < MostRecordedRanges; ++i)
        shared.covered[shared.coveredCount++] = plan.done[i];
    // The record says which ranges hold bytes before the file is given its whole size, so that
    // a host ended at any moment leaves no record that takes the zeros for the file.
    if (plan.record != nullptr)
        shared.WriteRecord();
    uint32_t error = 0;
    if (!platform::SetFileSize(plan.file, plan.length, &error)) {
        outcome.failure = PlatformFailure("Error writing file!", error);
        return outcome;
    }
    const int32_t wanted = ConnectionsPerFile(session);
    const uint64_t now = platform::MonotonicMilliseconds();
    Worker workers[MostConnectionsPerFile];
    int k = 0;
    if (!plan.continued) {
        uint64_t count = plan.length / shared.smallest;
        if (count > static_cast<uint64_t>(wanted))
            count = static_cast<uint64_t>(wanted);
        k = static_cast<int>(count < 2 ? 2 : count);
        const uint64_t share = plan.length / static_cast<uint64_t>(k);
        for (int i = 0; i < k; ++i) {
            Slot &slot = shared.slots[i];
            slot.used = true;
            slot.start = slot.written = slot.claimed = share * static_cast<uint64_t>(i);
            slot.end = i + 1 == k ? plan.length : share * static_cast<uint64_t>(i + 1);
        }
    } else {
        // The gaps the ranges written leave are the open slots, the first (where the first
        // connection's answer starts) first; the ranges written are finished slots after them,
        // which the first connection passes over (writing their bytes again) on its way on.
        int gaps = 0;
        uint64_t at = 0;
        for (int32_t i = 0; i <= plan.doneCount; ++i) {
            const uint64_t until = i < plan.doneCount ? plan.done[i].start : plan.length;
            if (until > at) {
                Slot &slot = shared.slots[gaps++];
                slot.used = true;
                slot.start = slot.written = slot.claimed = at;
                slot.end = until;
            }
            if (i < plan.doneCount)
                at = plan.done[i].end;
        }
        for (int32_t i = 0; i < plan.doneCount; ++i) {
            Slot &slot = shared.slots[gaps + i];
            slot.used = true;
            slot.start = plan.done[i].start;
            slot.written = slot.claimed = slot.counted = slot.end = plan.done[i].end;
        }
        const uint64_t left = plan.length - plan.doneBytes;
        uint64_t count = left / shared.smallest;
        if (count > static_cast<uint64_t>(wanted))
            count = static_cast<uint64_t>(wanted);
        k = static_cast<int>(count < 1 ? 1 : count);
        for (int i = 0; i < k; ++i)
            workers[i].slot = i < gaps ? i : -1;
    }
    for (int i = 0; i < k; ++i) {
        if (plan.continued && workers[i].slot < 0) {
            workers[i].slot = -1;
        } else {
            Slot &slot = shared.slots[i];
            slot.owner = i;
            slot.began = now;
            slot.base = slot.start;
            workers[i].slot = i;
        }
        workers[i].shared = &shared;
        workers[i].index = i;
        workers[i].usesFirst = i == 0;
        workers[i].thread.routine = RunWorker;
        workers[i].thread.argument = &workers[i];
    }
    outcome.connections = k;
    Deadline &firstDeadline = *plan.first.deadline;
    firstDeadline.stop = &shared.halt[0];

    __atomic_store_n(&shared.running, k, __ATOMIC_RELEASE);
    int started = 0;
    for (int i = 0; i < k; ++i) {
        workers[i].started = platform::StartWorkerThread(&workers[i].thread) != 0;
        if (workers[i].started) {
            ++started;
            continue;
        }
        // Its range waits for another connection to take it up.
        __atomic_sub_fetch(&shared.running, 1, __ATOMIC_ACQ_REL);
        platform::TakeLock(&shared.lock);
        if (workers[i].slot >= 0)
            shared.slots[workers[i].slot].owner = -1;
        platform::ReleaseLock(&shared.lock);
    }
    if (started == 0) {
        // No thread to be had: the calling thread receives every range itself, one after another.
        __atomic_store_n(&shared.running, 1, __ATOMIC_RELEASE);
        workers[0].slot = -1;
        shared.slots[0].owner = -1;
        RunWorker(&workers[0]);
    }
    uint64_t notified = UINT64_MAX;
    uint64_t recorded = platform::MonotonicMilliseconds();
    while (__atomic_load_n(&shared.running, __ATOMIC_ACQUIRE) > 0) {
        if (CancelRequested(session))
            shared.StopAll();
        const bool moved = shared.CatchUp();
        const uint64_t received =
            static_cast<uint64_t>(__atomic_load_n(&shared.received, __ATOMIC_RELAXED));
        if (received != notified) {
            notified = received;
            Notify(session, received + plan.doneBytes, plan.length);
        }
        if (plan.record != nullptr) {
            const uint64_t at = platform::MonotonicMilliseconds();
            if (at - recorded >= RecordEveryMilliseconds) {
                recorded = at;
                platform::TakeLock(&shared.lock);
                const bool changed = shared.coverageChanged;
                platform::ReleaseLock(&shared.lock);
                if (changed)
                    shared.WriteRecord();
            }
        }
        if (!moved)
            platform::SleepMilliseconds(2);
    }
    for (int i = 0; i < k; ++i)
        if (workers[i].started)
            platform::JoinWorkerThread(&workers[i].thread);
    firstDeadline.stop = nullptr;

    outcome.received = static_cast<uint64_t>(__atomic_load_n(&shared.received, __ATOMIC_RELAXED));
    outcome.takeovers = shared.takeovers;
    outcome.retries = shared.retries;
    outcome.prefix = shared.Prefix();
    if (plan.record != nullptr)
        shared.WriteRecord();
    if (outcome.received != notified)
        Notify(session, outcome.received + plan.doneBytes, plan.length);
    if (CancelRequested(session)) {
        outcome.result = SegmentResult::Cancelled;
        return outcome;
    }
    if (shared.failed) {
        outcome.failure = shared.failure;
        return outcome;
    }
    if (outcome.prefix != plan.length) {
        // Every connection ended with ranges still open: none of them could go on.
        outcome.failure = shared.refused         ? shared.refusal
                          : shared.attemptFailed ? shared.lastFailure
                                                 : PlatformFailure("Socket Error", 0);
        return outcome;
    }
    while (shared.CatchUp()) {
    }
    if (shared.failed || (shared.digests && shared.hashed != plan.length)) {
        outcome.failure =
            shared.failed ? shared.failure : PlatformFailure("Error reading file!", 0);
        return outcome;
    }
    if (plan.md5)
        FinishSignatureText(&shared.md5, outcome.signature);
    if (plan.sha256)
        FinishSha256Text(&shared.sha256, outcome.sha256);
    outcome.result = SegmentResult::Complete;
    return outcome;
}

} // namespace korval
