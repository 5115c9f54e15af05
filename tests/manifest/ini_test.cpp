// The profile functions as the manifest uses them: on Windows the system's, on Linux our reader
// and writer, which must keep the same conventions.
#include "platform/platform.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace korval {
namespace {

using test::ReadFile;
using test::TempDir;

const bool onWindows = platform::PathSeparator == '\\';

struct Write {
    const char *section, *key, *value;
};
struct Read {
    const char *section, *key;
    std::string expected; // with the fallback "(none)"
};
struct IniCase {
    const char *name;
    const char *initial; // null: no file
    std::vector<Write> writes;
    std::vector<Read> reads;
    const char *file; // the file after the writes, flushed
};

std::string ReadText(const std::string &path, const char *section, const char *key,
                     uint32_t capacity = 1000) {
    std::vector<char> out(capacity + 1, '#');
    const uint32_t length =
        platform::ReadProfileText(path.c_str(), section, key, "(none)", out.data(), capacity);
    EXPECT_EQ(out[capacity], '#') << "wrote past the capacity";
    EXPECT_EQ(length, std::string(out.data()).size());
    return out.data();
}

TEST(IniTest, ReadsAndWritesKeepTheProfileConventions) {
    const std::string v259(259, 'v');
    const IniCase cases[] = {
        {"a missing file is created",
         nullptr,
         {{"PRODUCT", "Folders", ""}},
         {{"PRODUCT", "Folders", ""}},
         "[PRODUCT]\r\nFolders=\r\n"},
        {"names match whatever their case, and keep the case they stand in",
         "[Product]\r\nnextfile=7\r\n",
         {{"PRODUCT", "NEXTFILE", "8"}},
         {{"product", "NextFile", "8"}, {"PRODUCT", "Other", "(none)"}},
         "[Product]\r\nnextfile=8\r\n"},
        {"a value is replaced where its key stands",
         "[A]\r\nx=1\r\ny=2\r\n[B]\r\nz=3\r\n",
         {{"A", "x", "9"}},
         {{"A", "x", "9"}, {"B", "z", "3"}},
         "[A]\r\nx=9\r\ny=2\r\n[B]\r\nz=3\r\n"},
        {"a new key goes at the end of its section, a new section at the end of the file",
         "[A]\r\nx=1\r\n[B]\r\nz=3\r\n",
         {{"A", "w", "4"}, {"C", "k", "v"}, {"A", "u", "5"}},
         {{"A", "w", "4"}, {"C", "k", "v"}},
         "[A]\r\nx=1\r\nw=4\r\nu=5\r\n[B]\r\nz=3\r\n[C]\r\nk=v\r\n"},
        {"a key in another section or before any section is not the key",
         "x=0\r\n[B]\r\nx=2\r\n",
         {},
         {{"A", "x", "(none)"}, {"B", "x", "2"}},
         nullptr},
        {"blank lines and lines without = are no keys",
         "[A]\r\n\r\nnot a key\r\nx=1\r\n",
         {{"A", "y", "2"}},
         {{"A", "not a key", "(none)"}, {"A", "x", "1"}, {"A", "y", "2"}},
         nullptr},
        {"blanks around names and values are not part of them",
         "[ A ]\r\n  x  =  a b  \r\n",
         {},
         {{"A", "x", "a b"}},
         nullptr},
        {"an = inside a value belongs to the value",
         nullptr,
         {{"A", "k", "a=b=c"}},
         {{"A", "k", "a=b=c"}},
         "[A]\r\nk=a=b=c\r\n"},
        {"matching quotes around a value are not part of it",
         "[A]\r\nq=\"x y\"\r\nr='z'\r\n",
         {},
         {{"A", "q", "x y"}, {"A", "r", "z"}},
         nullptr},
        {"the first of two equal keys wins",
         "[A]\r\nx=1\r\nX=2\r\n",
         {{"A", "x", "3"}},
         {{"A", "x", "3"}},
         "[A]\r\nx=3\r\nX=2\r\n"},
        {"lines ending in LF alone are read too", "[A]\nx=1\n", {}, {{"A", "x", "1"}}, nullptr},
        {"a value of 259 characters reads back whole",
         nullptr,
         {{"A", "k", v259.c_str()}},
         {{"A", "k", v259}},
         nullptr},
    };
    for (const IniCase &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = (dir.path() / "MANIFEST.TXT").string();
        if (c.initial != nullptr)
            dir.write("MANIFEST.TXT", c.initial);
        for (const Write &w : c.writes)
            EXPECT_EQ(platform::WriteProfileText(path.c_str(), w.section, w.key, w.value), 1);
        // Every write is seen by the next read, whether or not the file was written out yet.
        for (const Read &r : c.reads)
            EXPECT_EQ(ReadText(path, r.section, r.key), r.expected) << r.section << "/" << r.key;
        platform::CloseProfile(path.c_str());
        if (c.file != nullptr) {
            EXPECT_EQ(ReadFile(path), c.file);
        }
        for (const Read &r : c.reads)
            EXPECT_EQ(ReadText(path, r.section, r.key), r.expected) << "after writing out";
        platform::CloseProfile(path.c_str());
    }
}

TEST(IniTest, TextReadsAreCutToTheBuffer) {
    TempDir dir;
    const std::string path = (dir.path() / "p.ini").string();
    for (size_t length : {259u, 260u, 261u}) {
        SCOPED_TRACE(length);
        const std::string value(length, 'a' + length % 26);
        ASSERT_EQ(platform::WriteProfileText(path.c_str(), "A", "k", value.c_str()), 1);
        EXPECT_EQ(ReadText(path, "A", "k", 260), value.substr(0, 259));
        EXPECT_EQ(ReadText(path, "A", "k", 1000), value) << "the file holds the whole value";
        platform::CloseProfile(path.c_str());
        EXPECT_EQ(ReadText(path, "A", "k", 1000), value);
    }
    EXPECT_EQ(ReadText(path, "A", "missing", 4), "(no");
    platform::CloseProfile(path.c_str());
}

TEST(IniTest, IntegerReadsTakeTheLeadingNumber) {
    TempDir dir;
    dir.write("p.ini", "[A]\r\nplain=42\r\nblanks=   17\r\nsigned=-5\r\nplus=+7x\r\n"
                       "letters=abc\r\nempty=\r\nwrap=4294967297\r\ntrail=12 34\r\n");
    const std::string path = (dir.path() / "p.ini").string();
    struct Case {
        const char *key;
        int32_t expected;
    };
    const Case cases[] = {{"plain", 42}, {"blanks", 17}, {"signed", -5},
                          {"plus", 7},   {"letters", 0}, {"empty", -99},
                          {"wrap", 1},   {"trail", 12},  {"missing", -99}};
    for (const Case &c : cases)
        EXPECT_EQ(platform::ReadProfileInt(path.c_str(), "a", c.key, -99), c.expected) << c.key;
    EXPECT_EQ(platform::ReadProfileInt(path.c_str(), "B", "plain", 3), 3);
    platform::CloseProfile(path.c_str());
}

TEST(IniTest, FlushWritesTheWholeFileAndAMissingFolderTakesNothing) {
    TempDir dir;
    const std::string path = (dir.path() / "MANIFEST.TXT").string();
    ASSERT_EQ(platform::WriteProfileText(path.c_str(), "PRODUCT", "NextFile", "1"), 1);
    ASSERT_EQ(platform::WriteProfileText(path.c_str(), "FILES", "File1", "a,b,1,2009-7-6"), 1);
    platform::FlushProfile(path.c_str());
    EXPECT_EQ(ReadFile(path), "[PRODUCT]\r\nNextFile=1\r\n[FILES]\r\nFile1=a,b,1,2009-7-6\r\n");
    // Writes after a flush go on into the same copy; nothing but the file is left in the folder.
    ASSERT_EQ(platform::WriteProfileText(path.c_str(), "PRODUCT", "NextFile", "2"), 1);
    platform::CloseProfile(path.c_str());
    EXPECT_EQ(ReadFile(path), "[PRODUCT]\r\nNextFile=2\r\n[FILES]\r\nFile1=a,b,1,2009-7-6\r\n");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                            std::filesystem::directory_iterator()),
              1);

    const std::string nowhere = (dir.path() / "missing" / "MANIFEST.TXT").string();
    platform::WriteProfileText(nowhere.c_str(), "PRODUCT", "NextFile", "1");
    platform::CloseProfile(nowhere.c_str());
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "missing"));
}

// Our own writer: what the system's functions leave to each implementation.
TEST(IniTest, OurWriterReadsBackEveryValueAndRefusesLineBreaks) {
    if (onWindows)
        GTEST_SKIP() << "the system's profile functions trim values and take line breaks";
    TempDir dir;
    const std::string path = (dir.path() / "p.ini").string();
    const char *values[] = {" lead", "trail ", " both ", "\"quoted\"", "'single'",
                            "\"",    "\"\"",   "a\"b",   "\t"};
    for (const char *value : values) {
        ASSERT_EQ(platform::WriteProfileText(path.c_str(), "A", "k", value), 1) << value;
        platform::CloseProfile(path.c_str());
        EXPECT_EQ(ReadText(path, "A", "k"), value);
        platform::CloseProfile(path.c_str());
    }
    const std::string before = ReadFile(path);
    EXPECT_EQ(platform::WriteProfileText(path.c_str(), "A", "k", "x\r\nNextFile=9"), 0);
    EXPECT_EQ(platform::WriteProfileText(path.c_str(), "A", "k=x", "1"), 0);
    EXPECT_EQ(platform::WriteProfileText(path.c_str(), "A]", "k", "1"), 0);
    EXPECT_EQ(platform::WriteProfileText(path.c_str(), "A", "", "1"), 0);
    platform::CloseProfile(path.c_str());
    EXPECT_EQ(ReadFile(path), before);
}

} // namespace
} // namespace korval
