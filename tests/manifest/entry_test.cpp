// One manifest entry formed and read back, the folder and manifest paths, the folder list, and
// the dispatch of ManifestTools.
#include "manifest/manifest.h"

#include "frame/text.h"

#include "manifest_fixture.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <filesystem>
#include <string>

namespace korval {
namespace {

using test::ManifestFolder;
using test::onWindows;

// Checks the small text functions under the build and verification directly, then the operations
// that must do nothing. An entry is formed from its parts and read back, folder and manifest paths
// are put together, and the folder list is taken apart item by item. Much of it concerns fixed
// buffers: what just fits, and what is left when something does not. The last test changes the
// time zone of the whole process and puts it back at its end.
std::string Sep() {
    return std::string(1, platform::PathSeparator);
}

// A FILETIME for a local calendar date, noon, so that only the day matters.
uint64_t FileTimeOf(int year, int month, int day) {
    struct tm parts {};
    // The calendar structure counts years from 1900 and months from 0, so July 2009 is stored as
    // 109 and 6.
    parts.tm_year = year - 1900;
    parts.tm_mon = month - 1;
    parts.tm_mday = day;
    parts.tm_hour = 12;
    // Minus one lets mktime work out whether daylight saving applied on that date.
    parts.tm_isdst = -1;
    // A FILETIME counts steps of 100 nanoseconds from 1601, mktime seconds from 1970. The first
    // number is the seconds between the two, the second the steps in a second.
    return (static_cast<uint64_t>(mktime(&parts)) + 11644473600u) * 10000000u;
}

TEST(EntryTest, EntriesAreFormedWithSignedSizeAndPlainDate) {
    const std::string sig = "0123456789abcdef0123456789abcdef";
    // With a signature of 32 characters, a size of up to 11, a date of 10 and three commas, 203
    // gives 203 + 32 + 11 + 10 + 3 = 259, which with the closing zero is 260 bytes.
    const std::string path203(203, 'p');
    struct Case {
        const char *name;
        std::string path, signature;
        bool attributes;
        uint32_t size;
        uint64_t time;
        std::string entry;
    };
    // Sizes are printed as signed 32-bit numbers: 3000000000 - 4294967296 = -1294967296. The
    // 220-character path would need 220 + 32 + 1 + 8 + 3 = 264 characters, so all its fields go at
    // once; cutting just the end would leave a wrong date that looks right.
    const Case cases[] = {
        {"no leading zeros, no time of day", "readme.txt", sig, true, 300, FileTimeOf(2009, 3, 5),
         "readme.txt," + sig + ",300,2009-3-5"},
        {"two-digit month and day", "docs\\guide.txt", sig, true, 0, FileTimeOf(2009, 12, 31),
         "docs\\guide.txt," + sig + ",0,2009-12-31"},
        {"sizes from 2^31 on appear negative", "big.iso", sig, true, 3000000000u,
         FileTimeOf(2009, 7, 6), "big.iso," + sig + ",-1294967296,2009-7-6"},
        {"a file that could not be signed", "locked.dat", "", true, 64, FileTimeOf(2009, 7, 1),
         "locked.dat,,64,2009-7-1"},
        {"attributes that could not be read", "gone.dat", sig, false, 0, 0,
         "gone.dat," + sig + ",,"},
        {"a date the platform cannot convert", "odd.dat", sig, true, 5, uint64_t{1} << 63,
         "odd.dat," + sig + ",5,"},
        {"a 203-character path fits whole", path203, sig, true, 4294967295u,
         FileTimeOf(2009, 10, 10), path203 + "," + sig + ",-1,2009-10-10"},
        {"a longer one that does not fit loses its fields, never a part of one",
         std::string(220, 'q'), sig, true, 1, FileTimeOf(2009, 1, 1),
         std::string(220, 'q') + ",,,"},
        {"a path that does not fit even alone is cut to leave the three commas",
         std::string(300, 'r'), "", false, 0, 0, std::string(256, 'r') + ",,,"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        platform::FileAttributeRecord attributes{c.size, c.time};
        char out[ManifestTextSize];
        // Null attributes blank both size and date but keep the signature; an empty signature
        // blanks its own field alone.
        FormEntry(c.path.c_str(), c.signature.c_str(), c.attributes ? &attributes : nullptr, out);
        EXPECT_EQ(std::string(out), c.entry);

        // Read back, the size compares equal as a 32-bit value.
        ManifestEntry entry;
        ASSERT_TRUE(ReadEntry(out, &entry));
        // Shorter paths come back unchanged. The 300-character one was cut to 256, which leaves
        // room for three commas and the closing zero.
        EXPECT_EQ(std::string(entry.relativePath), c.path.substr(0, 256));
        // Two commas in a row mean a blank field, possibly the size, so those entries are left
        // out. For the others the cast undoes the sign: -1294967296 becomes 3000000000 again.
        if (c.attributes && c.entry.find(",,") == std::string::npos) {
            EXPECT_EQ(static_cast<uint32_t>(entry.size), c.size);
        }
    }
}

TEST(EntryTest, EntriesAreReadBackAtTheFirstThreeCommas) {
    struct Case {
        const char *value;
        bool wellFormed;
        const char *path, *signature;
        int32_t size;
        const char *date;
    };
    // Three commas are required, and what follows the third belongs to the date, further commas
    // included. A size skips leading blanks and a plus sign, stops at the first other character
    // and keeps the low 32 bits, so "17kb" is 17, 4294967296 is 0 and "x12" is 0.
    const Case cases[] = {
        {"a.txt,abc,12,2009-7-6", true, "a.txt", "abc", 12, "2009-7-6"},
        {"a.txt,abc,12,2009-7-6,x,y", true, "a.txt", "abc", 12, "2009-7-6,x,y"},
        {"a.txt,abc,", false, "", "", 0, ""},
        {"a.txt,abc,12", false, "", "", 0, ""},
        {"", false, "", "", 0, ""},
        {",,,", true, "", "", 0, ""},
        {"a,b,-1294967296,d", true, "a", "b", -1294967296, "d"},
        {"a,b, \t+17kb,d", true, "a", "b", 17, "d"},
        {"a,b,4294967296,d", true, "a", "b", 0, "d"},
        {"a,b,2147483648,d", true, "a", "b", INT32_MIN, "d"},
        {"a,b,x12,d", true, "a", "b", 0, "d"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        ManifestEntry entry;
        ASSERT_EQ(ReadEntry(c.value, &entry), c.wellFormed);
        if (!c.wellFormed)
            continue;
        EXPECT_STREQ(entry.relativePath, c.path);
        EXPECT_STREQ(entry.signature, c.signature);
        EXPECT_EQ(entry.size, c.size);
        EXPECT_STREQ(entry.date, c.date);
    }
}

TEST(EntryTest, FolderTextAndManifestPath) {
    struct Case {
        std::string folder;
        bool fits;
        std::string folderText;
    };
    const std::string sep = Sep();
    // The limit is 260 bytes with the closing zero: 258 characters and a separator just fit, 259
    // do not. An empty folder becomes a lone separator.
    const Case cases[] = {
        {"base" + sep, true, "base" + sep},
        {"base", true, "base" + sep},
        {"", true, sep},
        {std::string(258, 'f'), true, std::string(258, 'f') + sep},
        {std::string(259, 'f'), false, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.folder);
        char folderText[PathBufferSize];
        ASSERT_EQ(FormFolderText(c.folder.c_str(), folderText), c.fits);
        if (!c.fits)
            continue;
        EXPECT_EQ(std::string(folderText), c.folderText);
        char manifestPath[PathBufferSize];
        // MANIFEST.TXT adds 12 characters, so a folder text can fit while its manifest path does
        // not: 258 + 1 + 12 = 271 is refused.
        ASSERT_EQ(FormManifestPath(folderText, manifestPath), c.folderText.size() + 12 < 260);
        if (c.folderText.size() + 12 < 260) {
            EXPECT_EQ(std::string(manifestPath), c.folderText + "MANIFEST.TXT");
        }
    }
    char key[ManifestTextSize];
    FormKeyName(10, key);
    EXPECT_STREQ(key, "File10");
    FormKeyName(-3, key);
    EXPECT_STREQ(key, "File-3");
}

TEST(EntryTest, TheFolderListIsTakenItemByItem) {
    const std::string sep = Sep();
    const std::string base = "base" + sep;
    struct Case {
        std::string list;
        std::vector<std::string> folders;
    };
    // An empty item before a comma counts as the base folder with a second separator, but nothing
    // after a last comma gives no item. Blanks are kept, as in " sp". The long item needs 5 + 254
    // + 1 = 260 characters and a closing zero, one byte too many.
    const Case cases[] = {
        {"docs,tools", {base + "docs" + sep, base + "tools" + sep}},
        {"docs,", {base + "docs" + sep}},
        {"", {}},
        {",docs", {base + sep, base + "docs" + sep}},
        {"help\\images, sp", {base + "help" + sep + "images" + sep, base + " sp" + sep}},
        // A current folder that would not fit is left empty: scanning it adds nothing.
        {std::string(254, 'x'), {""}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.list);
        char list[ManifestTextSize];
        ASSERT_TRUE(CopyText(list, c.list.c_str()));
        // The starting text shows whether a call that finds no item leaves the buffer alone.
        char current[PathBufferSize] = "unchanged";
        std::vector<std::string> taken;
        while (TakeNextFolder(current, base.c_str(), list))
            taken.push_back(current);
        EXPECT_EQ(taken, c.folders);
        if (c.folders.empty()) {
            EXPECT_STREQ(current, "unchanged");
        }
    }
}

TEST(EntryTest, OtherOperationsReadAndWriteNothing) {
    ManifestFolder folder;
    folder.write("a.txt", "a");
    for (int32_t operation : {0, 3, 5, -1, 8, INT32_MIN}) {
        std::string failures;
        EXPECT_EQ(folder.verify(&failures, operation, "kept"), 0);
        EXPECT_EQ(failures, "kept");
    }
    EXPECT_FALSE(std::filesystem::exists(folder.path() / "MANIFEST.TXT"));

    // The entry's signature is plainly wrong, so an operation that verified after all would change
    // the failure text.
    folder.manifest("", "", "NextFile=2\r\n[FILES]\r\nFile1=a.txt,x,1,2009-1-1\r\n");
    // Equal bytes alone would not reveal a manifest rewritten with the same contents, so its time
    // is compared too.
    const auto stamp = std::filesystem::last_write_time(folder.path() / "MANIFEST.TXT");
    const std::string bytes = test::ReadFile(folder.path() / "MANIFEST.TXT");
    for (int32_t operation : {0, 3, 5, -1}) {
        std::string failures;
        EXPECT_EQ(folder.verify(&failures, operation, "kept"), 0);
        EXPECT_EQ(failures, "kept");
    }
    EXPECT_EQ(test::ReadFile(folder.path() / "MANIFEST.TXT"), bytes);
    EXPECT_EQ(std::filesystem::last_write_time(folder.path() / "MANIFEST.TXT"), stamp);
    EXPECT_EQ(ManifestTools(::ManifestBuild, nullptr, nullptr), 0);
    EXPECT_EQ(ManifestTools(::ManifestVerify, folder.text().c_str(), nullptr), 0);
}

// The date takes the offset in force now, whatever the offset on that date was: in a zone with
// daylight saving, a write at 22:30 universal time lands on the next day only when the offset
// now is two hours.
TEST(EntryTest, DatesTakeTheOffsetInForceNow) {
    if (onWindows)
        GTEST_SKIP() << "the Windows build uses the system's conversion";
#ifndef _WIN32
    const char *saved = getenv("TZ");
    // Copied before setenv, which may invalidate the text getenv returned.
    const std::string before = saved == nullptr ? "" : saved;
    // One hour ahead of universal time in winter, two in summer, changing on the last Sundays of
    // March and October.
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    tzset();
    const time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    const bool summerNow = local.tm_isdst > 0;
    // A date in the other half of the year: its own offset would give the other day.
    struct tm when {};
    when.tm_year = 2009 - 1900;
    // January is taken while it is summer now, July otherwise. In summer 22:30 plus two hours is
    // 00:30 on the 16th, though January's own offset would give 23:30 on the 15th; in winter it is
    // the reverse.
    when.tm_mon = summerNow ? 0 : 6;
    when.tm_mday = 15;
    when.tm_hour = 22;
    when.tm_min = 30;
    const uint64_t fileTime = (static_cast<uint64_t>(timegm(&when)) + 11644473600u) * 10000000u;
    platform::CalendarDate date;
    ASSERT_TRUE(platform::LocalDateOfFileTime(fileTime, &date));
    EXPECT_EQ(date.year, 2009u);
    EXPECT_EQ(date.month, summerNow ? 1u : 7u);
    EXPECT_EQ(date.day, summerNow ? 16u : 15u);
    // A variable that was not set is removed again, since an empty one does not mean the same to
    // the C library.
    if (saved == nullptr)
        unsetenv("TZ");
    else
        setenv("TZ", before.c_str(), 1);
    tzset();
#endif
}

} // namespace
} // namespace korval
