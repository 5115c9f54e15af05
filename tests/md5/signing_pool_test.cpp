// The signing pool on its own: files handed over in order come back in that order, each with its
// own signature and the caller's values, on the caller's thread, never more than a window ahead.
#include "md5/signing_pool.h"

#include "frame/text.h"

#include "support/signature.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace korval {
namespace {

struct Batch {
    std::vector<std::string> paths; // "" for an item passed through unsigned
    size_t handed = 0, taken = 0, mostInFlight = 0;
    std::vector<std::string> problems;
    std::thread::id caller = std::this_thread::get_id();
    std::vector<std::string> contents; // of each file, "" when it does not exist
};

bool Next(void *context, SigningItem *item) {
    Batch &run = *static_cast<Batch *>(context);
    if (run.handed == run.paths.size())
        return false;
    const std::string &path = run.paths[run.handed];
    EXPECT_TRUE(CopyText(item->path, path.c_str()));
    item->sign = !path.empty();
    EXPECT_TRUE(CopyText(item->note, ("note " + std::to_string(run.handed)).c_str()));
    item->number = static_cast<int32_t>(run.handed) * 7;
    ++run.handed;
    run.mostInFlight = std::max(run.mostInFlight, run.handed - run.taken);
    return true;
}

void Take(void *context, const SigningItem &item) {
    Batch &run = *static_cast<Batch *>(context);
    const size_t at = run.taken++;
    auto problem = [&](const std::string &what) {
        run.problems.push_back("item " + std::to_string(at) + ": " + what);
    };
    if (std::this_thread::get_id() != run.caller)
        problem("taken on another thread");
    if (std::string(item.note) != "note " + std::to_string(at) ||
        item.number != static_cast<int32_t>(at) * 7)
        problem("came back out of order or with other values: " + std::string(item.note));
    const std::string &path = run.paths[at];
    const bool exists = !path.empty() && !run.contents[at].empty();
    if (item.signedFile != exists)
        problem(exists ? "not signed" : "signed without a file");
    else if (exists && std::string(item.signature) != test::SignatureOf(run.contents[at]))
        problem("another file's signature");
    if (exists && (!item.haveAttributes || item.attributes.sizeLow != run.contents[at].size()))
        problem("without its own attributes");
}

TEST(SigningPoolTest, FilesComeBackInOrderWithTheirOwnSignatures) {
    test::TempDir dir;
    Batch files;
    for (int i = 0; i < 400; ++i) {
        std::string content;
        if (i % 50 == 7)
            content = std::string(2 << 20, static_cast<char>(i)); // still signing as others end
        else if (i % 13 != 5)
            content = std::string(static_cast<size_t>(i * 37 % 5000 + 1), static_cast<char>(i));
        const std::string name = "f" + std::to_string(i);
        if (i % 31 == 3) {
            files.paths.push_back(""); // passed through
        } else if (content.empty()) {
            files.paths.push_back(dir.withSeparator() + name + ".missing");
        } else {
            files.paths.push_back(dir.write(name, content));
        }
        files.contents.push_back(content);
    }
    for (int32_t threads : {1, 2, 3, 16, 64}) {
        SCOPED_TRACE("threads " + std::to_string(threads));
        ASSERT_EQ(SetSigningThreads(threads), 1);
        Batch run = files;
        SigningPool pool;
        StartSigning(&pool, DefaultSession());
        // The missing files are shown as MD5SigFromFile shows them (on Linux: standard error).
        testing::internal::CaptureStderr();
        SignInOrder(&pool, Next, Take, &run);
        // A second run on the same workers, as the next folder of a build.
        run.handed = run.taken = 0;
        SignInOrder(&pool, Next, Take, &run);
        (void)testing::internal::GetCapturedStderr();
        EndSigning(&pool);
        EXPECT_EQ(run.taken, files.paths.size());
        EXPECT_EQ(run.problems, std::vector<std::string>());
        EXPECT_LE(run.mostInFlight, static_cast<size_t>(SigningWindowSize));
        if (threads == 1) {
            EXPECT_EQ(run.mostInFlight, 1u) << "the caller alone signs each file as it comes";
        } else {
            EXPECT_GT(run.mostInFlight, 1u);
        }
    }
    EXPECT_EQ(SetSigningThreads(0), 1);
}

TEST(SigningPoolTest, NoFileNoWorker) {
    ASSERT_EQ(SetSigningThreads(8), 1);
    Batch run;
    SigningPool pool;
    StartSigning(&pool, DefaultSession());
    SignInOrder(&pool, Next, Take, &run);
    EXPECT_EQ(pool.started, 0);
    EndSigning(&pool);
    EXPECT_EQ(run.taken, 0u);
    EXPECT_EQ(SetSigningThreads(0), 1);
}

TEST(CountedSemaphoreTest, TakesOnlyCountsThatArePosted) {
    CountedSemaphore semaphore;
    ASSERT_TRUE(InitCounted(&semaphore));
    EXPECT_FALSE(TryWaitCounted(&semaphore));
    for (int i = 0; i < 3; ++i)
        PostCounted(&semaphore);
    WaitCounted(&semaphore);
    EXPECT_TRUE(TryWaitCounted(&semaphore));
    EXPECT_TRUE(TryWaitCounted(&semaphore));
    EXPECT_FALSE(TryWaitCounted(&semaphore));
    // A taker with no count to take sleeps until one is posted.
    int woke = 0;
    std::thread taker([&semaphore, &woke] {
        WaitCounted(&semaphore);
        __atomic_store_n(&woke, 1, __ATOMIC_SEQ_CST);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(__atomic_load_n(&woke, __ATOMIC_SEQ_CST), 0) << "took a count nobody posted";
    PostCounted(&semaphore);
    taker.join();
    EXPECT_EQ(woke, 1);
    EXPECT_FALSE(TryWaitCounted(&semaphore));
    EndCounted(&semaphore);
}

// Posters that pause now and then, so that takers go to sleep and must be woken: every count is
// taken exactly once (a lost wake-up hangs the test), and none is left over or taken twice.
TEST(CountedSemaphoreTest, EveryPostWakesOrFeedsOneTaker) {
    CountedSemaphore semaphore;
    ASSERT_TRUE(InitCounted(&semaphore));
    constexpr int takers = 4, posters = 2, perTaker = 5000;
    std::vector<std::thread> threads;
    for (int t = 0; t < takers; ++t) {
        threads.emplace_back([&semaphore, t] {
            for (int i = 0; i < perTaker;) {
                // Some takers also take without waiting, as the caller's thread of a pool does.
                if (t % 2 == 1 && TryWaitCounted(&semaphore)) {
                    ++i;
                    continue;
                }
                WaitCounted(&semaphore);
                ++i;
            }
        });
    }
    for (int p = 0; p < posters; ++p) {
        threads.emplace_back([&semaphore] {
            for (int i = 0; i < takers * perTaker / posters; ++i) {
                PostCounted(&semaphore);
                if (i % 97 == 0)
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    EXPECT_EQ(__atomic_load_n(&semaphore.count, __ATOMIC_SEQ_CST), 0);
    EXPECT_FALSE(TryWaitCounted(&semaphore));
    EndCounted(&semaphore);
}

} // namespace
} // namespace korval
