// A build whose folder disappears half-way, and many builds and verifications in one process:
// nothing crashes, nothing is left open, no manifest comes back from the dead.
#include "manifest/manifest.h"
#include "manifest_fixture.h"

#include "support/handles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

namespace korval {
namespace {

namespace fs = std::filesystem;

fs::path vanishing;
int signedSoFar = 0;

void KORVAL_CALL RemoveTheFolderAfterTheFirstFile(int32_t code, int32_t, int32_t, const char *) {
    if (code == ProgressSignatureComputed && ++signedSoFar == 1) {
        std::error_code ignored;
        fs::remove_all(vanishing, ignored);
    }
}

TEST(ManifestFaultTest, FolderThatDisappearsDuringABuild) {
    test::TempDir top;
    vanishing = top.path() / "tree";
    fs::create_directories(vanishing / "docs");
    for (const char *name : {"a.txt", "b.txt", "c.txt"})
        top.write(std::string("tree/") + name, name);
    top.write("tree/docs/d.txt", "d");
    top.write("tree/MANIFEST.TXT", "[PRODUCT]\r\nFolders=docs\r\n");
    signedSoFar = 0;
    RegisterShowProgress(RemoveTheFolderAfterTheFirstFile);
    const std::string folder =
        vanishing.string() + static_cast<char>(fs::path::preferred_separator);
    const int32_t result = ManifestTools(::ManifestBuild, folder.c_str(), nullptr);
    RegisterShowProgress(nullptr);
    if (fs::exists(vanishing / "a.txt") || fs::exists(vanishing / "b.txt"))
        GTEST_SKIP() << "this platform keeps a folder that is being listed";
    // The files listed before the folder went still count, as entries whose writes were lost do.
    EXPECT_GE(result, 2);
    EXPECT_LE(result, 5);
    char failures[FailureListSize] = "untouched";
    EXPECT_EQ(ManifestTools(::ManifestVerify, folder.c_str(), failures), 0);
    if (fs::exists(vanishing / "MANIFEST.TXT")) {
        // Where a folder being listed cannot go, the manifest stays with it; what it records
        // names the files that are gone, and fails.
        EXPECT_NE(std::string(failures).find("a.txt,"), std::string::npos) << failures;
    } else {
        EXPECT_STREQ(failures, "untouched");
    }
}

size_t threadsDuringTheCall = 0;

void KORVAL_CALL CountThreads(int32_t code, int32_t, int32_t, const char *) {
    if (code == ProgressSignatureComputed)
        threadsDuringTheCall = std::max(threadsDuringTheCall, test::RunningThreads());
}

// With many workers: each call starts its own and joins them all before it returns.
TEST(ManifestFaultTest, HundredBuildsAndVerificationsLeaveNothingOpen) {
    ASSERT_EQ(SetSigningThreads(8), 1);
    test::TempDir dir;
    fs::create_directory(dir.path() / "docs");
    dir.write("a.txt", "alpha");
    dir.write("docs/b.txt", "beta");
    dir.write("MANIFEST.TXT", "[PRODUCT]\r\nFolders=docs,missing\r\nExclude=b.txt\r\n");
    const std::string folder = dir.withSeparator();
    char failures[FailureListSize];
    ASSERT_EQ(ManifestTools(::ManifestBuild, folder.c_str(), nullptr), 2);
    const size_t before = test::OpenHandles();
    const size_t threadsBefore = test::RunningThreads();
    threadsDuringTheCall = 0;
    RegisterShowProgress(CountThreads);
    for (int i = 0; i < 100; ++i) {
        ASSERT_EQ(ManifestTools(::ManifestBuild, folder.c_str(), nullptr), 2);
        // FILES holds a.txt; every build adds one more excluded b.txt, all of which still match.
        ASSERT_EQ(ManifestTools(::ManifestVerify, folder.c_str(), failures), 1 + (i + 2));
        ASSERT_EQ(ManifestTools(::ManifestVerifyFiles, folder.c_str(), failures), 0);
        ASSERT_STREQ(failures, "");
    }
    RegisterShowProgress(nullptr);
    EXPECT_EQ(test::OpenHandles(), before);
    EXPECT_EQ(test::RunningThreads(), threadsBefore);
    EXPECT_GT(threadsDuringTheCall, threadsBefore) << "the calls ran workers of their own";
    EXPECT_EQ(SetSigningThreads(0), 1);
    for (const auto &entry : fs::directory_iterator(dir.path())) {
        const std::string name = entry.path().filename().string();
        EXPECT_TRUE(name == "a.txt" || name == "docs" || name == "MANIFEST.TXT") << name;
    }
}

// A manifest that another program holds open, so that it cannot be replaced: the build signs and
// counts as ever, the manifest stays as it was, and the file its new contents went to is gone.
TEST(ManifestFaultTest, AManifestHeldOpenStaysWhole) {
    if (!test::onWindows)
        GTEST_SKIP() << "Linux enforces no share modes: a file held open is replaced all the same";
    test::ManifestFolder folder;
    folder.write("a.txt", "alpha");
    folder.write("b.txt", "beta");
    folder.manifest("", "", "NextFile=1\r\n");
    const fs::path manifest = folder.path() / "MANIFEST.TXT";
    const std::string before = test::ReadFile(manifest);
    // Open for reading, shared for reading and writing but not for deleting, as an editor may.
    const platform::FileHandle held = platform::OpenFile(
        manifest.string().c_str(), platform::FileReadAccess,
        platform::FileShareRead | platform::FileShareWrite, platform::FileOpenExisting, nullptr);
    ASSERT_NE(held, platform::InvalidFile);
    EXPECT_EQ(folder.build(), 3);
    EXPECT_EQ(test::ReadFile(manifest), before);
    EXPECT_FALSE(fs::exists(folder.path() / "MANIFEST.TMP"));
    platform::CloseFile(held);

    // Let go, it takes the build.
    EXPECT_EQ(folder.build(), 3);
    std::string failures;
    EXPECT_EQ(folder.verify(&failures), 2);
    EXPECT_FALSE(fs::exists(folder.path() / "MANIFEST.TMP"));
}

} // namespace
} // namespace korval
