// Sessions: each owns its settings and results, many run at once on threads of their own into one
// folder, each giving what the same download gives alone, and the exports refuse what the thread
// rules do not allow.
#include "support/file_server.h"
#include "support/handles.h"
#include "support/notice_recorder.h"
#include "support/private_host.h"
#include "support/signature.h"
#include "support/temp_dir.h"

#include "korval.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace korval {
namespace {

namespace fs = std::filesystem;
using test::FileServer;
using test::Notice;
using test::ReadFile;
using test::TempDir;

const char serverAddress[] = "127.0.24.2";

std::string Request(const std::string &path) {
    return "GET " + path + " HTTP/1.0\r\nHost: example";
}

// What one session's callback saw: every notification, and how many came on a thread other than
// the one that called the operation (a pointer handed to the wrong session's callback shows here
// too, since every session runs on a thread of its own).
struct Recorder {
    std::thread::id caller;
    std::vector<Notice> notices;
    int elsewhere = 0;
};

void KORVAL_CALL Record(void *pointer, int32_t code, int32_t position, int32_t range,
                        const char *text) {
    Recorder *recorder = static_cast<Recorder *>(pointer);
    if (std::this_thread::get_id() != recorder->caller)
        ++recorder->elsewhere;
    recorder->notices.push_back(
        {code, position, range, text != nullptr, text != nullptr ? text : ""});
}

std::string LogOf(KorvalSession *session) {
    char log[4000];
    EXPECT_EQ(SessionRetrieveErrorText(session, log, sizeof log), 1);
    return log;
}

std::string LegacyLog() {
    char log[4000];
    RetrieveErrorText(log, sizeof log);
    return log;
}

// The notices of a download, with the receive steps folded into one: how many bytes the steps
// come to depends on how the answer arrives, the rest must be the same notice for notice.
struct Outline {
    std::vector<Notice> fixed;
    int32_t lastPosition = -1;
    int32_t range = -1;
    bool monotonic = true;
    bool operator==(const Outline &) const = default;
};

Outline OutlineOf(const std::vector<Notice> &notices) {
    Outline outline;
    for (const Notice &notice : notices) {
        if (notice.code != ProgressReceived) {
            outline.fixed.push_back(notice);
            continue;
        }
        if (notice.position < outline.lastPosition)
            outline.monotonic = false;
        outline.lastPosition = notice.position;
        outline.range = notice.range;
    }
    return outline;
}

std::ostream &operator<<(std::ostream &out, const Outline &outline) {
    out << outline.fixed.size() << " notices, received up to " << outline.lastPosition << " of "
        << outline.range << (outline.monotonic ? "" : ", not monotonic");
    return out;
}

// One download's outcome, as a host sees it.
struct Outcome {
    int32_t result = -1;
    std::string log, body, sidecar, sha256Sidecar;
    Outline outline;
};

// One download of the mix, and what the host sets for it first.
struct Job {
    std::string path, name;
    int32_t sidecar = 0;
    int32_t kinds = SidecarMD5; // the sidecar files the flag asks for
    std::string digest;         // the digest the body must have; "" none
    int32_t receiveLimit = 0;   // ms; 0 as long as the system waits
    bool cancelled = false;     // cancelled from another thread once bytes have come
};

std::string SidecarName(const std::string &name) {
    return name.substr(0, name.rfind('.')) + ".MD5";
}

Outcome Collect(const fs::path &folder, const Job &job, int32_t result, std::string log,
                const std::vector<Notice> &notices) {
    Outcome outcome;
    outcome.result = result;
    outcome.log = std::move(log);
    outcome.body = ReadFile(folder / job.name);
    outcome.sidecar = ReadFile(folder / SidecarName(job.name));
    outcome.sha256Sidecar = ReadFile(folder / (job.name + ".sha256"));
    outcome.outline = OutlineOf(notices);
    return outcome;
}

void Remove(const fs::path &folder, const Job &job) {
    fs::remove(folder / job.name);
    fs::remove(folder / SidecarName(job.name));
    fs::remove(folder / (job.name + ".sha256"));
}

// Every name in the folder.
std::set<std::string> Listing(const fs::path &folder) {
    std::set<std::string> names;
    for (const auto &entry : fs::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

// Cancels a download from another thread once its first body bytes have come: progress gives
// the figures of the download to be cancelled, cancel stops it.
template <typename Progress, typename Cancel>
std::thread CancelOnceRunning(Progress progress, Cancel cancel) {
    return std::thread([progress, cancel] {
        int64_t received = 0, expected = 0;
        for (int i = 0; i < 1000; ++i) {
            if (progress(&received, &expected) == 1 && received > 0)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        cancel();
    });
}

// The mix: each session's rounds are bodies of 0 B to 256 KiB (and some of 8 MiB) with and
// without MD5 and SHA-256 sidecars, a 404, a cut answer, a time-out, a body checked against its
// published digest (right or wrong), and a cancel from another thread.
std::vector<std::vector<Job>> MixOfJobs(int sessions, int rounds) {
    std::vector<std::vector<Job>> jobs(static_cast<size_t>(sessions));
    for (int s = 0; s < sessions; ++s) {
        for (int r = 0; r < rounds; ++r) {
            const uint32_t seed = static_cast<uint32_t>(100 * s + r);
            const std::string name = "s" + std::to_string(s) + "r" + std::to_string(r) + ".bin";
            const size_t size = (seed * 7919u) % (1u << 18) * (r == 1 ? 0 : 1);
            const std::string body = "/" + std::to_string(seed) + "/" + std::to_string(size) + "/";
            Job job;
            job.name = name;
            job.sidecar = 1;
            switch ((s + r) % 8) {
            case 0:
                job.path = "/b" + body + name;
                job.sidecar = 0;
                break;
            case 1:
                job.path = "/b" + body + name;
                break;
            case 2:
                job.path = "/404/" + name;
                break;
            case 3:
                job.path =
                    "/cut/" + std::to_string(seed) + "/" + std::to_string(size + 100) + "/" + name;
                break;
            case 4: // both sidecars; in the first round, of 8 MiB
                job.path = r == 0 ? "/b/" + std::to_string(seed) + "/" + std::to_string(8u << 20) +
                                        "/" + name
                                  : "/b" + body + name;
                job.kinds = SidecarMD5 | SidecarSHA256;
                break;
            case 5: // a time-out, or a body with its SHA-256 sidecar alone
                if (s % 2 == 0) {
                    job.path = "/stall/" + name;
                    job.receiveLimit = 150;
                } else {
                    job.path = "/b" + body + name;
                    job.kinds = SidecarSHA256;
                }
                break;
            case 6: {
                job.path = "/b" + body + name;
                job.sidecar = 0;
                const std::string digest = test::Sha256Of(FileServer::Body(seed, size));
                // Every other one is published wrong: that body is never put in place.
                job.digest = "sha256:" + (s % 2 == 0 ? digest : std::string(64, 'a'));
                break;
            }
            default:
                job.path = "/slow/" + std::to_string(seed) + "/409600/" + name;
                job.cancelled = true;
                break;
            }
            jobs[static_cast<size_t>(s)].push_back(job);
        }
    }
    return jobs;
}

TEST(SessionTest, ManySessionsInOneFolderGiveWhatEachDownloadGivesAlone) {
    FileServer server(serverAddress);
    ASSERT_TRUE(server.listening()) << server.error();
    TempDir dir;
    constexpr int Sessions = 64;
    constexpr int Threads = 16; // each thread takes four sessions in turn
    constexpr int Rounds = 4;
    const std::vector<std::vector<Job>> jobs = MixOfJobs(Sessions, Rounds);

    // Alone, through the legacy exports, one after another.
    ASSERT_EQ(SetHostDirectory(dir.withSeparator().c_str()), 1);
    std::vector<std::vector<Outcome>> alone(Sessions);
    for (int s = 0; s < Sessions; ++s) {
        for (const Job &job : jobs[s]) {
            test::notices.clear();
            ASSERT_EQ(SetSidecarKinds(job.kinds), 1);
            ASSERT_EQ(SetExpectedDigest(job.digest.c_str()), 1);
            ASSERT_EQ(SetNetworkTimeouts(0, job.receiveLimit), 1);
            RegisterShowProgress(test::RecordNotice);
            std::thread canceller;
            if (job.cancelled)
                canceller = CancelOnceRunning(
                    [](int64_t *received, int64_t *expected) {
                        return GetTransferProgress(received, expected);
                    },
                    [] { CancelTransfer(); });
            const int32_t result = DownloadDataHTTPGetIP(ReportToErrorLog, serverAddress,
                                                         Request(job.path).c_str(), job.sidecar);
            if (canceller.joinable())
                canceller.join();
            RegisterShowProgress(nullptr);
            alone[s].push_back(Collect(dir.path(), job, result, LegacyLog(), test::notices));
            Remove(dir.path(), job);
        }
    }
    SetHostDirectory(nullptr);
    SetSidecarKinds(SidecarMD5);
    SetNetworkTimeouts(0, 0);
    ASSERT_TRUE(Listing(dir.path()).empty());

    // All at once: 64 sessions on 16 threads, all in the one folder, each thread taking its four
    // sessions' rounds in turn.
    std::vector<std::vector<Outcome>> together(Sessions);
    std::vector<int> elsewhere(Sessions, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t) {
        threads.emplace_back([&, t] {
            std::vector<int> mine;
            for (int s = t; s < Sessions; s += Threads)
                mine.push_back(s);
            std::vector<KorvalSession *> sessions;
            std::vector<Recorder> recorders(mine.size());
            for (size_t k = 0; k < mine.size(); ++k) {
                KorvalSession *session = SessionCreate();
                if (session == nullptr)
                    break;
                sessions.push_back(session);
                recorders[k].caller = std::this_thread::get_id();
                SessionSetHostDirectory(session, dir.withSeparator().c_str());
                SessionSetProgressCallback(session, Record, &recorders[k]);
            }
            if (sessions.size() != mine.size())
                return;
            for (int r = 0; r < Rounds; ++r) {
                for (size_t k = 0; k < mine.size(); ++k) {
                    const int s = mine[k];
                    const Job &job = jobs[s][static_cast<size_t>(r)];
                    KorvalSession *session = sessions[k];
                    recorders[k].notices.clear();
                    SessionSetSidecarKinds(session, job.kinds);
                    SessionSetExpectedDigest(session, job.digest.c_str());
                    SessionSetNetworkTimeouts(session, 0, job.receiveLimit);
                    std::thread canceller;
                    if (job.cancelled)
                        canceller = CancelOnceRunning(
                            [session](int64_t *received, int64_t *expected) {
                                return SessionGetTransferProgress(session, received, expected);
                            },
                            [session] { SessionCancelTransfer(session); });
                    const int32_t result =
                        SessionDownloadDataHTTPGetIP(session, ReportToErrorLog, serverAddress,
                                                     Request(job.path).c_str(), job.sidecar);
                    if (canceller.joinable())
                        canceller.join();
                    together[s].push_back(
                        Collect(dir.path(), job, result, LogOf(session), recorders[k].notices));
                }
            }
            for (size_t k = 0; k < mine.size(); ++k) {
                elsewhere[mine[k]] = recorders[k].elsewhere;
                SessionDestroy(sessions[k]);
            }
        });
    }
    for (std::thread &thread : threads)
        thread.join();

    int successes = 0, cancels = 0, timeOuts = 0, refusedDigests = 0;
    for (int s = 0; s < Sessions; ++s) {
        ASSERT_EQ(together[s].size(), jobs[s].size()) << "session " << s << " was not made";
        EXPECT_EQ(elsewhere[s], 0) << "session " << s;
        for (size_t r = 0; r < jobs[s].size(); ++r) {
            const Job &job = jobs[s][r];
            SCOPED_TRACE(job.path);
            const Outcome &a = alone[s][r];
            const Outcome &t = together[s][r];
            EXPECT_EQ(t.result, a.result);
            EXPECT_EQ(t.log, a.log);
            EXPECT_TRUE(t.body == a.body) << t.body.size() << " bytes, alone " << a.body.size();
            EXPECT_EQ(t.sidecar, a.sidecar);
            EXPECT_EQ(t.sha256Sidecar, a.sha256Sidecar);
            // How far a cancelled download got depends on when the cancel landed, and whether a
            // stalled answer's head came before the time-out on how busy the machine is.
            if (job.cancelled || job.receiveLimit != 0) {
                EXPECT_EQ(t.outline.fixed, a.outline.fixed);
                EXPECT_EQ(t.outline.range, a.outline.range);
            } else {
                EXPECT_EQ(t.outline, a.outline);
            }
            EXPECT_TRUE(t.outline.monotonic);
            if (t.result == 1) {
                ++successes;
                if (job.sidecar != 0 && (job.kinds & SidecarMD5) != 0) {
                    EXPECT_EQ(t.sidecar, test::SignatureOf(t.body) + "\t*" + job.name);
                }
                if (job.sidecar != 0 && (job.kinds & SidecarSHA256) != 0) {
                    EXPECT_EQ(t.sha256Sidecar, test::Sha256Of(t.body) + "  " + job.name + "\n");
                }
            }
            cancels += job.cancelled && t.log.rfind("Download cancelled", 0) == 0;
            timeOuts += job.receiveLimit != 0 && t.result == 0 && !t.log.empty();
            refusedDigests +=
                t.log.find("does not match its expected signature") != std::string::npos;
        }
    }
    // The mix ran as meant: every kind of row came out as its kind does.
    EXPECT_GE(successes, Sessions * Rounds / 3);
    EXPECT_EQ(cancels, Sessions * Rounds / 8);
    EXPECT_EQ(timeOuts, Sessions * Rounds / 16);
    EXPECT_EQ(refusedDigests, Sessions * Rounds / 16);
    // Every working file is gone: what is left are the bodies and sidecars.
    for (const std::string &name : Listing(dir.path()))
        EXPECT_TRUE(name.size() > 4 && (name.substr(name.size() - 4) == ".bin" ||
                                        name.substr(name.size() - 4) == ".MD5" ||
                                        name.substr(name.size() - 7) == ".sha256"))
            << name;
}

// Sessions that download one body name into one folder at once, over and over, with and without
// sidecars: every call saves, the body in place is one whose call said saved, whole, and the
// sidecar beside it vouches for that body.
TEST(SessionTest, DownloadsOfOneNameAtOnceAllSaveAndKeepBodyAndSidecarTogether) {
    FileServer server(serverAddress);
    ASSERT_TRUE(server.listening()) << server.error();
    struct Case {
        int sessions, rounds;
        int32_t sidecar;
    };
    for (const Case c : {Case{2, 15, 1}, Case{8, 8, 0}, Case{8, 8, 1}}) {
        SCOPED_TRACE(std::to_string(c.sessions) + " sessions, sidecar " +
                     std::to_string(c.sidecar));
        TempDir dir;
        const std::string name = "same.bin";
        std::atomic<int> failures{0};
        for (int round = 0; round < c.rounds; ++round) {
            std::vector<std::thread> threads;
            std::vector<int32_t> results(static_cast<size_t>(c.sessions), -1);
            auto seedOf = [&](int t) { return static_cast<uint32_t>(100 * round + t); };
            auto sizeOf = [](int t) { return static_cast<size_t>(50000 + 20000 * t); };
            for (int t = 0; t < c.sessions; ++t) {
                threads.emplace_back([&, t] {
                    KorvalSession *session = SessionCreate();
                    SessionSetHostDirectory(session, dir.withSeparator().c_str());
                    const std::string path = "/b/" + std::to_string(seedOf(t)) + "/" +
                                             std::to_string(sizeOf(t)) + "/" + name;
                    results[static_cast<size_t>(t)] = SessionDownloadDataHTTPGetIP(
                        session, ReportToErrorLog, serverAddress, Request(path).c_str(), c.sidecar);
                    if (results[static_cast<size_t>(t)] != 1) {
                        ADD_FAILURE() << "round " << round << ": " << LogOf(session);
                        ++failures;
                    }
                    SessionDestroy(session);
                });
            }
            for (std::thread &thread : threads)
                thread.join();
            const std::string body = ReadFile(dir.path() / name);
            bool known = false;
            for (int t = 0; t < c.sessions; ++t)
                known = known || (results[static_cast<size_t>(t)] == 1 &&
                                  body == FileServer::Body(seedOf(t), sizeOf(t)));
            EXPECT_TRUE(known) << "round " << round << ": " << body.size() << " bytes";
            if (c.sidecar != 0) {
                EXPECT_EQ(ReadFile(dir.path() / "same.MD5"), test::SignatureOf(body) + "\t*" + name)
                    << "round " << round;
            }
        }
        EXPECT_EQ(failures.load(), 0);
        const std::set<std::string> left =
            c.sidecar != 0 ? std::set<std::string>{name, "same.MD5"} : std::set<std::string>{name};
        EXPECT_EQ(Listing(dir.path()), left);
    }
}

// A cancel reaches the session it is asked of, from any thread, and no other; the transfer
// figures of a running session can be read from any thread.
TEST(SessionTest, ACancelStopsItsOwnSessionOnly) {
    FileServer server(serverAddress);
    ASSERT_TRUE(server.listening()) << server.error();
    TempDir dir;
    KorvalSession *sessions[2] = {SessionCreate(), SessionCreate()};
    for (KorvalSession *session : sessions)
        ASSERT_EQ(SessionSetHostDirectory(session, dir.withSeparator().c_str()), 1);
    // 400 KiB at 4 KiB every 20 ms: two seconds each.
    const std::string paths[2] = {"/slow/1/409600/a.bin", "/slow/2/409600/b.bin"};
    int32_t results[2] = {-1, -1};
    std::thread threads[2];
    for (int t = 0; t < 2; ++t)
        threads[t] = std::thread([&, t] {
            results[t] = SessionDownloadDataHTTPGetIP(sessions[t], ReportToErrorLog, serverAddress,
                                                      Request(paths[t]).c_str(), 0);
        });
    // Seen running from this thread, then cancelled from it.
    int64_t received = 0, expected = 0;
    for (int i = 0; i < 200 && received == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_EQ(SessionGetTransferProgress(sessions[0], &received, &expected), 1);
    }
    EXPECT_GT(received, 0);
    EXPECT_EQ(expected, 409600);
    EXPECT_EQ(SessionCancelTransfer(sessions[0]), 1);
    for (std::thread &thread : threads)
        thread.join();
    EXPECT_EQ(results[0], 0);
    EXPECT_EQ(LogOf(sessions[0]).rfind("Download cancelled", 0), 0u) << LogOf(sessions[0]);
    EXPECT_FALSE(fs::exists(dir.path() / "a.bin"));
    EXPECT_EQ(results[1], 1) << LogOf(sessions[1]);
    EXPECT_TRUE(ReadFile(dir.path() / "b.bin") == FileServer::Body(2, 409600));
    EXPECT_EQ(LogOf(sessions[1]), "");
    // The legacy cancel is the default session's: it touches neither.
    CancelTransfer();
    EXPECT_EQ(SessionDownloadDataHTTPGetIP(sessions[1], ReportToErrorLog, serverAddress,
                                           Request("/b/3/1000/c.bin").c_str(), 0),
              1);
    for (KorvalSession *session : sessions)
        EXPECT_EQ(SessionDestroy(session), 1);
}

// When a cancel lands in a download with both sidecars.
enum class Moment {
    Start,     // from the callback, at the download's start: before the connection and the head
    Running,   // from another thread, as soon as it sees the download run
    Later,     // from another thread, a few ms after the body began (or after it ended)
    InBody,    // from the callback, just after a buffer of the body was handed to the digests
    LastBlock, // from the callback, once the last block has come
    Placing,   // from the callback, at the server's close: while the files are put in place
};

struct CancelPoint {
    KorvalSession *session = nullptr;
    Moment moment = Moment::Running;
    int32_t at = 0;      // InBody: the byte the cancel comes after
    int32_t last = -1;   // the position the notice before gave
    bool closed = false; // the callback saw the server's close
};

void KORVAL_CALL CancelAtPoint(void *pointer, int32_t code, int32_t position, int32_t range,
                               const char *) {
    CancelPoint &point = *static_cast<CancelPoint *>(pointer);
    if (code == ProgressDownloadStart && point.moment == Moment::Start)
        SessionCancelTransfer(point.session);
    if (code != ProgressReceived)
        return;
    // The position counts the head's bytes too. The close is the one receive step that brings
    // nothing: the position stays where the last block took it, past the body's length.
    const bool whole = position >= range;
    const bool closing = whole && position == point.last;
    const bool lastBlock = whole && point.last < range;
    point.closed = point.closed || closing;
    point.last = position;
    if ((point.moment == Moment::InBody && position >= point.at) ||
        (point.moment == Moment::LastBlock && lastBlock) ||
        (point.moment == Moment::Placing && closing))
        SessionCancelTransfer(point.session);
}

// Downloads with both sidecars, cancelled at every moment of their run on many sessions at once:
// each ends as a cancel and leaves none of its files, or, where the cancel came after the body was
// in place, as saved with sidecars that vouch for it. The digests run on a thread of their own
// beside the receive, over buffers that must outlive them whatever the moment.
TEST(SessionTest, CancelsAtEveryMomentOfDownloadsWithSidecars) {
    FileServer server(serverAddress);
    ASSERT_TRUE(server.listening()) << server.error();
    TempDir dir;
    constexpr int Sessions = 32;
    constexpr int Rounds = 3;
    constexpr int32_t Size = 3 << 20; // many buffers' worth, so that the digests' thread runs
    const Moment moments[] = {Moment::Start,  Moment::Running,   Moment::Later,
                              Moment::InBody, Moment::LastBlock, Moment::Placing};
    // A cancel from the callback always lands; one from another thread may come after the end.
    auto fromCallback = [](Moment moment) {
        return moment != Moment::Running && moment != Moment::Later;
    };
    int alwaysCancelled = 0;
    for (int s = 0; s < Sessions; ++s)
        for (int r = 0; r < Rounds; ++r)
            alwaysCancelled += fromCallback(moments[(s + r) % 6]);
    std::atomic<int> cancels{0}, saved{0}, wrong{0};
    std::vector<std::thread> threads;
    for (int s = 0; s < Sessions; ++s) {
        threads.emplace_back([&, s] {
            KorvalSession *session = SessionCreate();
            ASSERT_NE(session, nullptr);
            SessionSetHostDirectory(session, dir.withSeparator().c_str());
            SessionSetSidecarKinds(session, SidecarMD5 | SidecarSHA256);
            CancelPoint point;
            point.session = session;
            SessionSetProgressCallback(session, CancelAtPoint, &point);
            for (int r = 0; r < Rounds; ++r) {
                const uint32_t seed = static_cast<uint32_t>(1000 + 10 * s + r);
                const std::string name = "c" + std::to_string(s) + "r" + std::to_string(r) + ".bin";
                point.moment = moments[(s + r) % 6];
                // Just past a buffer's end (of 128 KiB, or 1 MiB for the one download that holds
                // the large buffers), where the step that filled it has handed it to the digests'
                // thread: the cancel then meets that thread at work. The head is a few hundred
                // bytes of the position.
                point.at = static_cast<int32_t>((2 + seed % 21) * 131072u + 400u);
                point.last = -1;
                point.closed = false;
                std::thread canceller;
                if (point.moment == Moment::Running || point.moment == Moment::Later)
                    canceller = std::thread([session, &point, seed] {
                        int64_t received = 0, expected = 0;
                        for (int i = 0; i < 5000; ++i) {
                            if (SessionGetTransferProgress(session, &received, &expected) == 1 &&
                                (point.moment == Moment::Running || received > 0))
                                break;
                            std::this_thread::sleep_for(std::chrono::microseconds(200));
                        }
                        if (point.moment == Moment::Later)
                            std::this_thread::sleep_for(std::chrono::milliseconds(seed % 40));
                        SessionCancelTransfer(session);
                    });
                const std::string path =
                    "/b/" + std::to_string(seed) + "/" + std::to_string(Size) + "/" + name;
                const int32_t result = SessionDownloadDataHTTPGetIP(
                    session, ReportToErrorLog, serverAddress, Request(path).c_str(), 1);
                if (canceller.joinable())
                    canceller.join();
                const std::string log = LogOf(session);
                const std::string body = ReadFile(dir.path() / name);
                SCOPED_TRACE(path + ", cancelled at moment " +
                             std::to_string(static_cast<int>(point.moment)));
                if (result == 1) {
                    // Only a cancel from another thread may come too late to stop the download.
                    EXPECT_FALSE(fromCallback(point.moment)) << log;
                    EXPECT_TRUE(body == FileServer::Body(seed, Size)) << body.size() << " bytes";
                    EXPECT_EQ(ReadFile(dir.path() / SidecarName(name)),
                              test::SignatureOf(body) + "\t*" + name);
                    EXPECT_EQ(ReadFile(dir.path() / (name + ".sha256")),
                              test::Sha256Of(body) + "  " + name + "\n");
                    ++saved;
                } else {
                    wrong += log.rfind("Download cancelled", 0) != 0;
                    EXPECT_EQ(log.rfind("Download cancelled", 0), 0u) << log;
                    EXPECT_FALSE(fs::exists(dir.path() / name));
                    EXPECT_FALSE(fs::exists(dir.path() / SidecarName(name)));
                    EXPECT_FALSE(fs::exists(dir.path() / (name + ".sha256")));
                    if (point.moment == Moment::Placing) {
                        EXPECT_TRUE(point.closed); // the cancel came after the whole answer
                    }
                    ++cancels;
                }
            }
            SessionDestroy(session);
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(cancels.load() + saved.load(), Sessions * Rounds);
    EXPECT_GE(cancels.load(), alwaysCancelled);
    // Nothing of a cancelled download stays: what is left are saved bodies and their sidecars.
    for (const std::string &name : Listing(dir.path()))
        EXPECT_TRUE(name.size() > 4 && (name.substr(name.size() - 4) == ".bin" ||
                                        name.substr(name.size() - 4) == ".MD5" ||
                                        name.substr(name.size() - 7) == ".sha256"))
            << name;
}

// Settings and results are the session's own: another session and the legacy exports keep theirs.
TEST(SessionTest, SettingsAndResultsBelongToTheirSession) {
    FileServer server(serverAddress, 8024);
    ASSERT_TRUE(server.listening()) << server.error();
    TempDir mine, legacyFolder;
    KorvalSession *session = SessionCreate();
    KorvalSession *other = SessionCreate();
    ASSERT_NE(session, nullptr);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(SessionSetServerPort(session, 8024), 1);
    EXPECT_EQ(SessionSetHostDirectory(session, mine.withSeparator().c_str()), 1);
    EXPECT_EQ(SessionSetNetworkTimeouts(session, 2000, 2000), 1);
    ASSERT_EQ(SetHostDirectory(legacyFolder.withSeparator().c_str()), 1);

    EXPECT_EQ(SessionDownloadDataHTTPGetIP(session, ReportToErrorLog, serverAddress,
                                           Request("/b/5/3000/x.bin").c_str(), 1),
              1)
        << LogOf(session);
    EXPECT_TRUE(ReadFile(mine.path() / "x.bin") == FileServer::Body(5, 3000));
    char status[100], location[100];
    EXPECT_EQ(SessionGetLastAnswer(session, status, sizeof status, location, sizeof location), 1);
    EXPECT_STREQ(status, "HTTP/1.0 200 OK");

    // The other session and the legacy exports still use port 80, where nobody listens.
    for (int legacy = 0; legacy < 2; ++legacy) {
        SCOPED_TRACE(legacy ? "legacy" : "other session");
        const std::string request = Request("/b/5/3000/y.bin");
        const int32_t result =
            legacy ? DownloadDataHTTPGetIP(ReportToErrorLog, serverAddress, request.c_str(), 0)
                   : SessionDownloadDataHTTPGetIP(other, ReportToErrorLog, serverAddress,
                                                  request.c_str(), 0);
        EXPECT_EQ(result, 0);
        const std::string log = legacy ? LegacyLog() : LogOf(other);
        EXPECT_EQ(log.rfind("ERROR: connect unsuccessful", 0), 0u) << log;
    }
    EXPECT_EQ(LogOf(session), "") << "another's failure is not in this session's log";
    EXPECT_EQ(SessionGetLastAnswer(session, status, sizeof status, location, sizeof location), 1);
    EXPECT_STREQ(status, "HTTP/1.0 200 OK");
    EXPECT_FALSE(fs::exists(legacyFolder.path() / "x.bin"));
    SetHostDirectory(nullptr);
    EXPECT_EQ(SessionDestroy(session), 1);
    EXPECT_EQ(SessionDestroy(other), 1);
}

// A receive that fails keeps the session's spool file, under its own name in the host folder,
// where SessionGetSpoolPath points, until the session's next download or its end.
TEST(SessionTest, TheSpoolOfAFailedReceiveIsWhereTheHostIsToldItIs) {
    FileServer server(serverAddress);
    ASSERT_TRUE(server.listening()) << server.error();
    TempDir dir;
    KorvalSession *session = SessionCreate();
    ASSERT_EQ(SessionSetHostDirectory(session, dir.withSeparator().c_str()), 1);
    ASSERT_EQ(SessionSetNetworkTimeouts(session, 1000, 300), 1);
    char spool[260] = "unchanged";
    EXPECT_EQ(SessionGetSpoolPath(session, spool, sizeof spool), 1);
    EXPECT_STREQ(spool, "");

    EXPECT_EQ(SessionDownloadDataHTTPGetIP(session, ReportToErrorLog, serverAddress,
                                           Request("/stall/s.bin").c_str(), 0),
              0);
    EXPECT_EQ(SessionGetSpoolPath(session, spool, sizeof spool), 1);
    const fs::path kept = spool;
    EXPECT_EQ(kept.parent_path(), dir.path());
    const std::string name = kept.filename().string();
    EXPECT_LE(name.size(), sizeof "NETRECV.TXT" - 1) << name;
    EXPECT_NE(name, "NETRECV.TXT");
    EXPECT_EQ(ReadFile(kept).rfind("HTTP/1.0 200 OK", 0), 0u) << "the head that came";
    char small[4];
    EXPECT_EQ(SessionGetSpoolPath(session, small, sizeof small), 0);

    // The next download lets it go.
    EXPECT_EQ(SessionDownloadDataHTTPGetIP(session, ReportToErrorLog, serverAddress,
                                           Request("/b/1/10/t.bin").c_str(), 0),
              1);
    EXPECT_FALSE(fs::exists(kept));
    EXPECT_EQ(SessionGetSpoolPath(session, spool, sizeof spool), 1);
    EXPECT_STREQ(spool, "");

    // So does the session's end.
    EXPECT_EQ(SessionDownloadDataHTTPGetIP(session, ReportToErrorLog, serverAddress,
                                           Request("/stall/u.bin").c_str(), 0),
              0);
    EXPECT_EQ(SessionGetSpoolPath(session, spool, sizeof spool), 1);
    EXPECT_TRUE(fs::exists(spool));
    EXPECT_EQ(SessionDestroy(session), 1);
    EXPECT_FALSE(fs::exists(spool));
    EXPECT_EQ(Listing(dir.path()), std::set<std::string>{"t.bin"});
}

// The thread rules: a call on a session that is running a call is refused (here from its own
// callback, the one place the test can be sure the session is busy), and changes nothing; cancel
// and the figures work there; another session can be used meanwhile; a null session is refused.
struct BusyProbe {
    KorvalSession *session;
    KorvalSession *other;
    bool probed = false;
    int32_t setPort = 0, setFolder = 0, download = 0, log = 0, destroy = 0, progress = 0,
            cancel = 0, otherPort = 0;
};

void KORVAL_CALL Probe(void *pointer, int32_t code, int32_t, int32_t, const char *) {
    BusyProbe *probe = static_cast<BusyProbe *>(pointer);
    if (code != ProgressDownloadStart || probe->probed)
        return;
    probe->probed = true;
    probe->setPort = SessionSetServerPort(probe->session, 8080);
    probe->setFolder = SessionSetHostDirectory(probe->session, nullptr);
    probe->download = SessionDownloadDataHTTPGetIP(probe->session, ReportToErrorLog, serverAddress,
                                                   "GET /b/1/1/z HTTP/1.0", 0);
    char log[10];
    probe->log = SessionRetrieveErrorText(probe->session, log, sizeof log);
    probe->destroy = SessionDestroy(probe->session);
    int64_t received = 0, expected = 0;
    probe->progress = SessionGetTransferProgress(probe->session, &received, &expected);
    probe->otherPort = SessionSetServerPort(probe->other, 8080);
    probe->cancel = SessionCancelTransfer(probe->session);
}

TEST(SessionTest, ABusySessionRefusesCallsAndANullOneIsRefused) {
    FileServer server(serverAddress);
    ASSERT_TRUE(server.listening()) << server.error();
    TempDir dir;
    BusyProbe probe;
    probe.session = SessionCreate();
    probe.other = SessionCreate();
    ASSERT_EQ(SessionSetHostDirectory(probe.session, dir.withSeparator().c_str()), 1);
    ASSERT_EQ(SessionSetProgressCallback(probe.session, Probe, &probe), 1);
    EXPECT_EQ(SessionDownloadDataHTTPGetIP(probe.session, ReportToErrorLog, serverAddress,
                                           Request("/b/1/1000/busy.bin").c_str(), 0),
              0);
    ASSERT_TRUE(probe.probed);
    EXPECT_EQ(probe.setPort, SessionBusy);
    EXPECT_EQ(probe.setFolder, SessionBusy);
    EXPECT_EQ(probe.download, SessionBusy);
    EXPECT_EQ(probe.log, SessionBusy);
    EXPECT_EQ(probe.destroy, SessionBusy);
    EXPECT_EQ(probe.progress, 1);
    EXPECT_EQ(probe.otherPort, 1);
    EXPECT_EQ(probe.cancel, 1);
    EXPECT_EQ(LogOf(probe.session).rfind("Download cancelled", 0), 0u)
        << "the cancel from the callback stopped the download; " << LogOf(probe.session);
    // Nothing the refused calls asked for was done: the folder and port are as they were.
    EXPECT_EQ(SessionSetProgressCallback(probe.session, nullptr, nullptr), 1);
    EXPECT_EQ(SessionDownloadDataHTTPGetIP(probe.session, ReportToErrorLog, serverAddress,
                                           Request("/b/1/1000/busy.bin").c_str(), 0),
              1)
        << LogOf(probe.session);
    EXPECT_TRUE(ReadFile(dir.path() / "busy.bin") == FileServer::Body(1, 1000));
    EXPECT_EQ(SessionDestroy(probe.session), 1);
    EXPECT_EQ(SessionDestroy(probe.other), 1);

    char out[100];
    int64_t received = 0, expected = 0;
    EXPECT_EQ(SessionDestroy(nullptr), 0);
    EXPECT_EQ(SessionSetHostDirectory(nullptr, "x"), 0);
    EXPECT_EQ(SessionSetServerPort(nullptr, 80), 0);
    EXPECT_EQ(SessionRetrieveErrorText(nullptr, out, sizeof out), 0);
    EXPECT_EQ(SessionGetTransferProgress(nullptr, &received, &expected), 0);
    EXPECT_EQ(SessionCancelTransfer(nullptr), 0);
    EXPECT_EQ(
        SessionDownloadDataHTTPGetIP(nullptr, ReportToErrorLog, serverAddress, "GET / HTTP/1.0", 0),
        0);
    EXPECT_EQ(SessionManifestTools(nullptr, ManifestBuild, "x", nullptr), 0);
    EXPECT_EQ(SessionMD5SigFromFile(nullptr, ReportToErrorLog, out, "x"), 0);
}

// The signature exports of a session: a bare name is a file of the session's host folder, the
// notices go to the session's callback with its pointer, the log is the session's.
TEST(SessionTest, SignaturesReadTheSessionsFolderAndNotifyItsCallback) {
    TempDir mine, legacyFolder;
    mine.write("a.bin", "session body");
    mine.write("a.MD5", test::SignatureOf("session body") + "\t*a.bin");
    legacyFolder.write("a.bin", "legacy body");
    ASSERT_EQ(SetHostDirectory(legacyFolder.withSeparator().c_str()), 1);
    KorvalSession *session = SessionCreate();
    Recorder recorder;
    recorder.caller = std::this_thread::get_id();
    ASSERT_EQ(SessionSetHostDirectory(session, mine.withSeparator().c_str()), 1);
    ASSERT_EQ(SessionSetProgressCallback(session, Record, &recorder), 1);
    char signature[33] = "";
    EXPECT_EQ(SessionMD5SigFromFile(session, ReportToErrorLog, signature, "a.bin"), 1);
    EXPECT_EQ(signature, test::SignatureOf("session body"));
    char read[33] = "";
    EXPECT_EQ(SessionExtractMD5FromMD5File(session, ReportToErrorLog, read, "a.MD5"), 1);
    EXPECT_STREQ(read, signature);
    ASSERT_EQ(recorder.notices.size(), 2u);
    EXPECT_EQ(recorder.notices[0].code, ProgressSignatureComputed);
    EXPECT_EQ(recorder.notices[1].code, ProgressSignatureRead);
    EXPECT_EQ(recorder.elsewhere, 0);
    // A failure is in the session's log, not the legacy one (emptied first: a read of capacity 1
    // cuts the log to nothing).
    RetrieveErrorText(signature, 1);
    EXPECT_EQ(SessionMD5SigFromFile(session, ReportToErrorLog, signature, "missing.bin"), 0);
    EXPECT_EQ(LogOf(session).rfind("Error! Unable to open specified File for\r\nMD5 signature "
                                   "check: " +
                                       mine.withSeparator() + "missing.bin",
                                   0),
              0u)
        << LogOf(session);
    EXPECT_EQ(LegacyLog(), "");
    EXPECT_EQ(MD5SigFromFile(ReportToErrorLog, signature, "a.bin"), 1);
    EXPECT_EQ(signature, test::SignatureOf("legacy body"));
    SetHostDirectory(nullptr);
    EXPECT_EQ(SessionDestroy(session), 1);
}

// Manifests on four folders from four threads at once, each session's, give what one at a time
// gives.
TEST(SessionTest, ManifestsOnFourFoldersAtOnceGiveWhatOneAtATimeGives) {
    TempDir dirs[4];
    for (int d = 0; d < 4; ++d) {
        for (int i = 0; i < 150; ++i)
            dirs[d].write("f" + std::to_string(i) + ".txt", std::string(50 * d + i, 'a' + d));
    }
    std::string alone[4];
    for (int d = 0; d < 4; ++d) {
        ASSERT_EQ(ManifestTools(ManifestBuild, dirs[d].withSeparator().c_str(), nullptr), 151);
        alone[d] = ReadFile(dirs[d].path() / "MANIFEST.TXT");
        fs::remove(dirs[d].path() / "MANIFEST.TXT");
    }
    int32_t built[4], verified[4];
    std::string failures[4];
    std::vector<std::thread> threads;
    for (int d = 0; d < 4; ++d)
        threads.emplace_back([&, d] {
            KorvalSession *session = SessionCreate();
            SessionSetSigningThreads(session, d % 2 == 0 ? 1 : 4);
            const std::string folder = dirs[d].withSeparator();
            built[d] = SessionManifestTools(session, ManifestBuild, folder.c_str(), nullptr);
            char failed[260] = "";
            verified[d] = SessionManifestTools(session, ManifestVerify, folder.c_str(), failed);
            failures[d] = failed;
            SessionDestroy(session);
        });
    for (std::thread &thread : threads)
        thread.join();
    for (int d = 0; d < 4; ++d) {
        SCOPED_TRACE(d);
        EXPECT_EQ(built[d], 151);
        EXPECT_EQ(verified[d], 150);
        EXPECT_EQ(failures[d], "");
        EXPECT_EQ(ReadFile(dirs[d].path() / "MANIFEST.TXT"), alone[d]);
    }
}

// A thousand sessions made, used for a download and ended, four threads at a time, leave the
// process holding what it held before.
TEST(SessionTest, AThousandSessionDownloadsLeaveNothingOpen) {
    TempDir dir;
    // One round first, so that whatever the platform keeps for the process after its first use
    // of sockets and threads is counted before. Each count is taken with no server running: a
    // server's connection threads hold handles of their own (on Windows) until it ends.
    {
        FileServer server(serverAddress);
        ASSERT_TRUE(server.listening()) << server.error();
        KorvalSession *first = SessionCreate();
        SessionSetHostDirectory(first, dir.withSeparator().c_str());
        ASSERT_EQ(SessionDownloadDataHTTPGetIP(first, ReportToErrorLog, serverAddress,
                                               Request("/b/1/100/first.bin").c_str(), 1),
                  1);
        SessionDestroy(first);
    }
    const size_t before = test::OpenHandles();
    std::atomic<int> successes{0};
    {
        FileServer server(serverAddress);
        ASSERT_TRUE(server.listening()) << server.error();
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&, t] {
                for (int i = 0; i < 250; ++i) {
                    KorvalSession *session = SessionCreate();
                    SessionSetHostDirectory(session, dir.withSeparator().c_str());
                    const std::string name = "l" + std::to_string(t) + ".bin";
                    if (SessionDownloadDataHTTPGetIP(
                            session, ReportToErrorLog, serverAddress,
                            Request("/b/" + std::to_string(i) + "/2000/" + name).c_str(),
                            i % 2) == 1)
                        ++successes;
                    SessionDestroy(session);
                }
            });
        for (std::thread &thread : threads)
            thread.join();
    }
    EXPECT_EQ(successes.load(), 1000);
    EXPECT_LE(test::HandlesSettledAt(before), before + test::SystemHandleMargin);
}

// A child in a private host copy: a host that leaves the socket layer to the library (it never
// starts Winsock itself, as the test process does for its server), so that the layer's count goes
// down to nothing and up again while other threads' downloads run. THREADS threads each make
// ROUNDS sessions, download a body of their own with each and end it; then into cycles.txt in
// FOLDER: "failed N", "wrong N" (successes with another body), "before N", "after N" (handles or
// descriptors before and once settled after), and the first failures' logs.
KORVAL_CHILD(SessionCycles) {
    const fs::path folder = argv[0];
    const std::string withSeparator =
        folder.string() + static_cast<char>(fs::path::preferred_separator);
    const int threadCount = std::stoi(argv[1]);
    const int rounds = std::stoi(argv[2]);
    auto once = [&](int t, int i, std::string *log) {
        const std::string name = "c" + std::to_string(t) + ".bin";
        const uint32_t seed = static_cast<uint32_t>(1000 * t + i);
        KorvalSession *session = SessionCreate();
        SessionSetHostDirectory(session, withSeparator.c_str());
        const int32_t result = SessionDownloadDataHTTPGetIP(
            session, ReportToErrorLog, serverAddress,
            Request("/b/" + std::to_string(seed) + "/2000/" + name).c_str(), i % 2);
        if (result != 1)
            *log = LogOf(session);
        SessionDestroy(session);
        if (result != 1)
            return 1;
        return ReadFile(folder / name) == FileServer::Body(seed, 2000) ? 0 : 2;
    };
    // One round first, so that what the platform keeps after its first use of sockets and
    // threads is counted before.
    std::string firstLog;
    if (once(0, 0, &firstLog) != 0) {
        std::ofstream(folder / "cycles.txt") << "the first download failed: " << firstLog;
        return 255;
    }
    const size_t before = test::OpenHandles();
    std::atomic<int> failed{0}, wrong{0};
    std::vector<std::string> logs(static_cast<size_t>(threadCount));
    std::vector<std::thread> threads;
    for (int t = 0; t < threadCount; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < rounds; ++i) {
                std::string log;
                const int outcome = once(t, i, &log);
                failed += outcome == 1 ? 1 : 0;
                wrong += outcome == 2 ? 1 : 0;
                if (outcome == 1 && logs[static_cast<size_t>(t)].empty())
                    logs[static_cast<size_t>(t)] = log;
            }
        });
    for (std::thread &thread : threads)
        thread.join();
    const size_t after = test::HandlesSettledAt(before);
    std::ofstream out(folder / "cycles.txt");
    out << "failed " << failed << "\nwrong " << wrong << "\nbefore " << before << "\nafter "
        << after << "\n";
    for (const std::string &log : logs)
        if (!log.empty())
            out << log << "\n";
    return 0;
}

// A thousand sessions made, used and ended, on 4 and on 16 threads at once, in a host that has no
// socket layer of its own: each download gets its own body, none fails, and the host ends holding
// what it held before. A socket closed twice, or closed under its owner by another thread's end of
// the socket layer, shows as a failed close (WSAENOTSOCK), a body from another connection, handles
// left over or a crash.
TEST(SessionTest, AThousandSessionsOnManyThreadsOfAHostWithoutSocketsLeaveNothingOpen) {
    FileServer server(serverAddress);
    ASSERT_TRUE(server.listening()) << server.error();
    const struct { int threads, rounds; } cases[] = {{4, 250}, {16, 63}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.threads) + " threads");
        test::PrivateHost host;
        const int status =
            host.run("SessionCycles", {host.dir().path().string(), std::to_string(c.threads),
                                       std::to_string(c.rounds)});
        const std::string report = ReadFile(host.dir().path() / "cycles.txt");
        ASSERT_EQ(status, 0) << report;
        std::istringstream in(report);
        std::string word;
        size_t failed = 1, wrong = 1, before = 0, after = 1;
        in >> word >> failed >> word >> wrong >> word >> before >> word >> after;
        ASSERT_TRUE(in) << report;
        EXPECT_EQ(failed, 0u) << report;
        EXPECT_EQ(wrong, 0u) << report;
        EXPECT_LE(after, before + test::SystemHandleMargin) << report;
    }
}

} // namespace
} // namespace korval
