// The profile reader and writer as the manifest uses it, on every system; the differential test
// holds it against the system's own functions on Windows.
#include "manifest/profile.h"
#include "platform/platform.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace korval {
namespace {

// The engine the cases read and write through, one for the whole suite as a manifest operation
// holds one for its own run.
Profile testProfile;

using test::ReadFile;
using test::TempDir;

// Found at run time from the path separator rather than from a macro, so both branches compile on
// every system. The tests below use it to pick the bytes that stand for é in the platform's code
// page.
const bool onWindows = platform::PathSeparator == '\\';

// Holds bare pointers and owns nothing: a value that isn't a literal, such as v259 in the first
// test, has to outlive the table that points at it.
struct Write {
    const char *section, *key, *value;
};
// The expected text is an owned string because some cases put it together at run time, such as
// "caf" + e.
struct Read {
    const char *section, *key;
    std::string expected; // with the fallback "(none)"
};
// The two nullable members mean different things: a null initial starts the case without a file,
// while a null file only skips the comparison of bytes, and the reads are still checked.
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
        ReadProfileText(testProfile, path.c_str(), section, key, "(none)", out.data(), capacity);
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
            EXPECT_EQ(WriteProfileText(testProfile, path.c_str(), w.section, w.key, w.value), 1);
        // Every write is seen by the next read, whether or not the file was written out yet.
        for (const Read &r : c.reads)
            EXPECT_EQ(ReadText(path, r.section, r.key), r.expected) << r.section << "/" << r.key;
        CloseProfile(testProfile, path.c_str());
        if (c.file != nullptr) {
            EXPECT_EQ(ReadFile(path), c.file);
        }
        for (const Read &r : c.reads)
            EXPECT_EQ(ReadText(path, r.section, r.key), r.expected) << "after writing out";
        CloseProfile(testProfile, path.c_str());
    }
}

TEST(IniTest, TextReadsAreCutToTheBuffer) {
    TempDir dir;
    const std::string path = (dir.path() / "p.ini").string();
    for (size_t length : {259u, 260u, 261u}) {
        SCOPED_TRACE(length);
        const std::string value(length, 'a' + length % 26);
        ASSERT_EQ(WriteProfileText(testProfile, path.c_str(), "A", "k", value.c_str()), 1);
        EXPECT_EQ(ReadText(path, "A", "k", 260), value.substr(0, 259));
        EXPECT_EQ(ReadText(path, "A", "k", 1000), value) << "the file holds the whole value";
        CloseProfile(testProfile, path.c_str());
        EXPECT_EQ(ReadText(path, "A", "k", 1000), value);
    }
    EXPECT_EQ(ReadText(path, "A", "missing", 4), "(no");
    CloseProfile(testProfile, path.c_str());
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
        EXPECT_EQ(ReadProfileInt(testProfile, path.c_str(), "a", c.key, -99), c.expected) << c.key;
    EXPECT_EQ(ReadProfileInt(testProfile, path.c_str(), "B", "plain", 3), 3);
    CloseProfile(testProfile, path.c_str());
}

TEST(IniTest, FlushWritesTheWholeFileAndAMissingFolderTakesNothing) {
    TempDir dir;
    const std::string path = (dir.path() / "MANIFEST.TXT").string();
    ASSERT_EQ(WriteProfileText(testProfile, path.c_str(), "PRODUCT", "NextFile", "1"), 1);
    ASSERT_EQ(WriteProfileText(testProfile, path.c_str(), "FILES", "File1", "a,b,1,2009-7-6"), 1);
    FlushProfile(testProfile, path.c_str());
    EXPECT_EQ(ReadFile(path), "[PRODUCT]\r\nNextFile=1\r\n[FILES]\r\nFile1=a,b,1,2009-7-6\r\n");
    // Writes after a flush go on into the same copy; nothing but the file is left in the folder.
    ASSERT_EQ(WriteProfileText(testProfile, path.c_str(), "PRODUCT", "NextFile", "2"), 1);
    CloseProfile(testProfile, path.c_str());
    EXPECT_EQ(ReadFile(path), "[PRODUCT]\r\nNextFile=2\r\n[FILES]\r\nFile1=a,b,1,2009-7-6\r\n");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                            std::filesystem::directory_iterator()),
              1);

    const std::string nowhere = (dir.path() / "missing" / "MANIFEST.TXT").string();
    WriteProfileText(testProfile, nowhere.c_str(), "PRODUCT", "NextFile", "1");
    CloseProfile(testProfile, nowhere.c_str());
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "missing"));
}

// Files as the system's profile functions read them, whatever wrote them: line ends, marks of
// UTF-8 and UTF-16, section names, lines without "=", quotes cut by the buffer.
TEST(IniTest, FilesAreReadAsTheSystemReadsThem) {
    using namespace std::string_literals;
    struct Case {
        const char *name;
        std::string file;
        std::vector<Read> reads;
    };
    // "é" as the platform's code page gives it: Windows-1252 under Wine, UTF-8 on Linux.
    const std::string e = onWindows ? "\xe9" : "\xc3\xa9";
    const Case cases[] = {
        {"a lone CR ends a line, as LF and CR LF do",
         "[A]\rk=1\r\rj=2\n\r\nm=3",
         {{"A", "k", "1"}, {"A", "j", "2"}, {"A", "m", "3"}}},
        {"a section name runs to the last ] of its line",
         "[FILES]]\r\nk=1\r\n[X]y] tail\r\nq=2\r\n",
         {{"FILES]", "k", "1"}, {"FILES", "k", "(none)"}, {"X]y", "q", "2"}}},
        {"a line without = is a key without a value: it reads as missing and hides a later one",
         "[A]\r\nx\r\nx=2\r\n y \r\n",
         {{"A", "x", "(none)"}, {"A", "y", "(none)"}}},
        {"lines before the first section make a section without a name",
         "k=0\r\n[A]\r\nk=1\r\n",
         {{"", "k", "0"}, {" ", "k", "0"}, {"A", "k", "1"}}},
        {"a section given twice is read where it first stands",
         "[A]\r\nx=1\r\n[a]\r\ny=2\r\n",
         {{"A", "x", "1"}, {"A", "y", "(none)"}}},
        {"blanks are space, tab, VT, FF and the end-of-file mark; names match in ASCII case only",
         "[\tA\t]\r\nk=\v1\x1a\f\r\n\xc9=2\r\n",
         {{"a", "k", "1"}, {"A", "\xe9", "(none)"}, {"A", "\xc9", "2"}}},
        {"a NUL ends a name and a value",
         "[A\0x]\r\nab\0cd=5\r\nz=a\0b\r\n"s,
         {{"A", "ab", "5"}, {"A", "z", "a"}}},
        {"quotes are taken off only when they match",
         "[A]\r\na=\"x\"\r\nb='y'\r\nc=\"z'\r\nd=\"\r\ne=\"\"\r\n",
         {{"A", "a", "x"}, {"A", "b", "y"}, {"A", "c", "\"z'"}, {"A", "d", "\""}, {"A", "e", ""}}},
        {"a UTF-8 mark: the text comes in the platform's code page",
         "\xef\xbb\xbf[A]\r\nk=caf\xc3\xa9\r\n",
         {{"A", "k", "caf" + e}}},
        {"FF FE: UTF-16LE, an odd last byte a character of its own",
         "\xff\xfe[\0A\0]\0\r\0\n\0k\0=\0\xe9\0v\0\r\0\n\0j\0=\0"
         "1"s,
         {{"A", "k", e + "v"}, {"A", "j", "1"}}},
        {"FE FF: UTF-16BE", "\xfe\xff\0[\0A\0]\0\r\0\n\0k\0=\0v"s, {{"A", "k", "v"}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = (dir.path() / "p.ini").string();
        dir.write("p.ini", c.file);
        for (const Read &r : c.reads)
            EXPECT_EQ(ReadText(path, r.section, r.key), r.expected) << r.section << "/" << r.key;
        CloseProfile(testProfile, path.c_str());
    }

    // A value in quotes cut by its buffer: the closing quote goes with one character more when
    // the buffer is as long as the value without its opening quote.
    TempDir dir;
    const std::string path = (dir.path() / "p.ini").string();
    dir.write("p.ini", "[A]\r\nq=\"abc\"\r\n");
    const std::pair<uint32_t, const char *> cuts[] = {{2, "a"}, {3, "ab"}, {4, "ab"}, {5, "abc"}};
    for (const auto &[capacity, expected] : cuts)
        EXPECT_EQ(ReadText(path, "A", "q", capacity), expected) << capacity;
    CloseProfile(testProfile, path.c_str());
}

TEST(IniTest, IntegersAreReadAsTheSystemReadsThem) {
    struct Case {
        const char *value;
        int32_t expected;
    };
    const Case cases[] = {
        {" 3", 3},
        {"+3", 3},
        {"3abc", 3},
        {"-1", -1},
        {"007", 7},
        {"99999999999", 1215752191},
        {"0x1F", 31},
        {"0X1F", 0},
        {"0o17", 15},
        {"0b101", 5},
        {"-0x10", -16},
        {"0x", 0},
        {"0b2", 0},
        {"+-3", 0},
        {"\x01\x02"
         "5",
         5},
        {"\"123\"", 123},
        {"0xFFFFFFFF", -1},
        {"-2147483649", 2147483647},
        // Only the first 29 characters count.
        {"000000000000000000000000000001", 0},
        {"123456789012345678901234567890", 1849262357},
        {"\"", 0},
        {"\"\"", -99},
        {"", -99},
    };
    TempDir dir;
    std::string file = "[A]\r\n";
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i)
        file += "k" + std::to_string(i) + "=" + cases[i].value + "\r\n";
    file += "bare\r\n";
    dir.write("p.ini", file);
    const std::string path = (dir.path() / "p.ini").string();
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i)
        EXPECT_EQ(
            ReadProfileInt(testProfile, path.c_str(), "A", ("k" + std::to_string(i)).c_str(), -99),
            cases[i].expected)
            << cases[i].value;
    EXPECT_EQ(ReadProfileInt(testProfile, path.c_str(), "A", "bare", -99), -99);
    CloseProfile(testProfile, path.c_str());
}

// Writes into files of every form: the key's line takes the value where it stands, the file
// keeps its encoding, a write of the value in place changes nothing, a line of a NUL alone goes
// out as an empty line.
TEST(IniTest, WritesKeepTheFormOfTheFile) {
    using namespace std::string_literals;
    struct Case {
        const char *name;
        std::string before;
        std::vector<Write> writes;
        std::string after;
    };
    const Case cases[] = {
        {"a line without = takes the value",
         "[A]\r\nx\r\nx=2\r\n",
         {{"A", "x", "9"}},
         "[A]\r\nx=9\r\nx=2\r\n"},
        {"lone CRs become CR LF", "[A]\rk=1\rj=2", {{"A", "k", "5"}}, "[A]\r\nk=5\r\nj=2\r\n"},
        {"the value in place: the file is not written",
         "[A]\n  k = 1 \n;c",
         {{"A", "k", "1"}},
         "[A]\n  k = 1 \n;c"},
        {"a line of a NUL alone becomes empty; one holding a NUL later stays as it reads",
         "[A]\r\n\0\r\nk=1\r\nz=a\0b  \r\n"s,
         {{"A", "k", "2"}},
         "[A]\r\n\r\nk=2\r\nz=a\0b  \r\n"s},
        {"a UTF-8 file stays UTF-8",
         "\xef\xbb\xbf[A]\r\nk=\xe2\x82\xac\r\n",
         {{"A", "n", "x"}},
         "\xef\xbb\xbf[A]\r\nk=\xe2\x82\xac\r\nn=x\r\n"},
        {"a UTF-16 file stays UTF-16, its lone surrogates kept",
         "\xff\xfe[\0A\0]\0\r\0\n\0k\0=\0\x00\xd8v\0\r\0\n\0"s,
         {{"A", "n", "x"}},
         "\xff\xfe[\0A\0]\0\r\0\n\0k\0=\0\x00\xd8v\0\r\0\n\0n\0=\0x\0\r\0\n\0"s},
        {"a section given twice takes the key where it first stands",
         "[A]\r\nx=1\r\n[B]\r\n[a]\r\ny=2\r\n",
         {{"A", "z", "3"}},
         "[A]\r\nx=1\r\nz=3\r\n[B]\r\n[a]\r\ny=2\r\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = (dir.path() / "p.ini").string();
        dir.write("p.ini", c.before);
        for (const Write &w : c.writes)
            EXPECT_EQ(WriteProfileText(testProfile, path.c_str(), w.section, w.key, w.value), 1);
        EXPECT_EQ(CloseProfile(testProfile, path.c_str()), 1);
        EXPECT_EQ(ReadFile(path), c.after);
    }

    // A value in the platform's code page goes into a UTF-8 file as UTF-8 and reads back.
    TempDir dir;
    const std::string path = (dir.path() / "p.ini").string();
    dir.write("p.ini", "\xef\xbb\xbf");
    const std::string e = onWindows ? "\xe9" : "\xc3\xa9";
    ASSERT_EQ(WriteProfileText(testProfile, path.c_str(), "A", "k", e.c_str()), 1);
    CloseProfile(testProfile, path.c_str());
    EXPECT_EQ(ReadFile(path), "\xef\xbb\xbf[A]\r\nk=\xc3\xa9\r\n");
    EXPECT_EQ(ReadText(path, "A", "k"), e);
    CloseProfile(testProfile, path.c_str());
}

// Where our writer departs from the system's: a value it writes reads back as written (the
// system's drops leading blanks, and its reader drops trailing ones and outer quotes), and names
// or values that would make other lines out of the file are refused.
TEST(IniTest, OurWriterReadsBackEveryValueAndRefusesLineBreaks) {
    TempDir dir;
    const std::string path = (dir.path() / "p.ini").string();
    const char *values[] = {" lead", "trail ", " both ", "\"quoted\"", "'single'",
                            "\"",    "\"\"",   "a\"b",   "\t"};
    for (const char *value : values) {
        ASSERT_EQ(WriteProfileText(testProfile, path.c_str(), "A", "k", value), 1) << value;
        CloseProfile(testProfile, path.c_str());
        EXPECT_EQ(ReadText(path, "A", "k"), value);
        CloseProfile(testProfile, path.c_str());
    }
    const std::string before = ReadFile(path);
    EXPECT_EQ(WriteProfileText(testProfile, path.c_str(), "A", "k", "x\r\nNextFile=9"), 0);
    EXPECT_EQ(WriteProfileText(testProfile, path.c_str(), "A", "k=x", "1"), 0);
    EXPECT_EQ(WriteProfileText(testProfile, path.c_str(), "A]", "k", "1"), 0);
    EXPECT_EQ(WriteProfileText(testProfile, path.c_str(), "A", "", "1"), 0);
    CloseProfile(testProfile, path.c_str());
    EXPECT_EQ(ReadFile(path), before);
}

} // namespace
} // namespace korval

namespace korval {
namespace {

// The names a flush may leave beside a file are told from every other name.
TEST(IniTest, ReplacementNamesAreKnownByTheirOwnForm) {
    struct Case {
        const char *file, *name;
        bool replacement;
    };
    const Case cases[] = {
        {"MANIFEST.TXT", "MANIFEST.TMP", true},   {"MANIFEST.TXT", "manifest.tmp", true},
        {"MANIFEST.TXT", "MANIFEST.T01", true},   {"MANIFEST.TXT", "Manifest.t42", true},
        {"MANIFEST.TXT", "MANIFEST.T99", true},   {"MANIFEST.TXT", "MANIFEST.T00", false},
        {"MANIFEST.TXT", "MANIFEST.T1", false},   {"MANIFEST.TXT", "MANIFEST.T100", false},
        {"MANIFEST.TXT", "MANIFEST.TXT", false},  {"MANIFEST.TXT", "MANIFEST.TOP", false},
        {"MANIFEST.TXT", "XMANIFEST.TMP", false}, {"MANIFEST.TXT", "MANIFEST.TMPX", false},
        {"MANIFEST.TXT", "MANIFEST.T5P", false},  {"MANIFEST.TXT", "MANIFESU.TMP", false},
        {"MANIFEST.TXT", "", false},              {"MANIFEST.TXT", "P", false},
        {"PROFILE", "PROFILE.TMP", true},         {"PROFILE", "PROFILE.T07", true},
        {"PROFILE", "PROFIL.TMP", false},         {"a.b.ini", "a.b.TMP", true},
        {"a.b.ini", "a.TMP", false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(IsProfileReplacementName(c.file, c.name), c.replacement)
            << c.file << " " << c.name;
    // Every name ProfileReplacementName gives is one.
    char name[4096 + 8];
    for (uint32_t attempt = 0; attempt <= 99; ++attempt) {
        ASSERT_TRUE(ProfileReplacementName("MANIFEST.TXT", attempt, name));
        EXPECT_TRUE(IsProfileReplacementName("MANIFEST.TXT", name)) << name;
    }
}

} // namespace
} // namespace korval
