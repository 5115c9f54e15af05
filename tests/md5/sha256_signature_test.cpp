// SHA256SigFromFile: files across read-block boundaries, the path rule and reports it shares with
// MD5SigFromFile (the report naming the SHA-256 check), and the SHA-256 sidecar's name and line.
#include "md5/signature.h"

#include "frame/report.h"
#include "korval.h"
#include "support/notice_recorder.h"
#include "support/private_host.h"
#include "support/signature.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <string.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace korval {
namespace {

using test::notices;
using test::PrivateHost;
using test::Sha256Of;
using test::TempDir;

// Compares the text and log that SHA256SigFromFile leaves with digests worked out by other means,
// and checks the sidecar former against fixed lines. Most tests call the function in this process
// and then read the default session's error text, which the next call overwrites, so each result
// is checked before another call is made. The path rule depends on the current folder, so it runs
// in a child process that writes its results to answer.txt for the parent test to compare.
constexpr char openFailure[] =
    "Error! Unable to open specified File for\r\nSHA-256 signature check: ";

// The path must be the one the function tried to open, so for a bare file name the caller passes
// the host folder already joined to it.
std::string OpenFailureLog(const std::string &path, uint32_t number) {
    return openFailure + path + "\r\nError number: " + std::to_string(number) + "\r\n";
}

// The content depends on the size alone, so a failing size gives the same bytes on every run. Each
// byte comes from bits 23 to 30 of the state, because the low bits of such a generator repeat
// after very few steps.
std::string Bytes(size_t size) {
    std::string bytes(size, '\0');
    uint32_t s = static_cast<uint32_t>(size) * 2654435761u + 1;
    for (char &b : bytes)
        b = static_cast<char>((s = s * 1103515245u + 12345u) >> 23);
    return bytes;
}

using Sha256SignatureTest = test::NoticeTest;

TEST_F(Sha256SignatureTest, SignsWholeFilesWhateverTheBlockBoundaries) {
    TempDir dir;
    const size_t block = SignatureReadBlockSize;
    // Sizes 63, 64 and 65 lie around SHA-256's own 64-byte block. The last three lie around the
    // read block: one byte short of it, exactly full, and three full blocks with a tail of 17
    // bytes.
    for (size_t size :
         {size_t{0}, size_t{63}, size_t{64}, size_t{65}, block - 1, block, 3 * block + 17}) {
        SCOPED_TRACE("size " + std::to_string(size));
        const std::string bytes = Bytes(size);
        const std::string path = dir.write("file.bin", bytes);
        char out[70];
        memset(out, 'X', sizeof out);
        // Six bytes copy the word with its terminator. The empty log expected below then proves
        // that a successful call clears what an earlier one left.
        memcpy(DefaultSession().errorText, "stale", 6);
        notices.clear();
        ASSERT_EQ(SHA256SigFromFile(ReportToErrorLog, out, path.c_str()), 1);
        EXPECT_EQ(std::string(out), Sha256Of(bytes));
        EXPECT_EQ(out[65], 'X') << "wrote past the 65 bytes of the signature text";
        EXPECT_STREQ(DefaultSession().errorText, "");
        ExpectOneNotice(ProgressSignatureComputed);
    }
    // Exactly 64 digits and the terminator. These two digests are written out, so they do not
    // depend on the helper used in the loop above.
    char out[65];
    ASSERT_EQ(SHA256SigFromFile(ReportToErrorLog, out, dir.write("abc", "abc").c_str()), 1);
    EXPECT_STREQ(out, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    ASSERT_EQ(SHA256SigFromFile(ReportToErrorLog, out, dir.write("empty", "").c_str()), 1);
    EXPECT_STREQ(out, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST_F(Sha256SignatureTest, FailuresAreReportedAsForMd5) {
    TempDir dir;
    const std::string missing = dir.withSeparator() + "missing.bin";
    char out[70];
    memset(out, 'X', sizeof out);
    EXPECT_EQ(SHA256SigFromFile(ReportToErrorLog, out, missing.c_str()), 0);
    EXPECT_EQ(std::string(DefaultSession().errorText),
              OpenFailureLog(missing, 2)); // ENOENT, ERROR_FILE_NOT_FOUND
    // All 70 bytes still hold the fill, so a failed open does not even terminate the caller's
    // buffer.
    EXPECT_EQ(std::string(out, sizeof out), std::string(sizeof out, 'X'));
    EXPECT_TRUE(notices.empty());

    // A folder must fail too, but only the start of the log is compared, which leaves the error
    // number open.
    EXPECT_EQ(SHA256SigFromFile(ReportToErrorLog, out, dir.path().string().c_str()), 0);
    EXPECT_EQ(std::string(DefaultSession().errorText)
                  .rfind(openFailure + dir.path().string() + "\r\n", 0),
              0u)
        << DefaultSession().errorText;

    // Any other mode reports nothing; a null buffer is refused before anything is opened.
    EXPECT_EQ(SHA256SigFromFile(2, out, missing.c_str()), 0);
    EXPECT_STREQ(DefaultSession().errorText, "");
    EXPECT_EQ(SHA256SigFromFile(ReportToErrorLog, nullptr, dir.write("a", "a").c_str()), 0);
    EXPECT_TRUE(notices.empty());

    // A path one byte too long for its buffer is refused whole, never cut.
    const std::string tooLong = dir.withSeparator() + std::string(260, 'f');
    EXPECT_EQ(SHA256SigFromFile(ReportToErrorLog, out, tooLong.c_str()), 0);
    EXPECT_EQ(std::string(DefaultSession().errorText),
              OpenFailureLog(tooLong, platform::PathTooLongError));
}

// The first argument is the folder to change to and the others are paths to sign. The answer file
// is named through the host folder, so the change of folder does not move it, and binary mode
// keeps the log's carriage returns as they are.
KORVAL_CHILD(Sha256FromElsewhere) {
    std::filesystem::current_path(argv[0]);
    char host[PathBufferSize];
    HostDirectory(DefaultSession(), host);
    std::ofstream answer(std::string(host) + "answer.txt", std::ios::binary);
    for (int i = 1; i < argc; ++i) {
        char out[65] = "";
        const int32_t result = SHA256SigFromFile(ReportToErrorLog, out, argv[i]);
        // A log already ends in its own line end, so a failed path leaves an extra line feed,
        // which the parent test expects.
        answer << result << ' ' << (result == 1 ? out : DefaultSession().errorText) << '\n';
    }
    return 0;
}

// Both folders hold a file of the same name with different content, so the digest alone tells
// which one was opened.
TEST(Sha256SignaturePathTest, NameWithoutSeparatorIsInTheHostFolder) {
    PrivateHost host;
    TempDir elsewhere;
    host.dir().write("sig.bin", "in the host folder");
    elsewhere.write("sig.bin", "in the current folder");
    ASSERT_EQ(host.run("Sha256FromElsewhere", {elsewhere.path().string(), "sig.bin", "absent.bin"}),
              0);
    EXPECT_EQ(test::ReadFile(host.dir().path() / "answer.txt"),
              "1 " + Sha256Of("in the host folder") + "\n0 " +
                  OpenFailureLog(host.dir().withSeparator() + "absent.bin", 2) + "\n");
}

TEST(Sha256SidecarTest, WholeNamePlusExtensionAndOneSha256sumLine) {
    const std::string folder = std::string("dir") + platform::PathSeparator;
    // A reference to an array binds only to a literal of exactly that size, so this compiles only
    // while Sha256TextSize is 65, the 64 digits and the terminator.
    const char(&digits)[Sha256TextSize] =
        "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    const struct {
        const char *name;
        const char *line;
    } cases[] = {
        {"a.tar.gz",
         "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad  a.tar.gz\n"},
        {"noext", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad  noext\n"},
        {"x.sha256",
         "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad  x.sha256\n"},
        // sha256sum's escaped form: a leading backslash, then \\n for a line feed.
        {"two\nlines",
         "\\ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad  two\\nlines\n"},
    };
    for (const auto &c : cases) {
        Sha256SidecarFile sidecar;
        ASSERT_TRUE(FormSha256SidecarFile((folder + c.name).c_str(), digits, &sidecar));
        // The extension is added and never replaces one, so x.sha256 becomes x.sha256.sha256.
        EXPECT_EQ(std::string(sidecar.path), folder + c.name + ".sha256");
        EXPECT_EQ(std::string(sidecar.content, sidecar.length), c.line);
    }
    // A sidecar path that would not fit is refused, not cut.
    Sha256SidecarFile sidecar;
    // The extension takes 7 bytes and the terminator one more. A name of PathBufferSize - 8 bytes
    // therefore fills the buffer exactly, and this one is a byte too long.
    EXPECT_FALSE(
        FormSha256SidecarFile(std::string(PathBufferSize - 7, 'n').c_str(), digits, &sidecar));
    EXPECT_TRUE(
        FormSha256SidecarFile(std::string(PathBufferSize - 8, 'n').c_str(), digits, &sidecar));
}

} // namespace
} // namespace korval
