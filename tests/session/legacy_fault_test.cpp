// What several downloads or manifests at once must never give, through the legacy exports: a call
// that reports success with another download's body, two answers mixed in one file, an older file
// lost because another thread or process worked in the same folder, or a crash.
#include "support/file_server.h"
#include "support/private_host.h"
#include "support/signature.h"
#include "support/temp_dir.h"

#include "korval.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace korval {
namespace {

namespace fs = std::filesystem;
using test::FileServer;
using test::ReadFile;
using test::TempDir;

const char serverAddress[] = "127.0.24.1";

std::string Request(uint32_t seed, size_t size, const std::string &name) {
    return "GET /b/" + std::to_string(seed) + "/" + std::to_string(size) + "/" + name +
           " HTTP/1.0\r\nHost: example";
}

// One round of a worker: downloads NAME (seed, size) with a sidecar into folder, where an older
// NAME lies, and says what went wrong, or "" when the call kept its word.
std::string CheckOne(const fs::path &folder, int32_t result, uint32_t seed, size_t size,
                     const std::string &name, const std::string &log) {
    const std::string body = ReadFile(folder / name);
    if (result == 1) {
        if (body != FileServer::Body(seed, size))
            return name + ": success with a wrong body (" + std::to_string(body.size()) + " bytes)";
        const std::string stem = name.substr(0, name.rfind('.'));
        const std::string sidecar = ReadFile(folder / (stem + ".MD5"));
        if (sidecar != test::SignatureOf(body) + "\t*" + name)
            return name + ": success with a sidecar for another body: " + sidecar;
        return "";
    }
    if (body != "older " + name)
        return name + ": failed and the older file was lost: " + log;
    return "";
}

// refused, when not null, is set when the call failed because another process held the working
// files (reported as such, nothing touched): the round may then be made again.
std::string LegacyRound(const fs::path &folder, uint32_t seed, size_t size, const std::string &name,
                        bool *refused = nullptr) {
    { std::ofstream(folder / name, std::ios::binary) << "older " << name; }
    const int32_t result = DownloadDataHTTPGetIP(ReportToErrorLog, serverAddress,
                                                 Request(seed, size, name).c_str(), 1);
    char log[4000];
    RetrieveErrorText(log, sizeof log);
    if (refused != nullptr)
        *refused = result == 0 && std::string(log).find("Error! Working files in use") == 0 &&
                   std::string(log).find("Error number: 516") != std::string::npos;
    return CheckOne(folder, result, seed, size, name, log);
}

// Threads downloading different files into the one host folder at once, each round a new name
// over an older file of that name.
void LegacyThreads(int threadCount, int rounds) {
    FileServer server(serverAddress);
    ASSERT_TRUE(server.listening()) << server.error();
    TempDir dir;
    ASSERT_EQ(SetHostDirectory(dir.withSeparator().c_str()), 1);
    std::vector<std::vector<std::string>> faults(static_cast<size_t>(threadCount));
    std::atomic<int> successes{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < threadCount; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < rounds; ++round) {
                const uint32_t seed = static_cast<uint32_t>(1000 * t + round);
                const std::string name =
                    "t" + std::to_string(t) + "r" + std::to_string(round) + ".bin";
                const std::string fault = LegacyRound(dir.path(), seed, 200000 + 3 * seed, name);
                if (!fault.empty())
                    faults[static_cast<size_t>(t)].push_back(fault);
                else if (ReadFile(dir.path() / name) != "older " + name)
                    ++successes;
            }
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    SetHostDirectory(nullptr);
    for (const auto &list : faults)
        for (const std::string &fault : list)
            ADD_FAILURE() << fault;
    // Serialised among themselves, every legacy call is done whole: all of them succeed.
    EXPECT_EQ(successes.load(), threadCount * rounds);
}

TEST(LegacyFaultTest, TwoThreadsDownloadingIntoOneFolderGetTheirOwnBodies) {
    LegacyThreads(2, 20);
}

TEST(LegacyFaultTest, EightThreadsDownloadingIntoOneFolderGetTheirOwnBodies) {
    LegacyThreads(8, 6);
}

// CancelTransfer from any thread stops the legacy download that runs; a legacy call of another
// thread waits for it and then runs whole, its own cancel cleared.
TEST(LegacyFaultTest, CancelTransferStopsTheRunningLegacyDownloadOnly) {
    FileServer server(serverAddress);
    ASSERT_TRUE(server.listening()) << server.error();
    TempDir dir;
    ASSERT_EQ(SetHostDirectory(dir.withSeparator().c_str()), 1);
    int32_t first = -1, second = -1;
    std::thread slow([&] {
        first = DownloadDataHTTPGetIP(ReportToErrorLog, serverAddress,
                                      "GET /slow/1/409600/slow.bin HTTP/1.0", 0);
    });
    int64_t received = 0, expected = 0;
    for (int i = 0; i < 300 && !(GetTransferProgress(&received, &expected) == 1 && received > 0);
         ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_GT(received, 0);
    std::thread waiting([&] {
        second = DownloadDataHTTPGetIP(ReportToErrorLog, serverAddress,
                                       "GET /b/2/5000/waiting.bin HTTP/1.0", 0);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    CancelTransfer();
    slow.join();
    waiting.join();
    SetHostDirectory(nullptr);
    EXPECT_EQ(first, 0);
    EXPECT_FALSE(fs::exists(dir.path() / "slow.bin"));
    EXPECT_EQ(second, 1);
    EXPECT_TRUE(ReadFile(dir.path() / "waiting.bin") == FileServer::Body(2, 5000));
}

// A child in a private host copy: rounds of legacy downloads into the folder given, then the
// faults, one a line, into faults.txt beside the copy; the status is the count of successes. A
// round the other process's working files refused at once (checked like any failure: the older
// file kept) is made again after a pause, as a host would, so that both processes get work done.
KORVAL_CHILD(LegacyRounds) {
    const fs::path folder = argv[0];
    const uint32_t base = static_cast<uint32_t>(std::stoul(argv[1]));
    std::ofstream faults(fs::path(test::OwnExecutable()).parent_path() / "faults.txt");
    if (SetHostDirectory(folder.string().c_str()) != 1)
        return 255;
    int successes = 0;
    for (int round = 0; round < 15; ++round) {
        const uint32_t seed = base + static_cast<uint32_t>(round);
        const std::string name = "p" + std::to_string(seed) + ".bin";
        std::string fault;
        bool refused = true;
        for (int attempt = 0; attempt < 500 && fault.empty() && refused; ++attempt) {
            if (attempt > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            fault = LegacyRound(folder, seed, 300000 + seed, name, &refused);
        }
        if (!fault.empty())
            faults << fault << "\n";
        else if (ReadFile(folder / name) != "older " + name)
            ++successes;
    }
    return successes;
}

TEST(LegacyFaultTest, TwoProcessesInOneFolderNeverReportAWrongBodyOrLoseAFile) {
    FileServer server(serverAddress);
    ASSERT_TRUE(server.listening()) << server.error();
    TempDir shared;
    test::PrivateHost first, second;
    int status[2] = {-1, -1};
    std::thread a([&] { status[0] = first.run("LegacyRounds", {shared.path().string(), "100"}); });
    std::thread b([&] { status[1] = second.run("LegacyRounds", {shared.path().string(), "200"}); });
    a.join();
    b.join();
    EXPECT_EQ(ReadFile(first.dir().path() / "faults.txt"), "");
    EXPECT_EQ(ReadFile(second.dir().path() / "faults.txt"), "");
    EXPECT_GE(status[0], 1);
    EXPECT_GE(status[1], 1);
    EXPECT_LE(status[0] + status[1], 30);
}

// Two manifest builds at once, on two folders, each gives what it gives alone.
TEST(LegacyFaultTest, TwoManifestBuildsAtOnceOnTwoFolders) {
    TempDir dirs[2];
    for (TempDir &dir : dirs)
        for (int i = 0; i < 300; ++i)
            dir.write("f" + std::to_string(i) + ".txt", std::string(100 + i, 'x'));
    int32_t results[2] = {-1, -1};
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t)
        threads.emplace_back([&, t] {
            for (int round = 0; round < 3; ++round)
                results[t] = ManifestTools(ManifestBuild, dirs[t].withSeparator().c_str(), nullptr);
        });
    for (std::thread &thread : threads)
        thread.join();
    for (int t = 0; t < 2; ++t) {
        EXPECT_EQ(results[t], 301);
        char failed[260] = "";
        EXPECT_EQ(ManifestTools(ManifestVerify, dirs[t].withSeparator().c_str(), failed), 300)
            << failed;
    }
}

} // namespace
} // namespace korval
