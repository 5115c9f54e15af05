// The MD5 sidecar file: its path and content for a body file, and ExtractMD5FromMD5File reading a
// signature back out of a file.
#include "md5/signature.h"

#include "frame/report.h"
#include "korval.h"
#include "support/notice_recorder.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <string.h>

#include <filesystem>
#include <string>

namespace korval {
namespace {

using test::notices;
using test::TempDir;

// Follows an MD5 signature into a sidecar file and back out. FormSidecarFile builds only a path
// and content in memory, so the tests write the file themselves before ExtractMD5FromMD5File reads
// it, and one test makes the whole round trip from a signed body. The remaining tests cover the
// pieces this rests on: which bytes count as hex digits, and how the platform layer creates and
// opens files. The extraction tests also watch the session's error text and the recorded notices,
// which are reset before each case.
const std::string kDigits = "0123456789abcdef0123456789abcdef";
const std::string kUpper = "0123456789ABCDEF0123456789ABCDEF";

using ExtractTest = test::NoticeTest;

// Every case returns 1, even when no digits are found, so a caller has to look at the text itself
// to tell whether it holds a full signature.
TEST_F(ExtractTest, GivesTheFirstRunOf32DigitsElseTheTrailingRun) {
    // A run shorter than 32 counts only if it reaches the end of what was read, so 31 digits
    // followed by a line end give an empty text. The read stops at 4000 bytes: after 3990 dashes
    // only 10 digits are seen, while after 3968 dashes all 32 just fit and the "ff" behind them is
    // not seen. The literal with \xb0 is split because the escape would otherwise take in the
    // digits 7 and 8.
    const struct {
        const char *what;
        std::string content;
        std::string extracted;
    } kCases[] = {
        {"sidecar file", kDigits + "\t*setup.exe", kDigits},
        {"case kept", kUpper + "\r\n", kUpper},
        {"40 digits", kDigits + "01234567", kDigits},
        {"0x prefix", "0x" + kDigits, kDigits},
        {"shorter runs first", "ab 12-ff\r\n" + kUpper + " 99", kUpper},
        {"trailing run of 31", "sum: " + kDigits.substr(0, 31), kDigits.substr(0, 31)},
        {"line end after 31", "sum: " + kDigits.substr(0, 31) + "\r\n", ""},
        {"no digit counts beyond the ranges",
         "12g34 56\xb0"
         "78",
         "78"},
        {"empty file", "", ""},
        {"run cut by the single read", std::string(3990, '-') + kDigits, kDigits.substr(0, 10)},
        {"run ending at the read's end", std::string(3968, '-') + kDigits + "ff", kDigits},
    };
    TempDir dir;
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.what);
        const std::string path = dir.write("sum.MD5", c.content);
        char out[40];
        memset(out, 'X', sizeof out);
        memcpy(DefaultSession().errorText, "stale", 6);
        notices.clear();

        ASSERT_EQ(ExtractMD5FromMD5File(ReportToErrorLog, out, path.c_str()), 1);
        EXPECT_EQ(std::string(out), c.extracted);
        // At most 33 bytes may be written, 32 digits and the terminator, even when the file holds
        // a longer run.
        EXPECT_EQ(out[33], 'X');
        EXPECT_STREQ(DefaultSession().errorText, "");
        ExpectOneNotice(ProgressSignatureRead);
    }
}

TEST(IsHexDigitTest, OnlyTheThreeRangesCount) {
    // The characters just outside each range are here, such as '/' and ':' around the decimal
    // digits. 0xb0 and 0xe1 are '0' and 'a' with the top bit set, so they would pass if that bit
    // were dropped.
    const struct {
        unsigned char byte;
        int digit;
    } kCases[] = {{'0', 1}, {'9', 1}, {'a', 1}, {'f', 1}, {'A', 1},  {'F', 1},
                  {'/', 0}, {':', 0}, {'`', 0}, {'g', 0}, {'@', 0},  {'G', 0},
                  {'x', 0}, {' ', 0}, {'+', 0}, {0, 0},   {0xb0, 0}, {0xe1, 0}};
    for (const auto &c : kCases)
        EXPECT_EQ(IsHexDigit(c.byte), c.digit) << "byte " << int{c.byte};
}

TEST(SidecarFileTest, PathIsCutAfterTheLastDotAndContentNamesTheBody) {
    const std::string sep(1, platform::PathSeparator);
    const std::string root = sep + "srv" + sep + "files" + sep;
    const struct {
        std::string body;
        std::string sidecar;
        std::string name;
    } kCases[] = {
        {root + "report.exe", root + "report.MD5", "report.exe"},
        {root + "data.tar.gz", root + "data.tar.MD5", "data.tar.gz"},
        {root + "name.", root + "name.MD5", "name."},
        {root + "tools.new" + sep + "setup.exe", root + "tools.new" + sep + "setup.MD5",
         "setup.exe"},
        // A name longer than a short content buffer would hold is kept whole.
        {root + std::string(200, 'n') + ".bin", root + std::string(200, 'n') + ".MD5",
         std::string(200, 'n') + ".bin"},
    };
    char signature[SignatureTextSize];
    // The copy takes the terminator along with the 32 digits.
    memcpy(signature, kDigits.c_str(), sizeof signature);
    for (const auto &c : kCases) {
        SidecarFile sidecar;
        ASSERT_EQ(FormSidecarFile(c.body.c_str(), signature, &sidecar), SidecarForm::Formed)
            << c.body;
        EXPECT_STREQ(sidecar.path, c.sidecar.c_str());
        // The content has no line end after the name, so the comparison goes by the stored length.
        const std::string content = kDigits + "\t*" + c.name;
        EXPECT_EQ(std::string(sidecar.content, sidecar.length), content);
    }

    SidecarFile sidecar;
    // Without a dot there is no place to cut, and the result says so instead of adding an
    // extension.
    EXPECT_EQ(FormSidecarFile((root + "setup").c_str(), signature, &sidecar), SidecarForm::NoDot);
    // A dot in a folder's name does not count: the sidecar file would land outside the folder.
    EXPECT_EQ(FormSidecarFile((root + "tools.new" + sep + "setup").c_str(), signature, &sidecar),
              SidecarForm::NoDot);
    // 256 bytes ending in a dot give the longest sidecar path that fits, 259 bytes; one more does
    // not fit and is refused rather than cut.
    std::string body = root + std::string(256 - root.size() - 1, 'b') + ".";
    // The root takes 11 bytes, so 244 letters and the dot make 256, and "MD5" brings the path to
    // 259.
    EXPECT_EQ(FormSidecarFile(body.c_str(), signature, &sidecar), SidecarForm::Formed);
    EXPECT_EQ(strlen(sidecar.path), 259u);
    // Inserting after the root lengthens only the file name and keeps the dot last, so the length
    // is the only thing that changes: the path would now need 260 bytes and a terminator.
    body.insert(root.size(), "b");
    EXPECT_EQ(FormSidecarFile(body.c_str(), signature, &sidecar), SidecarForm::TooLong);
}

TEST(SidecarFileTest, WrittenSidecarYieldsTheBodysSignature) {
    TempDir dir;
    const std::string body = dir.write("setup.exe", std::string(5000, 'z'));
    char signature[SignatureTextSize];
    ASSERT_EQ(MD5SigFromFile(ReportToErrorLog, signature, body.c_str()), 1);
    SidecarFile sidecar;
    ASSERT_EQ(FormSidecarFile(body.c_str(), signature, &sidecar), SidecarForm::Formed);
    // The path is taken from the formed record, and its file name is checked first because the
    // next write names the file by hand. Both must mean the same file for the extraction below to
    // find it.
    const std::filesystem::path written = sidecar.path;
    ASSERT_EQ(written.filename(), "setup.MD5");
    dir.write("setup.MD5", std::string(sidecar.content, sidecar.length));

    char extracted[SignatureTextSize];
    ASSERT_EQ(ExtractMD5FromMD5File(ReportToErrorLog, extracted, sidecar.path), 1);
    EXPECT_STREQ(extracted, signature);
    // The 34 bytes are the 32 digits, the tab and the asterisk, so this file has 43 bytes in all.
    EXPECT_EQ(test::ReadFile(written).size(), 34 + strlen("setup.exe"));
}

// A sidecar file is created anew each time; an older one of the same name is replaced.
TEST(SidecarFileTest, CreateAlwaysMakesANewFileOrEmptiesAnOldOne) {
    TempDir dir;
    const std::string old = dir.write("old.MD5", "older content");
    const std::string fresh = dir.withSeparator() + "new.MD5";
    // One path exists with content and the other does not, and both must end as empty files. A
    // size of 0 for the old one shows that its content was dropped, not merely opened for writing.
    for (const std::string &path : {old, fresh}) {
        const platform::FileHandle file =
            platform::OpenFile(path.c_str(), platform::FileWriteAccess, platform::FileShareNone,
                               platform::FileCreateAlways, nullptr);
        ASSERT_NE(file, platform::InvalidFile) << path;
        platform::CloseFile(file);
        EXPECT_TRUE(std::filesystem::exists(path)) << path;
        EXPECT_EQ(std::filesystem::file_size(path), 0u) << path;
    }
    // Opening an existing file creates nothing: a missing one stays missing.
    uint32_t error = 0;
    const std::string missing = dir.withSeparator() + "missing.MD5";
    // This call passes a place for the error number, while the creating calls above pass null and
    // do without it.
    EXPECT_EQ(platform::OpenFile(missing.c_str(), platform::FileReadAccess, platform::FileShareRead,
                                 platform::FileOpenExisting, &error),
              platform::InvalidFile);
    EXPECT_EQ(error, 2u); // ERROR_FILE_NOT_FOUND, ENOENT
    EXPECT_FALSE(std::filesystem::exists(missing));
}

} // namespace
} // namespace korval
