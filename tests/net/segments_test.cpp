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
#include <cstring>
#include <filesystem>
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
};

Outcome Fetch(const TempDir &folder, RangeServer::Responder responder, int32_t connections = 4) {
    RangeServer server(serverAddress, std::move(responder));
    EXPECT_TRUE(server.listening()) << server.error();
    Host session;
    EXPECT_EQ(SessionSetHostDirectory(session.handle, folder.withSeparator().c_str()), 1);
    EXPECT_EQ(SessionSetConnectionsPerFile(session.handle, connections), 1);
    EXPECT_EQ(SessionSetSmallestSegment(session.handle, 65536), 1);
    EXPECT_EQ(SessionSetNetworkTimeouts(session.handle, 5000, 5000), 1);
    Seen seen;
    EXPECT_EQ(SessionSetProgressCallback(session.handle, OnProgress, &seen), 1);
    Outcome outcome;
    outcome.result = SessionDownloadDataHTTPGetIP(session.handle, 1, serverAddress, request, 1);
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
    } cases[] = {
        {"HTTP/1.1 206 P\r\nContent-Range: bytes 100-199/1000\r\nETag: \"v1\"\r\n\r\n", true},
        {"HTTP/1.1 206 P\r\nContent-Range: bytes 100-199/1000\r\nContent-Length: 100\r\n"
         "ETag: \"v1\"\r\n\r\n",
         true},
        {"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\nETag: \"v1\"\r\n\r\n", false},
        {"HTTP/1.1 206 P\r\nContent-Range: bytes 99-199/1000\r\nETag: \"v1\"\r\n\r\n", false},
        {"HTTP/1.1 206 P\r\nContent-Range: bytes 100-200/1000\r\nETag: \"v1\"\r\n\r\n", false},
        {"HTTP/1.1 206 P\r\nContent-Range: bytes 100-199/1001\r\nETag: \"v1\"\r\n\r\n", false},
        {"HTTP/1.1 206 P\r\nContent-Range: bytes 100-199/1000\r\nContent-Length: 99\r\n"
         "ETag: \"v1\"\r\n\r\n",
         false},
        {"HTTP/1.1 206 P\r\nContent-Range: bytes 100-199/1000\r\nETag: \"v2\"\r\n\r\n", false},
        {"HTTP/1.1 206 P\r\nContent-Range: bytes 100-199/1000\r\nETag: W/\"v1\"\r\n\r\n", false},
        {"HTTP/1.1 206 P\r\nContent-Range: bytes 100-199/1000\r\n\r\n", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.head);
        EXPECT_EQ(ExactSegmentAnswer(parsed(c.head), 100, 199, 1000, "\"v1\""), c.exact);
    }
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
enum class Lie { None, CutOnce, TwoHundredOnce, OtherStart, OtherTotal, OtherValidator };

RangeAnswer Answer(Lie lie, const RangeRequest &r, std::atomic<int> &told) {
    RangeAnswer answer;
    answer.bytes = TruthfulAnswer(body, r, etag);
    if (!r.ranged || r.first == 0 || lie == Lie::None)
        return answer;
    switch (lie) {
    case Lie::None:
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
    case Lie::OtherStart: {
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
        {"every range answered from a byte early", Lie::OtherStart, false},
        {"every range answered with another total", Lie::OtherTotal, false},
        {"every range answered for another validator", Lie::OtherValidator, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir folder;
        folder.write("file.bin", "older body");
        folder.write("file.MD5", "older sidecar");
        std::atomic<int> told{0};
        const Outcome outcome =
            Fetch(folder, [&](const RangeRequest &r) { return Answer(c.lie, r, told); });
        ASSERT_FALSE(outcome.requests.empty());
        // The first asks for the whole file as a range; each further one for its own range of it
        // with the validator the first answer showed.
        EXPECT_TRUE(outcome.requests[0].ranged && outcome.requests[0].open &&
                    outcome.requests[0].first == 0 && outcome.requests[0].ifRange.empty());
        EXPECT_GE(FurtherRequests(outcome), 3u);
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
            EXPECT_NE(outcome.log.find("A segment's answer is not the range asked for"),
                      std::string::npos)
                << outcome.log;
            EXPECT_EQ(ReadFile(folder.path() / "file.bin"), "older body");
            EXPECT_EQ(ReadFile(folder.path() / "file.MD5"), "older sidecar");
        }
        if (c.lie == Lie::CutOnce) {
            // The range that broke is asked for again from its first byte not received.
            bool askedFromTheBreak = false;
            for (size_t i = 1; i < outcome.requests.size(); ++i)
                for (size_t j = 1; j < i; ++j)
                    askedFromTheBreak = askedFromTheBreak ||
                                        (outcome.requests[i].last == outcome.requests[j].last &&
                                         outcome.requests[i].first > outcome.requests[j].first);
            EXPECT_TRUE(askedFromTheBreak);
        }
    }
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
        // Each further range arrives in part, then the server goes silent.
        RangeAnswer answer;
        answer.bytes = TruthfulAnswer(body, r, etag);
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

TEST(SegmentsTest, WithResumeAFailureKeepsTheStartUpToTheFirstGap) {
    TempDir folder;
    folder.write("file.bin", "older body");
    auto fetch = [&](Lie lie) {
        std::atomic<int> told{0};
        RangeServer server(serverAddress,
                           [&](const RangeRequest &r) { return Answer(lie, r, told); });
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
    const auto failed = fetch(Lie::OtherStart);
    EXPECT_EQ(failed.first, 0);
    std::string partial;
    for (const auto &entry : fs::directory_iterator(folder.path()))
        if (entry.path().extension() == ".PRT")
            partial = ReadFile(entry.path());
    // The first range came whole over the first connection; nothing after its end is kept.
    EXPECT_GE(partial.size(), body.size() / 4);
    EXPECT_LT(partial.size(), body.size());
    EXPECT_TRUE(partial == body.substr(0, partial.size()));
    EXPECT_EQ(ReadFile(folder.path() / "file.bin"), "older body");

    const auto continued = fetch(Lie::None);
    EXPECT_EQ(continued.first, 1);
    ASSERT_EQ(continued.second.size(), 1u);
    EXPECT_TRUE(continued.second[0].ranged && continued.second[0].open);
    EXPECT_EQ(continued.second[0].first, partial.size());
    EXPECT_EQ(continued.second[0].ifRange, etag);
    EXPECT_TRUE(ReadFile(folder.path() / "file.bin") == body);
    EXPECT_EQ(ReadFile(folder.path() / "file.MD5"), test::SignatureOf(body) + "\t*file.bin");
}

} // namespace
} // namespace korval
