// ManifestBuild: which files a build records, under which keys and in which order, and what a
// rebuild keeps.
#include "manifest_fixture.h"

#include "support/notice_recorder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#ifndef _WIN32
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <random>
#include <thread>

namespace korval {
namespace {

using test::ManifestFolder;
using test::onWindows;
using test::Recorded;

namespace fs = std::filesystem;

class BuildTest : public test::SigningThreadsTest {};
KORVAL_WITH_EACH_SIGNING_SETTING(BuildTest);

// The entry a file must have: its path as recorded, its signature, size and local date.
std::string EntryOf(const ManifestFolder &folder, const std::string &relative) {
    // Reads the file at the moment of the call, so the result matches the manifest only while the
    // file is as the build saw it. A 520-byte readme.txt gives
    // "readme.txt,<signature>,520,2009-7-6".
    const std::string bytes = test::ReadFile(folder.full(relative));
    return Recorded(relative) + "," + test::SignatureOf(bytes) + "," +
           std::to_string(bytes.size()) + "," + test::LocalDateOf(folder.full(relative));
}

// Takes a copy, so the caller's list keeps its order. Sorting both sides removes the scanning
// order within a folder, which the tests do not fix.
std::vector<std::string> Sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

// One folder to build and what must come of it. The result is one more than the number of files in
// all groups, or 0 without any; excluded files do not count towards it. An empty group stands for
// a scanned folder that records nothing.
struct BuildCase {
    const char *name;
    std::vector<std::string> files;
    std::string folders, exclude; // written into a manifest before the build
    bool manifestFirst;
    int32_t result;
    std::vector<std::vector<std::string>> groups; // FILES, folder by folder, in scanning order
    std::vector<std::string> excluded;            // EXCLUDEDFILES, in any order
};

TEST_P(BuildTest, RecordsTheFolderAndItsListedSubfoldersInOrder) {
    // The item alone has 254 characters, and the folder's own path comes in front of it, so the
    // full path is longer still. Only r.txt is recorded, hence the expected 2.
    const std::string longItem(254, 'x');
    // The exclusion cases show the direction of the match: the file's name is looked for inside
    // the Exclude text. With "setup.ini,user.cfg", up.ini and CFG are found in it and excluded,
    // while mysetup.ini is not a piece of it and stays. For docs/user.cfg the name without its
    // folder is what matches.
    const BuildCase cases[] = {
        {"two files beside the manifest",
         {"a.txt", "b.txt"},
         "",
         "",
         true,
         3,
         {{"a.txt", "b.txt"}},
         {}},
        {"an empty folder", {}, "", "", true, 0, {}, {}},
        {"every file excluded",
         {"user.cfg", "setup.ini"},
         "",
         "setup.ini,user.cfg",
         true,
         0,
         {},
         {"user.cfg", "setup.ini"}},
        {"listed subfolders after the folder itself, in list order, nothing unlisted",
         {"r.txt", "tools/t.txt", "docs/d.txt", "docs/e.txt", "other/o.txt", "docs/deep/x.txt"},
         "docs,tools",
         "",
         true,
         5,
         {{"r.txt"}, {"docs/d.txt", "docs/e.txt"}, {"tools/t.txt"}},
         {}},
        {"a trailing comma adds nothing",
         {"r.txt", "docs/d.txt", "tools/t.txt"},
         "docs,",
         "",
         true,
         3,
         {{"r.txt"}, {"docs/d.txt"}},
         {}},
        {"a missing listed folder adds nothing and the next is scanned",
         {"r.txt", "docs/d.txt", "tools/t.txt"},
         "missing,docs,gone,tools",
         "",
         true,
         4,
         {{"r.txt"}, {"docs/d.txt"}, {"tools/t.txt"}},
         {}},
        {"an item may hold backslashes",
         {"help/images/i.png", "help/h.txt"},
         "help\\images",
         "",
         true,
         2,
         {{}, {"help/images/i.png"}},
         {}},
        {"exclusion by any piece of the text, ignoring case",
         {"Setup.INI", "up.ini", "CFG", "mysetup.ini", "keep.txt"},
         "",
         "setup.ini,user.cfg",
         true,
         3,
         {{"mysetup.ini", "keep.txt"}},
         {"Setup.INI", "up.ini", "CFG"}},
        {"excluded files of listed folders too",
         {"docs/user.cfg", "docs/d.txt"},
         "docs",
         "user.cfg",
         true,
         2,
         {{}, {"docs/d.txt"}},
         {"docs/user.cfg"}},
        {"hidden names and manifests of subfolders",
         {".hidden", "docs/MANIFEST.TXT"},
         "docs",
         "",
         true,
         2,
         {{".hidden"}, {}},
         {}},
        {"a listed folder too long for its path adds nothing",
         {"r.txt"},
         longItem,
         "",
         true,
         2,
         {{"r.txt"}},
         {}},
        {"a folder list cut by the read loses its cut item only",
         {"r.txt", "docs/d.txt", "tools/t.txt"},
         "docs,tools," + std::string(300, 'y'),
         "",
         true,
         4,
         {{"r.txt"}, {"docs/d.txt"}, {"tools/t.txt"}},
         {}},
    };
    for (const BuildCase &c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder for each case, because a rebuild keeps old entries and one case would
        // otherwise show up in the next.
        ManifestFolder folder;
        // The content holds the file's own name, so an entry carrying another file's signature
        // does not pass.
        for (const std::string &file : c.files)
            folder.write(file, "content of " + file);
        if (c.manifestFirst)
            folder.manifest(c.folders, c.exclude);
        EXPECT_EQ(folder.build(), c.result);

        const test::ManifestFile manifest = folder.file();
        // The setting must survive as it was written, including the 311 characters of the list
        // that is cut when read: the cut text must not be written back.
        EXPECT_EQ(manifest.value("PRODUCT", "Folders"), c.folders);
        // A build without files returns 0 but still writes NextFile=1, the first free number.
        EXPECT_EQ(manifest.value("PRODUCT", "NextFile"),
                  std::to_string(c.result > 1 ? c.result : 1));
        std::vector<std::string> expectedKeys;
        int32_t index = 1;
        // The index runs on across the groups. For r.txt, docs with two files and tools with one,
        // File1 must be r.txt, File2 and File3 the docs files in either order, and File4
        // tools/t.txt. An empty group uses up no number.
        for (const auto &group : c.groups) {
            std::vector<std::string> got;
            for (size_t i = 0; i < group.size(); ++i, ++index) {
                const std::string value = manifest.value("FILES", "File" + std::to_string(index));
                got.push_back(value.substr(0, value.find(',')));
                expectedKeys.push_back("File" + std::to_string(index));
            }
            std::vector<std::string> want;
            for (const std::string &file : group)
                want.push_back(Recorded(file));
            EXPECT_EQ(Sorted(got), Sorted(want)) << "files of one folder, before the next";
        }
        // Compares the whole key list, so a gap, a further key or a wrong order fails here even
        // when the values above were right.
        EXPECT_EQ(manifest.keys("FILES"), expectedKeys);
        if (index == 1) {
            EXPECT_EQ(manifest.section("FILES"), nullptr) << "no FILES section without a file";
        }

        std::vector<std::string> excluded;
        for (const std::string &key : manifest.keys("EXCLUDEDFILES")) {
            const std::string value = manifest.value("EXCLUDEDFILES", key);
            excluded.push_back(value.substr(0, value.find(',')));
        }
        std::vector<std::string> wantExcluded;
        for (const std::string &file : c.excluded)
            wantExcluded.push_back(Recorded(file));
        EXPECT_EQ(Sorted(excluded), Sorted(wantExcluded));
        // A key that is absent reads as "(none)". Unlike NextFile, this counter is not written at
        // all when nothing was excluded.
        EXPECT_EQ(manifest.value("PRODUCT", "NextFileExc"),
                  c.excluded.empty() ? "(none)" : std::to_string(c.excluded.size() + 1));

        // Every entry carries its own file's signature, size and date.
        for (const std::string &section : {std::string("FILES"), std::string("EXCLUDEDFILES")})
            for (const std::string &key : manifest.keys(section)) {
                const std::string value = manifest.value(section, key);
                std::string relative = value.substr(0, value.find(','));
                // Entries hold backslashes, while the helper takes forward slashes. Turning them
                // back works here because no file name in the cases contains a backslash or a
                // comma itself.
                std::replace(relative.begin(), relative.end(), '\\', '/');
                EXPECT_EQ(value, EntryOf(folder, relative)) << section << "/" << key;
            }
    }
}

TEST_P(BuildTest, ACreatedManifestStartsWithEmptySettings) {
    ManifestFolder folder;
    folder.write("a.txt", "a");
    folder.write("b.txt", "bb");
    // The recorder is shared between tests, so it is emptied before the build whose notices are
    // counted.
    test::notices.clear();
    RegisterShowProgress(test::RecordNotice);
    EXPECT_EQ(folder.build(), 3);
    // Unregistered before the further builds below, so the recorder holds the notices of the first
    // build alone.
    RegisterShowProgress(nullptr);
    const test::ManifestFile manifest = folder.file();
    // With nothing excluded there is neither an EXCLUDEDFILES section nor a NextFileExc key.
    EXPECT_EQ(manifest.sectionNames(), (std::vector<std::string>{"PRODUCT", "FILES"}));
    EXPECT_EQ(manifest.keys("PRODUCT"),
              (std::vector<std::string>{"Folders", "Exclude", "NextFile"}));
    EXPECT_EQ(manifest.value("PRODUCT", "Folders"), "");
    EXPECT_EQ(manifest.value("PRODUCT", "Exclude"), "");
    EXPECT_EQ(manifest.value("PRODUCT", "NextFile"), "3");
    EXPECT_EQ(manifest.keys("FILES"), (std::vector<std::string>{"File1", "File2"}));
    // One notification per file signed, as the signature export sends it.
    ASSERT_EQ(test::notices.size(), 2u);
    for (const test::Notice &notice : test::notices)
        EXPECT_EQ(notice, (test::Notice{ProgressSignatureComputed, 100, 100, false, ""}));

    // The folder text may come without its separator.
    folder.write("c.txt", "ccc");
    EXPECT_EQ(ManifestTools(::ManifestBuild, folder.path().string().c_str(), nullptr), 4);
    EXPECT_EQ(folder.file().value("PRODUCT", "NextFile"), "4");

    // An empty folder gives 0 as well, so the result does not tell the two apart. The build must
    // not create the missing folders in order to place a manifest there.
    ManifestFolder missing;
    const std::string nowhere = missing.full("not/there");
    EXPECT_EQ(ManifestTools(::ManifestBuild, nowhere.c_str(), nullptr), 0);
    EXPECT_FALSE(fs::exists(fs::path(nowhere)));
}

// The example of the format: settings from outside, dates set in local time.
TEST_P(BuildTest, WritesTheManifestLineByLine) {
    ManifestFolder folder;
    folder.manifest("docs", "user.cfg");
    folder.write("readme.txt", std::string(520, 'r'));
    folder.write("user.cfg", std::string(64, 'u'));
    folder.write("docs/guide.txt", "");
    // Dates are set after the writes, since writing a file renews its date, and before the build,
    // which copies them into the entries.
    test::SetLocalDate(folder.full("readme.txt"), 2009, 7, 6);
    test::SetLocalDate(folder.full("user.cfg"), 2009, 7, 1);
    test::SetLocalDate(folder.full("docs/guide.txt"), 2009, 6, 30);
    EXPECT_EQ(folder.build(), 3);
    const std::string s1 = test::SignatureOf(std::string(520, 'r'));
    const std::string s2 = test::SignatureOf("");
    const std::string s3 = test::SignatureOf(std::string(64, 'u'));
    // Comparing whole bytes is possible because each folder has a single recorded file, which
    // leaves no scanning order open. Excluded files are numbered on their own, so File1 appears in
    // both sections. Months and days carry no leading zero.
    EXPECT_EQ(test::ReadFile(folder.path() / "MANIFEST.TXT"),
              "[PRODUCT]\r\nFolders=docs\r\nExclude=user.cfg\r\nNextFile=3\r\nNextFileExc=2\r\n"
              "[FILES]\r\nFile1=readme.txt," +
                  s1 + ",520,2009-7-6\r\nFile2=docs\\guide.txt," + s2 +
                  ",0,2009-6-30\r\n[EXCLUDEDFILES]\r\nFile1=user.cfg," + s3 + ",64,2009-7-1\r\n");
}

TEST_P(BuildTest, RebuildsAddExcludedEntriesAndLeaveStaleOnes) {
    ManifestFolder folder;
    folder.manifest("", "skip.me");
    folder.write("skip.me", "s");
    // The file numbers start again at 1 with every build, but the excluded ones go on from
    // NextFileExc. Three builds therefore list skip.me three times and leave the counter at 4.
    for (int build = 1; build <= 3; ++build)
        EXPECT_EQ(folder.build(), 0);
    test::ManifestFile manifest = folder.file();
    EXPECT_EQ(manifest.keys("EXCLUDEDFILES"),
              (std::vector<std::string>{"File1", "File2", "File3"}));
    EXPECT_EQ(manifest.value("PRODUCT", "NextFileExc"), "4");

    ManifestFolder five;
    for (const char *name : {"1.txt", "2.txt", "3.txt", "4.txt", "5.txt"})
        five.write(name, name);
    EXPECT_EQ(five.build(), 6);
    // Kept as a whole value, since it is not fixed which of the five files came last. The second
    // build writes File1 to File4 and sets NextFile to 5, so the old File5 stays in place beyond
    // the counted range.
    const std::string oldFile5 = five.file().value("FILES", "File5");
    fs::remove(five.full("3.txt"));
    EXPECT_EQ(five.build(), 5);
    manifest = five.file();
    EXPECT_EQ(manifest.value("PRODUCT", "NextFile"), "5");
    EXPECT_EQ(manifest.value("FILES", "File5"), oldFile5) << "left from the build before";
    std::vector<std::string> recorded;
    // Stops at 4, one below NextFile: the entry after it belongs to the earlier build.
    for (int i = 1; i <= 4; ++i) {
        const std::string value = manifest.value("FILES", "File" + std::to_string(i));
        recorded.push_back(value.substr(0, value.find(',')));
    }
    EXPECT_EQ(Sorted(recorded), (std::vector<std::string>{"1.txt", "2.txt", "4.txt", "5.txt"}));
}

// Names an entry cannot hold as they are, and files that cannot be signed: each still gets its
// key, and verification fails it, so the host sees it.
TEST_P(BuildTest, FilesTheManifestCannotVouchForFailVerification) {
    ManifestFolder folder;
    folder.write("fine.txt", "fine");
    folder.write("a,b.txt", "comma");
    EXPECT_EQ(folder.build(), 3);
    const test::ManifestFile manifest = folder.file();
    // Either file may come first, so both values are collected and the expected one is searched
    // for.
    const std::vector<std::string> values = {manifest.value("FILES", "File1"),
                                             manifest.value("FILES", "File2")};
    EXPECT_NE(std::find(values.begin(), values.end(), EntryOf(folder, "a,b.txt")), values.end())
        << "recorded as it stands";
    // Receives the paths that failed, each followed by a comma. One failing entry makes the result
    // 0 although fine.txt still matches.
    std::string failures;
    EXPECT_EQ(folder.verify(&failures), 0);
    // The comma splits the entry: what is listed is the path before it.
    EXPECT_EQ(failures, folder.full("a") + ",");

    // 217 characters leave no room for the fields whatever the date: the shortest date
    // ("2027-1-3") still makes the entry 261 characters, while the name alone fits.
    ManifestFolder longer;
    // The sum is 217 for the name, 1 + 32 for the signature, 1 + 1 for the size "4" and 1 + 8 for
    // the date, 261 in all. A longer date such as 2027-11-23 only adds to it.
    const std::string longName(217, 'n');
    longer.write(longName, "long");
    EXPECT_EQ(longer.build(), 2);
    EXPECT_EQ(longer.file().value("FILES", "File1"), longName + ",,,")
        << "an entry that does not fit loses its fields whole";
    EXPECT_EQ(longer.verify(&failures), 0);
}

TEST_P(BuildTest, LinuxNamesAndFilesThatCannotBeSigned) {
    if (onWindows)
        GTEST_SKIP() << "Windows names hold neither backslashes nor line breaks";
#ifndef _WIN32
    ManifestFolder folder;
    folder.write("fine.txt", "fine");
    folder.write("back\\slash.txt", "b");
    folder.write("line\nbreak", "l");
    // The link's target does not exist: the scan finds the name, but opening it fails. It keeps
    // its key with empty fields.
    ASSERT_EQ(symlink("nowhere", folder.full("dangling").c_str()), 0);
    // Opening a pipe for reading waits until someone writes to it, so a build that tried to sign
    // this one would hang.
    ASSERT_EQ(mkfifo(folder.full("pipe").c_str(), 0600), 0);
    // Left by a build that ended while writing the manifest out: not a file of the folder, and
    // not replaced either (the library cannot tell it from a file of the host's).
    folder.write("MANIFEST.TMP", "[PRODUCT]\r\nNextFi");
    testing::internal::CaptureStderr();
    // Four names are recorded: fine.txt, the one with the backslash, the one with the line break
    // and the dangling link. MANIFEST.TMP takes no number either.
    EXPECT_EQ(folder.build(), 5) << "the pipe is no file to sign and is left out";
    const std::string messages = testing::internal::GetCapturedStderr();
    EXPECT_NE(messages.find("Error! Unable to open specified File for\r\nMD5 signature check: " +
                            folder.full("dangling")),
              std::string::npos)
        << messages;
    const test::ManifestFile manifest = folder.file();
    std::vector<std::string> values;
    for (int i = 1; i <= 4; ++i)
        values.push_back(manifest.value("FILES", "File" + std::to_string(i)));
    EXPECT_EQ(manifest.keys("FILES").size(), 4u) << "a line break makes no further key";
    EXPECT_EQ(test::ReadFile(folder.path() / "MANIFEST.TMP"), "[PRODUCT]\r\nNextFi");
    EXPECT_FALSE(fs::exists(folder.path() / "MANIFEST.T01")) << "the flush's own file is gone";
    // The backslash is recorded as it stands and the line break becomes "?", which keeps the entry
    // on one line. The date comes from fine.txt because these files are written together.
    for (const std::string &expected : {EntryOf(folder, "fine.txt"), std::string("dangling,,,"),
                                        "back\\slash.txt," + test::SignatureOf("b") + ",1," +
                                            test::LocalDateOf(folder.full("fine.txt")),
                                        "line?break," + test::SignatureOf("l") + ",1," +
                                            test::LocalDateOf(folder.full("fine.txt"))})
        EXPECT_NE(std::find(values.begin(), values.end(), expected), values.end()) << expected;
    std::string failures;
    testing::internal::CaptureStderr();
    EXPECT_EQ(folder.verify(&failures), 0);
    testing::internal::GetCapturedStderr();
    // Verification reads the recorded backslash as a separator and looks for slash.txt in a folder
    // "back". The name with "?" does not exist on disk, and the link has no signature to match.
    for (const char *listed : {"dangling,", "back/slash.txt,", "line?break,"})
        EXPECT_NE(failures.find(folder.text() + listed), std::string::npos) << listed;
    EXPECT_EQ(failures.find("fine.txt"), std::string::npos);
#endif
}

// A build ended at any moment leaves either no manifest or the one of its last completed folder:
// whole lines, NextFile one more than the files of the folders done, each of their entries whole.
TEST_P(BuildTest, ABuildKilledAtAnyMomentLeavesAWholeManifest) {
    if (onWindows)
        GTEST_SKIP() << "builds are ended here with fork and kill; the engine is the same";
#ifndef _WIN32
    const int perFolder = 150;
    std::string list;
    ManifestFolder folder;
    for (int f = 0; f < 10; ++f)
        list += (f ? "," : "") + std::string("sub") + std::to_string(f);
    // Folder 0 is the main folder and 1 to 10 are sub0 to sub9, which makes 11 * 150 = 1650 files.
    // Letter and length together differ for every file, so an entry mixed up with another file's
    // is noticed.
    for (int f = 0; f <= 10; ++f)
        for (int i = 0; i < perFolder; ++i)
            folder.write((f ? "sub" + std::to_string(f - 1) + "/" : std::string()) + "file" +
                             std::to_string(i),
                         std::string(4096 + i, 'a' + f));
    // Puts the bare settings back first, so nothing of the round before remains. A delay of 0 lets
    // the build run to its end.
    auto run = [&](std::chrono::microseconds after) {
        folder.manifest(list, "");
        const pid_t child = fork();
        // _exit ends the child without running destructors or exit handlers, which belong to the
        // parent's copy of the test.
        if (child == 0)
            _exit(ManifestTools(::ManifestBuild, folder.text().c_str(), nullptr) > 0 ? 0 : 1);
        if (after.count() > 0) {
            std::this_thread::sleep_for(after);
            kill(child, SIGKILL);
        }
        int status = 0;
        // Waiting makes sure the child is gone before the manifest is read. A child that had
        // already finished keeps its process number until this call, so the kill above cannot hit
        // another process.
        waitpid(child, &status, 0);
    };
    const auto start = std::chrono::steady_clock::now();
    run(std::chrono::microseconds(0));
    const auto whole = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - start);
    EXPECT_EQ(folder.file().value("PRODUCT", "NextFile"), std::to_string(11 * perFolder + 1));

    std::mt19937 random(12345);
    // The moments are spread over the measured time of a complete build. They start at 1 because 0
    // would mean no kill.
    std::uniform_int_distribution<int64_t> when(1, whole.count());
    bool sawCheckpoint = false;
    for (int round = 0; round < 25; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        run(std::chrono::microseconds(when(random)));
        const std::string text = test::ReadFile(folder.path() / "MANIFEST.TXT");
        EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
        const test::ManifestFile manifest = folder.file();
        EXPECT_EQ(manifest.value("PRODUCT", "Folders"), list);
        if (manifest.value("PRODUCT", "NextFile") == "(none)") {
            // Ended before the first folder was done: the settings stand as the host wrote them.
            EXPECT_EQ(text, "[PRODUCT]\r\nFolders=" + list + "\r\nExclude=\r\n");
            continue;
        }
        const int next = std::stoi(manifest.value("PRODUCT", "NextFile"));
        // With 150 files per folder NextFile can be 1, 151, 301 and so on up to 1651; 451 means
        // three folders done.
        EXPECT_EQ((next - 1) % perFolder, 0) << "a checkpoint comes after a whole folder";
        // Counts only a manifest from the middle of a build, between 151 and 1501, since the start
        // and the finished state would not show that the file is written along the way.
        sawCheckpoint = sawCheckpoint || (next > 1 && next < 11 * perFolder + 1);
        for (int i = 1; i < next; ++i) {
            const std::string value = manifest.value("FILES", "File" + std::to_string(i));
            const size_t comma = value.find(',');
            ASSERT_NE(comma, std::string::npos) << i;
            std::string relative = value.substr(0, comma);
            std::replace(relative.begin(), relative.end(), '\\', '/');
            EXPECT_EQ(value, EntryOf(folder, relative)) << i;
        }
    }
    // The file on disk follows the build folder by folder, not only at its end.
    EXPECT_TRUE(sawCheckpoint);
#endif
}

} // namespace
} // namespace korval
