// ManifestVerify and ManifestVerifyFiles: which entries count, which fail, and what the failure
// list names.
#include "manifest/manifest.h"
#include "manifest_fixture.h"

#include "frame/text.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace korval {
namespace {

// The engine the cases read and write through, one for the whole suite as a manifest operation
// holds one for its own run.
Profile testProfile;

using test::ManifestFolder;

namespace fs = std::filesystem;

class VerifyTest : public test::SigningThreadsTest {};
KORVAL_WITH_EACH_SIGNING_SETTING(VerifyTest);

// A folder of two files built, so that each case starts from a matching manifest.
struct Built {
    ManifestFolder folder;
    Built() {
        folder.write("a.txt", "alpha");
        folder.write("b.txt", "beta");
        EXPECT_EQ(folder.build(), 3);
    }
    // Rewrites the manifest with one line replaced, added or dropped.
    void edit(const std::string &from, const std::string &to) const {
        std::string text = test::ReadFile(folder.path() / "MANIFEST.TXT");
        const size_t at = text.find(from);
        ASSERT_NE(at, std::string::npos) << from;
        text.replace(at, from.size(), to);
        folder.write("MANIFEST.TXT", text);
    }
    std::string entry(const std::string &key) const { return folder.file().value("FILES", key); }
    std::string line(const std::string &key) const { return key + "=" + entry(key) + "\r\n"; }
};

TEST_P(VerifyTest, ChangesToFilesAndEntries) {
    struct Case {
        const char *name;
        void (*change)(const Built &);
        int32_t verify;      // ManifestVerify
        const char *failing; // the file listed, or null for an empty list
    };
    const Case cases[] = {
        {"right after the build", [](const Built &) {}, 2, nullptr},
        {"one byte changed, same size", [](const Built &b) { b.folder.write("a.txt", "alphA"); }, 0,
         "a.txt"},
        {"one byte more", [](const Built &b) { b.folder.write("b.txt", "beta!"); }, 0, "b.txt"},
        {"a deleted file", [](const Built &b) { fs::remove(b.folder.full("b.txt")); }, 0, "b.txt"},
        {"a touched file: dates are not compared",
         [](const Built &b) { test::SetLocalDate(b.folder.full("a.txt"), 2001, 2, 3); }, 2,
         nullptr},
        {"a signature recorded in upper case",
         [](const Built &b) {
             const std::string e = b.entry("File1");
             const std::string sig = e.substr(e.find(',') + 1, 32);
             std::string upper = sig;
             for (char &c : upper)
                 c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
             b.edit(sig, upper);
         },
         2, nullptr},
        {"an entry with two commas neither counts nor fails",
         [](const Built &b) { b.edit(b.line("File2"), "File2=b.txt,x,5\r\n"); }, 1, nullptr},
        {"an entry at NextFile or above is never read",
         [](const Built &b) {
             b.edit("[FILES]\r\n", "[FILES]\r\nFile3=gone.txt,x,1,2009-1-1\r\n");
         },
         2, nullptr},
        {"File0 is verified and counted",
         [](const Built &b) {
             b.edit("[FILES]\r\n", "[FILES]\r\nFile0=" + b.entry("File1") + "\r\n");
         },
         3, nullptr},
        {"a failing File0",
         [](const Built &b) {
             b.edit("[FILES]\r\n", "[FILES]\r\nFile0=zero.txt,x,1,2009-1-1\r\n");
         },
         0, "zero.txt"},
        {"NextFile missing", [](const Built &b) { b.edit("NextFile=3\r\n", ""); }, 0, "(kept)"},
        {"NextFile 0", [](const Built &b) { b.edit("NextFile=3", "NextFile=0"); }, 0, "(kept)"},
        {"NextFile negative", [](const Built &b) { b.edit("NextFile=3", "NextFile=-2"); }, 0,
         "(kept)"},
        {"NextFileExc negative gives the FILES result and an empty list",
         [](const Built &b) { b.edit("NextFile=3\r\n", "NextFile=3\r\nNextFileExc=-4\r\n"); }, 2,
         nullptr},
        {"the manifest deleted",
         [](const Built &b) { fs::remove(b.folder.path() / "MANIFEST.TXT"); }, 0, "(kept)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Built built;
        c.change(built);
        const bool kept = c.failing != nullptr && std::string(c.failing) == "(kept)";
        const std::string expected = c.failing == nullptr ? ""
                                     : kept               ? "kept"
                                                          : built.folder.full(c.failing) + ",";
        std::string failures;
        // A missing or mismatching file fails silently: no message (on Linux, on standard error).
        testing::internal::CaptureStderr();
        EXPECT_EQ(built.folder.verify(&failures, ::ManifestVerify, "kept"), c.verify);
        const std::string messages = testing::internal::GetCapturedStderr();
        if (!test::onWindows) {
            EXPECT_EQ(messages, "");
        }
        EXPECT_EQ(failures, expected);
        // Operation 4 answers with the list alone.
        EXPECT_EQ(built.folder.verify(&failures, ::ManifestVerifyFiles, "kept"), 0);
        EXPECT_EQ(failures, expected);
    }
}

// Whether a file is there is asked only when it cannot be opened: a file that is not there, by any
// way of not being there, fails without a message; one that is there and cannot be opened fails
// with the message of a failed signature.
TEST_P(VerifyTest, OnlyWhatIsThereAndCannotBeOpenedIsShown) {
    struct Case {
        const char *name;
        const char *entryPath; // as recorded, with backslashes
        void (*make)(const ManifestFolder &);
        bool shown; // Linux only: the failed open's message on standard error
    };
    const Case cases[] = {
        {"a file that never was", "never.txt", [](const ManifestFolder &) {}, false},
        {"a file in a folder that is not there", "nofolder\\x.txt", [](const ManifestFolder &) {},
         false},
        {"a file below a file", "a.txt\\x.txt", [](const ManifestFolder &) {}, false},
#ifndef _WIN32
        {"a dangling link",
         "dangling",
         [](const ManifestFolder &f) {
             ASSERT_EQ(symlink("nowhere", f.full("dangling").c_str()), 0);
         },
         false},
        {"a folder", "folder",
         [](const ManifestFolder &f) { fs::create_directory(f.path() / "folder"); }, true},
        {"a pipe, never waited for",
         "pipe",
         [](const ManifestFolder &f) { ASSERT_EQ(mkfifo(f.full("pipe").c_str(), 0600), 0); },
         true},
#endif
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Built built;
        c.make(built.folder);
        const std::string path = c.entryPath;
        built.edit(built.line("File2"), "File2=" + path + ",x,1,2009-1-1\r\n");
        std::string failures;
        testing::internal::CaptureStderr();
        EXPECT_EQ(built.folder.verify(&failures), 0);
        const std::string messages = testing::internal::GetCapturedStderr();
        std::string full = path;
        for (char &ch : full)
            if (ch == '\\')
                ch = platform::PathSeparator;
        EXPECT_EQ(failures, built.folder.full(full) + ",");
        if (!test::onWindows) {
            EXPECT_EQ(messages.find("MD5 signature check: " + built.folder.full(full)) !=
                          std::string::npos,
                      c.shown)
                << messages;
        }
    }
}

TEST_P(VerifyTest, ExcludedEntriesAddToTheCountOrAreListed) {
    ManifestFolder folder;
    folder.manifest("", "skip.me");
    folder.write("a.txt", "a");
    folder.write("skip.me", "s");
    EXPECT_EQ(folder.build(), 2);
    EXPECT_EQ(folder.build(), 2); // the excluded file twice: File1 and File2
    std::string failures;
    EXPECT_EQ(folder.verify(&failures), 3);
    EXPECT_EQ(failures, "");
    EXPECT_EQ(folder.verify(&failures, ::ManifestVerifyFiles, "kept"), 0);
    EXPECT_EQ(failures, "");

    // A failing excluded file leaves the FILES count and is listed, once per entry naming it.
    folder.write("skip.me", "S");
    EXPECT_EQ(folder.verify(&failures), 1);
    EXPECT_EQ(failures, folder.full("skip.me") + "," + folder.full("skip.me") + ",");
    EXPECT_EQ(folder.verify(&failures, ::ManifestVerifyFiles), 0);
    EXPECT_EQ(failures, "") << "operation 4 does not look at EXCLUDEDFILES";

    // A failing FILES entry: EXCLUDEDFILES is not looked at.
    folder.write("a.txt", "A");
    EXPECT_EQ(folder.verify(&failures), 0);
    EXPECT_EQ(failures, folder.full("a.txt") + ",");
}

TEST_P(VerifyTest, AnEmptyFilesSectionGivesNothingAndSkipsExcludedFiles) {
    ManifestFolder folder;
    folder.manifest("", "",
                    "NextFile=1\r\nNextFileExc=2\r\n[EXCLUDEDFILES]\r\nFile1=gone,x,1,d\r\n");
    EXPECT_EQ(folder.build(), 0);
    std::string failures;
    EXPECT_EQ(folder.verify(&failures, ::ManifestVerify, "kept"), 0);
    EXPECT_EQ(failures, "");
}

// Three failing files with full paths of 120 characters: two fit, those with the highest indexes.
TEST_P(VerifyTest, TheFailureListTakesWhatFits) {
    ManifestFolder folder;
    const size_t nameLength = 120 - folder.text().size();
    std::string names[3];
    for (int i = 0; i < 3; ++i) {
        names[i] = std::string(nameLength - 1, 'a' + i) + std::to_string(i);
        folder.write(names[i], "x");
    }
    EXPECT_EQ(folder.build(), 4);
    for (const std::string &name : names)
        folder.write(name, "y");
    std::string failures;
    EXPECT_EQ(folder.verify(&failures), 0);
    EXPECT_EQ(failures.size(), 242u);
    // File3 and File2 are listed, in that order.
    const test::ManifestFile manifest = folder.file();
    auto pathOf = [&](const char *key) {
        const std::string value = manifest.value("FILES", key);
        return folder.full(value.substr(0, value.find(',')));
    };
    EXPECT_EQ(failures, pathOf("File3") + "," + pathOf("File2") + ",");

    // Room is kept for 10 characters more: of two paths of 125 characters only one is listed,
    // though the two would fit the 250 characters.
    ManifestFolder two;
    const std::string first(125 - two.text().size() - 1, 'p'), second = first + "q";
    two.write(first + "1", "x");
    two.write(second.substr(0, first.size()) + "2", "x");
    EXPECT_EQ(two.build(), 3);
    two.write(first + "1", "y");
    two.write(second.substr(0, first.size()) + "2", "y");
    EXPECT_EQ(two.verify(&failures), 0);
    EXPECT_EQ(failures.size(), 126u) << failures;
}

// The walk over every index below the count, as verification once ran: what the walk over the
// section's keys must give, result and failure list alike.
int32_t EveryIndexBelow(const char *manifest, const char *section, const char *folderText,
                        int32_t count, char *failures) {
    failures[0] = '\0';
    int32_t wellFormed = 0;
    bool failed = false;
    for (int32_t index = count - 1; index >= 0; --index) {
        char key[ManifestTextSize];
        FormKeyName(index, key);
        char value[ManifestTextSize];
        ReadProfileText(testProfile, manifest, section, key, "", value, sizeof value);
        ManifestEntry entry;
        if (!ReadEntry(value, &entry))
            continue;
        ToPlatformSeparators(entry.relativePath);
        char fullPath[PathBufferSize];
        const bool fits =
            CopyText(fullPath, folderText) && AppendText(fullPath, entry.relativePath);
        if (!fits ||
            !VerifyEntry(DefaultSession(), fullPath, entry.signature, entry.size, entry.date)) {
            if (fits && strlen(failures) + strlen(fullPath) + 10 < ManifestTextSize) {
                (void)AppendText(failures, FailureListSize, fullPath);
                (void)AppendText(failures, FailureListSize, ",");
            }
            failed = true;
        }
        ++wellFormed;
    }
    return failed ? 0 : wellFormed;
}

// Key names in every form a hand or a damaged file may give them: the library's own, other cases,
// leading zeros, signs, blanks, indexes at and above the count, the same key twice, entries that
// match, fail or are not entries at all. Each manifest is verified both ways.
TEST_P(VerifyTest, TheKeysOfTheSectionGiveWhatTheWalkOverEveryIndexGave) {
    ManifestFolder folder;
    folder.write("a.txt", "alpha");
    folder.write("b.txt", "beta");
    ASSERT_EQ(folder.build(), 3);
    const std::string good = folder.file().value("FILES", "File1");
    const std::string manifest = folder.text() + "MANIFEST.TXT";
    const char *forms[] = {"File%d",  "file%d",   "FILE%d",  "File0%d", "File+%d", "File-%d",
                           "File %d", " File%d ", "Files%d", "File%dx", "Fil%d"};
    const std::string head = "[PRODUCT]\r\nNextFile=3\r\n[FILES]\r\n";
    const std::string gone = "gone.txt,x,1,2009-1-1";
    // One index given twice in every way: the first line of the name stands, a line without "="
    // included, and a second FILES section is not looked at. The result each gives is stated as
    // well as compared with the walk.
    const struct {
        std::string keys;
        int32_t result;
    } twice[] = {
        {"File1=\r\nfile1=" + good + "\r\n", 0},
        {"File1=" + good + "\r\nFILE1=" + gone + "\r\n", 1},
        {"File1=" + gone + "\r\nFile1=" + good + "\r\n", 0},
        {"File1\r\nFile1=" + good + "\r\n", 0},
        {"File2=" + good + "\r\nFile1=" + good + "\r\n file1 =" + gone + "\r\n", 2},
        {"File1=" + good + "\r\n[FILES]\r\nFile1=" + gone + "\r\nFile2=" + gone + "\r\n", 1},
    };
    std::mt19937 random(18);
    const int fixedRounds = static_cast<int>(sizeof twice / sizeof twice[0]);
    for (int round = 0; round < fixedRounds + 60; ++round) {
        SCOPED_TRACE(round);
        if (round < fixedRounds) {
            folder.write("MANIFEST.TXT", head + twice[round].keys);
            char expected[FailureListSize], got[FailureListSize];
            const std::string folderText = folder.text();
            const int32_t want =
                EveryIndexBelow(manifest.c_str(), "FILES", folderText.c_str(), 3, expected);
            EXPECT_EQ(want, twice[round].result) << twice[round].keys;
            EXPECT_EQ(VerifySection(DefaultSession(), testProfile, manifest.c_str(), "FILES",
                                    folderText.c_str(), 3, got),
                      want)
                << twice[round].keys;
            EXPECT_STREQ(got, expected) << twice[round].keys;
            CloseProfile(testProfile, manifest.c_str());
            continue;
        }
        const int32_t count = 1 + static_cast<int32_t>(random() % 12);
        std::string text = "[PRODUCT]\r\nNextFile=" + std::to_string(count) + "\r\n[FILES]\r\n";
        const int keys = static_cast<int>(random() % 14);
        for (int k = 0; k < keys; ++k) {
            char name[32];
            snprintf(name, sizeof name, forms[random() % (sizeof forms / sizeof forms[0])],
                     static_cast<int>(random() % (count + 3)));
            // Besides the values: the good entry in quotes or with outer blanks (read without
            // them), a key line without "=" (which hides a later line of the name), and a second
            // FILES section (which the reader does not look at).
            const std::string values[] = {"",
                                          "two,commas,only",
                                          "gone.txt,x,1,2009-1-1",
                                          "\"" + good + "\"",
                                          "'" + good + "'",
                                          "  " + good + " \t",
                                          good,
                                          good};
            const size_t pick = random() % 10;
            if (pick == 8)
                text += std::string(name) + "\r\n";
            else if (pick == 9)
                text += "[files]\r\n" + std::string(name) + "=" + good + "\r\n";
            else
                text += std::string(name) + "=" + values[pick] + "\r\n";
        }
        folder.write("MANIFEST.TXT", text);
        char expected[FailureListSize], got[FailureListSize];
        const std::string folderText = folder.text();
        const int32_t want =
            EveryIndexBelow(manifest.c_str(), "FILES", folderText.c_str(), count, expected);
        EXPECT_EQ(VerifySection(DefaultSession(), testProfile, manifest.c_str(), "FILES",
                                folderText.c_str(), count, got),
                  want)
            << text;
        EXPECT_STREQ(got, expected) << text;
        CloseProfile(testProfile, manifest.c_str());
    }
}

// A count far beyond the entries, as a slip of the pen or a damaged manifest gives it, costs no
// more than the entries themselves.
TEST_P(VerifyTest, AHugeNextFileVisitsOnlyTheEntriesThatExist) {
    ManifestFolder folder;
    for (int i = 0; i < 10; ++i)
        folder.write("f" + std::to_string(i) + ".txt", std::to_string(i));
    folder.write("skip.me", "s");
    folder.manifest("", "skip.me");
    ASSERT_EQ(folder.build(), 11);
    const std::string built = test::ReadFile(folder.path() / "MANIFEST.TXT");
    std::string text = built;
    text.replace(text.find("NextFile=11"), 11, "NextFile=2147483647");
    text.replace(text.find("NextFileExc=2"), 13, "NextFileExc=2147483647");
    folder.write("MANIFEST.TXT", text);
    std::string failures;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(folder.verify(&failures), 11);
    EXPECT_EQ(failures, "");
    folder.write("f3.txt", "changed");
    EXPECT_EQ(folder.verify(&failures, ::ManifestVerifyFiles), 0);
    EXPECT_EQ(failures, folder.full("f3.txt") + ",");
    // Counting up to the next numbers given would take minutes; a loaded machine under Wine
    // can take a few seconds for the files themselves.
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_LT(elapsed, std::chrono::seconds(10));
}

} // namespace
} // namespace korval
