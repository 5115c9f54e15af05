// Downloads over several connections against a scripted server that serves ranges at once on
// every connection: the true answers, and each lie a server tells a further connection (a cut, a
// 200, another start or total, another validator), and servers that give one connection only.
#include "support/http_server.h"
#include "support/signature.h"
#include "support/temp_dir.h"

#include "korval.h"
#include "net/net.h"
#include "net/segments.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace korval {
namespace {

namespace fs = std::filesystem;
using test::RangeAnswer;
using test::RangeRequest;
using test::RangeServer;
using test::ReadFile;
using test::TempDir;
using test::TruthfulAnswer;

constexpr char serverAddress[] = "127.0.0.1";
constexpr char request[] = "GET /file.bin HTTP/1.0\r\nHost: segments.test\r\n";
const std::string etag = "\"v1\"";

std::string Pattern(size_t size) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 7 + i / 251) % 253);
    return bytes;
}

// 1 MiB and a bit: split into four ranges of 256 KiB and more with a smallest segment of 64 KiB.
const std::string body = Pattern(1048576 + 4099);
const std::string large = Pattern(8 * 1048576 + 17);

struct Host {
    KorvalSession *handle = SessionCreate();
    ~Host() { SessionDestroy(handle); }
};

// What the progress callback saw: the last position and range of code 16, and whether any call
// came on a thread other than the one that called the export.
struct Seen {
    std::thread::id caller = std::this_thread::get_id();
    std::atomic<bool> otherThread{false};
    int32_t position = -1, range = -1;
    int notifications = 0;
};

void KORVAL_CALL OnProgress(void *pointer, int32_t code, int32_t position, int32_t range,
                            const char *) {
    Seen &seen = *static_cast<Seen *>(pointer);
    if (std::this_thread::get_id() != seen.caller)
        seen.otherThread = true;
    if (code == ProgressReceived) {
        seen.position = position;
        seen.range = range;
        ++seen.notifications;
    }
}

struct Outcome {
    int32_t result = -1;
    std::string log;
    std::vector<RangeRequest> requests;
    int64_t received = -1, expected = -2;
    bool otherThread = false;
    int32_t position = -1, range = -1;
    double seconds = 0;
};

Outcome Fetch(const TempDir &folder, RangeServer::Responder responder, int32_t connections = 4,
              int32_t receiveMilliseconds = 5000) {
    RangeServer server(serverAddress, std::move(responder));
    EXPECT_TRUE(server.listening()) << server.error();
    Host session;
    EXPECT_EQ(SessionSetHostDirectory(session.handle, folder.withSeparator().c_str()), 1);
    EXPECT_EQ(SessionSetConnectionsPerFile(session.handle, connections), 1);
    EXPECT_EQ(SessionSetSmallestSegment(session.handle, 65536), 1);
    EXPECT_EQ(SessionSetNetworkTimeouts(session.handle, 5000, receiveMilliseconds), 1);
    Seen seen;
    EXPECT_EQ(SessionSetProgressCallback(session.handle, OnProgress, &seen), 1);
    Outcome outcome;
    // A download that would never end is cancelled, so that it fails its test instead of hanging.
    std::atomic<bool> ended{false};
    std::thread watchdog([&] {
        for (int i = 0; i < 300 && !ended; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (!ended)
            SessionCancelTransfer(session.handle);
    });
    const auto start = std::chrono::steady_clock::now();
    outcome.result = SessionDownloadDataHTTPGetIP(session.handle, 1, serverAddress, request, 1);
    outcome.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ended = true;
    watchdog.join();
    char text[4000];
    SessionRetrieveErrorText(session.handle, text, sizeof text);
    outcome.log = text;
    SessionGetTransferProgress(session.handle, &outcome.received, &outcome.expected);
    outcome.requests = server.requests();
    outcome.otherThread = seen.otherThread;
    outcome.position = seen.position;
    outcome.range = seen.range;
    return outcome;
}

// Every request but the first, which asks for the whole file from byte 0.
size_t FurtherRequests(const Outcome &outcome) {
    return outcome.requests.empty() ? 0 : outcome.requests.size() - 1;
}

bool LeftoversGone(const TempDir &folder) {
    for (const char *name : {"NETRECV.TMP", "NETMD5.TMP"})
        for (const auto &entry : fs::directory_iterator(folder.path()))
            if (entry.path().filename().string().find(name) != std::string::npos)
                return false;
    return true;
}

TEST(SegmentsTest, SettingsTakeTheirRangesOnly) {
    Host session;
    for (int32_t refused : {0, -1, 17, 1000})
        EXPECT_EQ(SessionSetConnectionsPerFile(session.handle, refused), 0) << refused;
    for (int32_t taken : {1, 2, 16})
        EXPECT_EQ(SessionSetConnectionsPerFile(session.handle, taken), 1) << taken;
    for (int32_t refused : {0, 65535, -1, 1073741825})
        EXPECT_EQ(SessionSetSmallestSegment(session.handle, refused), 0) << refused;
    for (int32_t taken : {65536, 1048576, 1073741824})
        EXPECT_EQ(SessionSetSmallestSegment(session.handle, taken), 1) << taken;
    EXPECT_EQ(SetConnectionsPerFile(17), 0);
    EXPECT_EQ(SetConnectionsPerFile(1), 1);
}

TEST(SegmentsTest, AnswersThatAreOrAreNotTheRangeAskedFor) {
    auto parsed = [](const std::string &text) {
        AnswerHead head;
        ParseAnswerHead(text.data(), text.size(), &head);
        return head;
    };
    struct Case {
        const char *head;
        bool exact; // the answer to bytes=100-199 of 1000, validator "v1"
        const char *told; // what the failure for it says after the range asked for
    } cases[] = {
        {"HTTP/1.1 206 P\r\nContent-Range: bytes 100-199/1000\r\nETag: \"v1\"\r\n\r\n", true, ""},
        {"HTTP/1.1 206 P\r\nContent-Range: bytes 100-199/1000\r\nContent-Length: 100\r\n"
         "ETag: \"v1\"\r\n\r\n",
         true, ""},
        {"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\nETag: \"v1\"\r\n\r\n", false, ""},
        {"HTTP/1.1 206 P\r\nContent-Range: bytes 99-199/1000\r\nETag: \"v1\"\r\n\r\n", false, ""},
        {"HTTP/1.1 206 P\r\nContent-Range: bytes 100-200/1000\r\nETag: \"v1\"\r\n\r\n", false, ""},
        {"HTTP/1.1 206 P\r\nContent-Range: bytes 100-199/1001\r\nETag: \"v1\"\r\n\r\n", false, ""},
        {"HTTP/1.1 206 P\r\nContent-Range: bytes 100-199/1000\r\nContent-Length: 99\r\n"
         "ETag: \"v1\"\r\n\r\n",
         false, "; Content-Length: 99, not 100"},
        {"HTTP/1.1 206 P\r\nContent-Range: bytes 100-199/1000\r\nETag: \"v2\"\r\n\r\n", false,
         "; ETag: \"v2\", not \"v1\""},
        {"HTTP/1.1 206 P\r\nContent-Range: bytes 100-199/1000\r\nETag: W/\"v1\"\r\n\r\n", false,
         "; ETag: W/\"v1\", not \"v1\""},
        {"HTTP/1.1 206 P\r\nContent-Range: bytes 100-199/1000\r\n\r\n", false,
         "; no ETag, the file's is \"v1\""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.head);
        const AnswerHead head = parsed(c.head);
        EXPECT_EQ(ExactSegmentAnswer(head, 100, 199, 1000, "\"v1\""), c.exact);
        if (c.exact)
            continue;
        // The status line and the Content-Range as they came, the range asked for, and where
        // those are right the field that differs.
        const Failure failure = SegmentRefusal(head, 100, 199, 1000, "\"v1\"");
        const std::string detail = failure.detail;
        const std::string status(head.text, head.statusLength);
        const std::string range =
            head.contentRange.present
                ? std::string(head.Field(head.contentRange), head.contentRange.length)
                : "(none)";
        EXPECT_EQ(failure.code, static_cast<uint32_t>(ErrSegmentRefused));
        EXPECT_EQ(detail, status + "; Content-Range: " + range + "; asked for bytes 100-199" +
                              c.told);
    }
    // By the date where the file has no ETag.
    const Failure dated = SegmentRefusal(
        parsed("HTTP/1.1 206 P\r\nContent-Range: bytes 100-199/1000\r\n"
               "Last-Modified: Tue, 02 Dec 2026 10:00:00 GMT\r\n\r\n"),
        100, 199, 1000, "Tue, 01 Dec 2026 10:00:00 GMT");
    EXPECT_NE(std::string(dated.detail)
                  .find("; Last-Modified: Tue, 02 Dec 2026 10:00:00 GMT, not Tue, 01 Dec 2026"),
              std::string::npos)
        << dated.detail;
    uint64_t length = 0;
    char validator[ValidatorLimit + 1];
    EXPECT_TRUE(SegmentableAnswer(
        parsed("HTTP/1.1 206 P\r\nContent-Range: bytes 0-999/1000\r\nContent-Length: 1000\r\n"
               "ETag: \"v1\"\r\n\r\n"),
        500, &length, validator));
    EXPECT_EQ(length, 1000u);
    EXPECT_STREQ(validator, "\"v1\"");
    const char *unsplit[] = {
        // too small, a weak ETag, no validator, not the whole file, a 200
        "HTTP/1.1 206 P\r\nContent-Range: bytes 0-998/999\r\nContent-Length: 999\r\n"
        "ETag: \"v1\"\r\n\r\n",
        "HTTP/1.1 206 P\r\nContent-Range: bytes 0-999/1000\r\nContent-Length: 1000\r\n"
        "ETag: W/\"v1\"\r\n\r\n",
        "HTTP/1.1 206 P\r\nContent-Range: bytes 0-999/1000\r\nContent-Length: 1000\r\n\r\n",
        "HTTP/1.1 206 P\r\nContent-Range: bytes 1-999/1000\r\nContent-Length: 999\r\n"
        "ETag: \"v1\"\r\n\r\n",
        "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\nETag: \"v1\"\r\n\r\n",
    };
    for (const char *text : unsplit) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(SegmentableAnswer(parsed(text), 500, &length, validator));
    }
}

// The lies a server tells the further connections, and what each must come to.
enum class Lie {
    None,
    CutOnce,
    TwoHundredOnce,
    OtherStart,
    OtherTotal,
    OtherValidator,
    Busy,
    TooMany,
    Closed,
    Reset,
    OtherStartFirstCut,
    ClosedFirstCut,
    ChunkedRest, // a range from its start to the end answered in chunks
    CutEverywhere // every answer breaks off half-way, the first one after an eighth of the file
};

RangeAnswer Answer(Lie lie, const RangeRequest &r, std::atomic<int> &told) {
    RangeAnswer answer;
    answer.bytes = TruthfulAnswer(body, r, etag);
    if (r.first == 0 && (lie == Lie::OtherStartFirstCut || lie == Lie::ClosedFirstCut))
        answer.cutAfter = answer.bytes.size() - body.size() / 2;
    if (r.first == 0 && lie == Lie::CutEverywhere)
        answer.cutAfter = answer.bytes.size() - (body.size() - body.size() / 8);
    if (lie == Lie::ChunkedRest && r.ranged && r.open && r.first != 0) {
        const std::string rest = body.substr(r.first);
        char size[32];
        snprintf(size, sizeof size, "%zx\r\n", rest.size());
        answer.bytes = "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " +
                       std::to_string(r.first) + "-" + std::to_string(body.size() - 1) + "/" +
                       std::to_string(body.size()) + "\r\nTransfer-Encoding: chunked\r\nETag: " +
                       etag + "\r\n\r\n" + size + rest + "\r\n0\r\n\r\n";
        return answer;
    }
    if (!r.ranged || r.first == 0 || lie == Lie::None)
        return answer;
    switch (lie) {
    case Lie::None:
        break;
    case Lie::Busy:
        answer.bytes = "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n";
        break;
    case Lie::TooMany:
        answer.bytes = "HTTP/1.1 429 Too Many Requests\r\nRetry-After: 1\r\n\r\n";
        break;
    case Lie::Closed:
    case Lie::ClosedFirstCut:
        answer.bytes.clear();
        break;
    case Lie::ChunkedRest:
        break;
    case Lie::Reset:
        answer.cutAfter = 0;
        break;
    case Lie::CutEverywhere:
        answer.cutAfter = answer.bytes.size() - (r.last + 1 - r.first) / 2;
        break;
    case Lie::CutOnce:
        // The first further answer breaks off half-way through its range.
        if (told++ == 0)
            answer.cutAfter = answer.bytes.size() - (r.last + 1 - r.first) / 2;
        break;
    case Lie::TwoHundredOnce:
        if (told++ == 0) {
            RangeRequest whole = r;
            whole.ranged = false;
            answer.bytes = TruthfulAnswer(body, whole, etag);
        }
        break;
    case Lie::OtherStart:
    case Lie::OtherStartFirstCut: {
        RangeRequest earlier = r;
        earlier.first -= 1;
        answer.bytes = TruthfulAnswer(body, earlier, etag);
        break;
    }
    case Lie::OtherTotal: {
        const std::string part = body.substr(r.first, r.last + 1 - r.first);
        answer.bytes = "HTTP/1.1 206 P\r\nContent-Range: bytes " + std::to_string(r.first) + "-" +
                       std::to_string(r.last) + "/" + std::to_string(body.size() + 1) +
                       "\r\nETag: " + etag + "\r\n\r\n" + part;
        break;
    }
    case Lie::OtherValidator:
        answer.bytes = TruthfulAnswer(body, r, "\"v2\"");
        break;
    }
    return answer;
}

TEST(SegmentsTest, FurtherConnectionsAndTheLiesTheyAreTold) {
    struct Case {
        const char *name;
        Lie lie;
        bool saved;
    } cases[] = {
        {"true answers", Lie::None, true},
        {"a range cut half-way, asked again from where it broke", Lie::CutOnce, true},
        {"a range answered with the whole file, asked again", Lie::TwoHundredOnce, true},
        // A further connection refused gives its range back and ends; the first connection
        // goes on through the ranges given back.
        {"every range answered from a byte early", Lie::OtherStart, true},
        {"every range answered with another total", Lie::OtherTotal, true},
        {"every range answered for another validator", Lie::OtherValidator, true},
        {"every range refused with a 503", Lie::Busy, true},
        {"every range refused with a 429 and a Retry-After", Lie::TooMany, true},
        {"every further connection closed at once", Lie::Closed, true},
        {"every further connection reset at once", Lie::Reset, true},
        {"every range answered from a byte early, the first connection cut half-way",
         Lie::OtherStartFirstCut, false},
        {"every further connection closed at once, the first connection cut half-way",
         Lie::ClosedFirstCut, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir folder;
        folder.write("file.bin", "older body");
        folder.write("file.MD5", "older sidecar");
        std::atomic<int> told{0};
        std::atomic<size_t> cutConnection{SIZE_MAX};
        const Outcome outcome = Fetch(folder, [&](const RangeRequest &r) {
            RangeAnswer answer = Answer(c.lie, r, told);
            // The first answer takes half a second alone, so that the further connections meet
            // their lies before it could have brought the whole file (unpaced, on loopback, it
            // sometimes did before any further connection was made).
            if (r.first == 0 && answer.bytesPerSecond == 0)
                answer.bytesPerSecond = 2 * body.size();
            if (c.lie == Lie::CutOnce && answer.cutAfter != std::string::npos)
                cutConnection = r.index;
            return answer;
        });
        ASSERT_FALSE(outcome.requests.empty());
        // The first asks for the whole file as a range; each further one for its own range of it
        // with the validator the first answer showed.
        EXPECT_TRUE(outcome.requests[0].ranged && outcome.requests[0].open &&
                    outcome.requests[0].first == 0 && outcome.requests[0].ifRange.empty());
        // The first connection goes on into a range whose connection has not brought a byte yet,
        // so a further connection that starts late may find nothing left to ask for (under Wine on
        // a loaded machine one did): at least one further request, each of its own range.
        EXPECT_GE(FurtherRequests(outcome), 1u);
        for (size_t i = 1; i < outcome.requests.size(); ++i) {
            const RangeRequest &r = outcome.requests[i];
            EXPECT_TRUE(r.ranged && !r.open && r.first <= r.last && r.last < body.size());
            EXPECT_EQ(r.ifRange, etag);
        }
        EXPECT_FALSE(outcome.otherThread) << "a notification came on another thread";
        EXPECT_TRUE(LeftoversGone(folder));
        if (c.saved) {
            EXPECT_EQ(outcome.result, 1) << outcome.log;
            EXPECT_TRUE(ReadFile(folder.path() / "file.bin") == body);
            EXPECT_EQ(ReadFile(folder.path() / "file.MD5"),
                      test::SignatureOf(body) + "\t*file.bin");
            EXPECT_EQ(outcome.received, static_cast<int64_t>(body.size()));
            EXPECT_EQ(outcome.expected, static_cast<int64_t>(body.size()));
            EXPECT_EQ(outcome.position, static_cast<int32_t>(body.size()));
            EXPECT_EQ(outcome.range, static_cast<int32_t>(body.size()));
        } else {
            EXPECT_EQ(outcome.result, 0);
            // A refusal names the range asked for; a close (of whichever connection failed
            // last), which connection and the range it left.
            if (c.lie == Lie::ClosedFirstCut) {
                EXPECT_NE(outcome.log.find("Socket Error ("), std::string::npos) << outcome.log;
                EXPECT_NE(outcome.log.find(" connection was closed "), std::string::npos)
                    << outcome.log;
                EXPECT_NE(outcome.log.find(" still to come)"), std::string::npos) << outcome.log;
            } else {
                EXPECT_NE(outcome.log.find("A segment's answer is not the range asked for"),
                          std::string::npos)
                    << outcome.log;
            }
            EXPECT_EQ(ReadFile(folder.path() / "file.bin"), "older body");
            EXPECT_EQ(ReadFile(folder.path() / "file.MD5"), "older sidecar");
        }
        if (c.lie == Lie::CutOnce) {
            // What arrived before the break is kept: the range is never asked for again from its
            // start (the rest is asked for from the break, or the first connection goes through
            // it). A faster connection may have taken over the tail of that range before the
            // break, from wherever its bytes had come to then (a busy machine starves one
            // connection for a while): such a request may start below the break, never at the
            // range's start.
            size_t cut = 0;
            while (cut < outcome.requests.size() && outcome.requests[cut].index != cutConnection)
                ++cut;
            ASSERT_LT(cut, outcome.requests.size());
            const RangeRequest &broken = outcome.requests[cut];
            for (const RangeRequest &r : outcome.requests) {
                if (r.index == broken.index || r.first == 0)
                    continue;
                EXPECT_NE(r.first, broken.first)
                    << "bytes " << r.first << "-" << r.last << " asked for again";
            }
        }
    }
}

// Answers at a pace of their own, so that the times below are the server's rather than noise.
constexpr uint64_t pace = 16 * 1048576;

RangeAnswer Paced(const RangeRequest &r, uint64_t bytesPerSecond) {
    RangeAnswer answer;
    answer.bytes = TruthfulAnswer(large, r, etag);
    answer.bytesPerSecond = bytesPerSecond;
    return answer;
}

TEST(SegmentsTest, RefusedSlowOrStalledConnectionsCostLittleAgainstOne) {
    TempDir baseFolder;
    const Outcome one = Fetch(
        baseFolder, [](const RangeRequest &r) { return Paced(r, pace); }, 1);
    ASSERT_EQ(one.result, 1) << one.log;
    const double baseline = one.seconds;
    struct Case {
        const char *name;
        std::function<RangeAnswer(const RangeRequest &, std::atomic<int> &)> answer;
        double most; // seconds: the bound against the one connection's time
    } cases[] = {
        {"one connection at a time: a 503 to each further one while another is open",
         [](const RangeRequest &r, std::atomic<int> &) {
             RangeAnswer answer = Paced(r, pace);
             if (r.held > 1)
                 answer.bytes = "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n";
             return answer;
         },
         1.1 * baseline},
        {"one connection at a time: each further one closed while another is open",
         [](const RangeRequest &r, std::atomic<int> &) {
             RangeAnswer answer = Paced(r, pace);
             if (r.held > 1)
                 answer.bytes.clear();
             return answer;
         },
         1.1 * baseline},
        // Any bytes used to start a range's count of failures again: it was asked for forever.
        {"every further range brings 1 KiB, then stalls (a receive time-out of 2 s)",
         [](const RangeRequest &r, std::atomic<int> &) {
             RangeAnswer answer = Paced(r, pace);
             if (r.first != 0)
                 answer.stallAfter = answer.bytes.size() - (r.last + 1 - r.first) + 1024;
             return answer;
         },
         1.1 * baseline + 2.0},
        // A started range was never split again: the slowest connection set the pace.
        {"one range at 20 KB/s, the others at the pace",
         [](const RangeRequest &r, std::atomic<int> &slow) {
             return Paced(r, r.first != 0 && slow++ == 0 ? 20000 : pace);
         },
         1.5 * baseline},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir folder;
        std::atomic<int> state{0};
        const Outcome outcome = Fetch(
            folder, [&](const RangeRequest &r) { return c.answer(r, state); }, 4, 2000);
        EXPECT_EQ(outcome.result, 1) << outcome.log;
        EXPECT_TRUE(ReadFile(folder.path() / "file.bin") == large);
        EXPECT_GE(FurtherRequests(outcome), 3u);
        EXPECT_LE(outcome.seconds, c.most) << "one connection: " << baseline << " s";
        std::printf("%s: %.3f s against %.3f s over one connection (%.2fx)\n", c.name,
                    outcome.seconds, baseline, outcome.seconds / baseline);
    }
}

TEST(SegmentsTest, ARetryAfterHoldsBackLaterConnections) {
    TempDir folder;
    std::mutex mutex;
    double refusedAt = -1;
    std::atomic<int> further{0};
    const Outcome outcome = Fetch(folder, [&](const RangeRequest &r) {
        // Two connections at once (the first further one of those that come together); another
        // is told to come back in a second. The first is slow, so that it reaches the ranges
        // refused only well after the second.
        RangeAnswer answer = Paced(r, r.first == 0 ? pace / 8 : pace);
        if (r.first != 0 && further++ != 0 && r.held > 2) {
            answer.bytes = "HTTP/1.1 503 Service Unavailable\r\nRetry-After: 1\r\n"
                           "Content-Length: 0\r\n\r\n";
            std::lock_guard<std::mutex> lock(mutex);
            if (refusedAt < 0)
                refusedAt = r.seconds;
        }
        return answer;
    });
    EXPECT_EQ(outcome.result, 1) << outcome.log;
    EXPECT_TRUE(ReadFile(folder.path() / "file.bin") == large);
    ASSERT_GE(refusedAt, 0);
    // The connections made after the refusal (the first four went out together) waited it out.
    int later = 0;
    for (const RangeRequest &r : outcome.requests) {
        if (r.index < 4)
            continue;
        ++later;
        EXPECT_GE(r.seconds, refusedAt + 1.0) << "connection " << r.index;
    }
    EXPECT_GT(later, 0);
}

TEST(SegmentsTest, ServersThatGiveOneConnectionOnly) {
    struct Case {
        const char *name;
        std::function<std::string(const RangeRequest &)> answer;
        bool saved;
    } cases[] = {
        {"no ranges: a 200 to the range request",
         [](const RangeRequest &r) {
             RangeRequest whole = r;
             whole.ranged = false;
             return TruthfulAnswer(body, whole, etag);
         },
         true},
        {"a weak ETag", [](const RangeRequest &r) { return TruthfulAnswer(body, r, "W/\"v1\""); },
         true},
        {"no validator", [](const RangeRequest &r) { return TruthfulAnswer(body, r, ""); }, true},
        {"a 206 that starts elsewhere",
         [](const RangeRequest &r) {
             RangeRequest later = r;
             later.first = 10;
             return TruthfulAnswer(body, later, etag);
         },
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir folder;
        folder.write("file.bin", "older body");
        const Outcome outcome = Fetch(folder, [&](const RangeRequest &r) {
            RangeAnswer answer;
            answer.bytes = c.answer(r);
            return answer;
        });
        EXPECT_EQ(outcome.requests.size(), 1u);
        EXPECT_TRUE(LeftoversGone(folder));
        if (c.saved) {
            EXPECT_EQ(outcome.result, 1) << outcome.log;
            EXPECT_TRUE(ReadFile(folder.path() / "file.bin") == body);
        } else {
            EXPECT_EQ(outcome.result, 0);
            EXPECT_NE(outcome.log.find("does not continue"), std::string::npos) << outcome.log;
            EXPECT_EQ(ReadFile(folder.path() / "file.bin"), "older body");
        }
    }
}

TEST(SegmentsTest, ACancelFromAnotherThreadEndsEveryConnection) {
    TempDir folder;
    folder.write("file.bin", "older body");
    RangeServer server(serverAddress, [](const RangeRequest &r) {
        // The first answer comes slowly; each further one only after a silence.
        RangeAnswer answer;
        answer.bytes = TruthfulAnswer(body, r, etag);
        if (r.first == 0)
            answer.bytesPerSecond = 262144;
        if (r.first != 0)
            answer.cutAfter = answer.bytes.size();
        if (r.first != 0)
            std::this_thread::sleep_for(std::chrono::seconds(3));
        return answer;
    });
    ASSERT_TRUE(server.listening()) << server.error();
    Host session;
    ASSERT_EQ(SessionSetHostDirectory(session.handle, folder.withSeparator().c_str()), 1);
    ASSERT_EQ(SessionSetConnectionsPerFile(session.handle, 4), 1);
    ASSERT_EQ(SessionSetSmallestSegment(session.handle, 65536), 1);
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        SessionCancelTransfer(session.handle);
    });
    const auto start = std::chrono::steady_clock::now();
    const int32_t result =
        SessionDownloadDataHTTPGetIP(session.handle, 1, serverAddress, request, 1);
    const auto took = std::chrono::steady_clock::now() - start;
    canceller.join();
    char text[4000];
    SessionRetrieveErrorText(session.handle, text, sizeof text);
    EXPECT_EQ(result, 0);
    EXPECT_NE(std::string(text).find("Download cancelled"), std::string::npos) << text;
    EXPECT_LT(took, std::chrono::milliseconds(2500));
    EXPECT_EQ(ReadFile(folder.path() / "file.bin"), "older body");
    EXPECT_TRUE(LeftoversGone(folder));
}

// A failed download keeps every range its connections wrote, in a file of the whole size, and its
// record lists those ranges and no byte more; the next download asks for the gaps alone (its
// first connection from the first gap on, passing over what is kept) and saves the exact file.
TEST(SegmentsTest, WithResumeAFailureKeepsEveryRangeWrittenAndTheNextFetchesTheGaps) {
    for (const Lie lie : {Lie::OtherStartFirstCut, Lie::CutEverywhere}) {
        SCOPED_TRACE(static_cast<int>(lie));
        TempDir folder;
        folder.write("file.bin", "older body");
        auto fetch = [&](Lie told) {
            std::atomic<int> count{0};
            RangeServer server(serverAddress,
                               [&](const RangeRequest &r) { return Answer(told, r, count); });
            EXPECT_TRUE(server.listening()) << server.error();
            Host session;
            EXPECT_EQ(SessionSetHostDirectory(session.handle, folder.withSeparator().c_str()), 1);
            EXPECT_EQ(SessionSetConnectionsPerFile(session.handle, 4), 1);
            EXPECT_EQ(SessionSetSmallestSegment(session.handle, 65536), 1);
            EXPECT_EQ(SessionSetResume(session.handle, 1), 1);
            const int32_t result =
                SessionDownloadDataHTTPGetIP(session.handle, 1, serverAddress, request, 1);
            return std::make_pair(result, server.requests());
        };
        const auto failed = fetch(lie);
        EXPECT_EQ(failed.first, 0);
        std::string partial, recordText;
        for (const auto &entry : fs::directory_iterator(folder.path())) {
            if (entry.path().extension() == ".PRT")
                partial = ReadFile(entry.path());
            if (entry.path().extension() == ".REC")
                recordText = ReadFile(entry.path());
        }
        ResumeRecord record;
        ASSERT_TRUE(ParseResumeRecord(recordText.data(), recordText.size(), &record))
            << recordText;
        ASSERT_TRUE(record.scattered) << recordText;
        ASSERT_EQ(partial.size(), body.size());
        ASSERT_GE(record.rangeCount, 1) << recordText;
        uint64_t kept = 0;
        for (int32_t i = 0; i < record.rangeCount; ++i) {
            const ByteRange &range = record.ranges[i];
            EXPECT_TRUE(partial.compare(range.start, range.end - range.start, body, range.start,
                                        range.end - range.start) == 0)
                << "bytes " << range.start << "-" << range.end - 1 << " of " << recordText;
            kept += range.end - range.start;
        }
        EXPECT_EQ(record.ranges[0].start, 0u) << recordText;
        EXPECT_LT(kept, body.size());
        if (lie == Lie::CutEverywhere) {
            EXPECT_GE(record.rangeCount, 2) << recordText;
        }
        EXPECT_EQ(ReadFile(folder.path() / "file.bin"), "older body");

        // The rest answered in chunks does not continue a partial whose gaps are written at
        // their places: refused, the partial and its record as they were.
        const auto chunked = fetch(Lie::ChunkedRest);
        EXPECT_EQ(chunked.first, 0);
        for (const auto &entry : fs::directory_iterator(folder.path())) {
            if (entry.path().extension() == ".PRT") {
                EXPECT_TRUE(ReadFile(entry.path()) == partial);
            }
            if (entry.path().extension() == ".REC") {
                EXPECT_EQ(ReadFile(entry.path()), recordText);
            }
        }
        EXPECT_EQ(ReadFile(folder.path() / "file.bin"), "older body");

        const auto continued = fetch(Lie::None);
        EXPECT_EQ(continued.first, 1);
        ASSERT_GE(continued.second.size(), 1u);
        EXPECT_TRUE(continued.second[0].ranged && continued.second[0].open);
        EXPECT_EQ(continued.second[0].first, record.ranges[0].end);
        for (const RangeRequest &r : continued.second) {
            EXPECT_EQ(r.ifRange, etag);
            if (r.open)
                continue;
            for (int32_t i = 0; i < record.rangeCount; ++i)
                EXPECT_TRUE(r.last < record.ranges[i].start || r.first >= record.ranges[i].end)
                    << "asked for bytes " << r.first << "-" << r.last << ", kept " << recordText;
        }
        EXPECT_TRUE(ReadFile(folder.path() / "file.bin") == body);
        EXPECT_EQ(ReadFile(folder.path() / "file.MD5"), test::SignatureOf(body) + "\t*file.bin");
        EXPECT_TRUE(LeftoversGone(folder));
        for (const auto &entry : fs::directory_iterator(folder.path()))
            EXPECT_TRUE(entry.path().extension() != ".PRT" && entry.path().extension() != ".REC")
                << entry.path();
    }
}

} // namespace
} // namespace korval
