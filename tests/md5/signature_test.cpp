// MD5SigFromFile: signatures of files across read-block boundaries, the host-relative path rule,
// and what a failed open reports.
#include "md5/signature.h"

#include "frame/report.h"
#include "korval.h"
#include "support/notice_recorder.h"
#include "support/private_host.h"
#include "support/signature.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <string.h>
#include <time.h>

#ifndef _WIN32
#include <errno.h>
#include <sys/stat.h>
#endif

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

namespace korval {
namespace {

using test::SignatureOf;

using test::notices;
using test::PrivateHost;
using test::TempDir;

constexpr char openFailure[] = "Error! Unable to open specified File for\r\nMD5 signature check: ";

std::string Separator() {
    return std::string(1, platform::PathSeparator);
}

std::string Bytes(size_t size) {
    std::string bytes(size, '\0');
    uint32_t s = static_cast<uint32_t>(size) * 2654435761u + 1;
    for (char &b : bytes)
        b = static_cast<char>((s = s * 1103515245u + 12345u) >> 23);
    return bytes;
}

std::string OpenFailureLog(const std::string &path, uint32_t number) {
    return openFailure + path + "\r\nError number: " + std::to_string(number) + "\r\n";
}

using SignatureTest = test::NoticeTest;

TEST_F(SignatureTest, SignsWholeFilesWhateverTheBlockBoundaries) {
    TempDir dir;
    const size_t block = SignatureReadBlockSize;
    for (size_t size :
         {size_t{0}, size_t{511}, size_t{512}, size_t{513}, size_t{1024}, block, 3 * block + 17}) {
        SCOPED_TRACE("size " + std::to_string(size));
        const std::string bytes = Bytes(size);
        const std::string path = dir.write("file.bin", bytes);
        char out[40];
        memset(out, 'X', sizeof out);
        memcpy(DefaultSession().errorText, "stale", 6);
        notices.clear();

        ASSERT_EQ(MD5SigFromFile(ReportToErrorLog, out, path.c_str()), 1);
        EXPECT_EQ(std::string(out), SignatureOf(bytes));
        EXPECT_EQ(out[33], 'X') << "wrote past the 33 bytes of the signature text";
        EXPECT_STREQ(DefaultSession().errorText, "");
        ExpectOneNotice(ProgressSignatureComputed);
    }
    char out[33];
    ASSERT_EQ(MD5SigFromFile(ReportToErrorLog, out, dir.write("empty", "").c_str()), 1);
    EXPECT_STREQ(out, "d41d8cd98f00b204e9800998ecf8427e");
}

TEST_F(SignatureTest, UnopenableFileIsReportedWithoutNotification) {
    using Export = int32_t(KORVAL_CALL *)(int32_t, char *, const char *);
    TempDir dir;
    const std::string missing = dir.withSeparator() + "missing.bin";
    for (Export call : {Export{MD5SigFromFile}, Export{ExtractMD5FromMD5File}}) {
        char out[40];
        memset(out, 'X', sizeof out);
        notices.clear();
        EXPECT_EQ(call(ReportToErrorLog, out, missing.c_str()), 0);
        // ERROR_FILE_NOT_FOUND and ENOENT are both 2.
        EXPECT_EQ(std::string(DefaultSession().errorText), OpenFailureLog(missing, 2));
        EXPECT_EQ(std::string(out, sizeof out), std::string(sizeof out, 'X'));
        EXPECT_TRUE(notices.empty());

        // A folder is no file on either platform.
        EXPECT_EQ(call(ReportToErrorLog, out, dir.path().string().c_str()), 0);
        EXPECT_EQ(std::string(DefaultSession().errorText)
                      .rfind(openFailure + dir.path().string() + "\r\n", 0),
                  0u)
            << DefaultSession().errorText;

        // Any other mode reports nothing, and the log stays cleared.
        EXPECT_EQ(call(2, out, missing.c_str()), 0);
        EXPECT_STREQ(DefaultSession().errorText, "");
        EXPECT_TRUE(notices.empty());
    }
}

TEST_F(SignatureTest, PathsThatDoNotFitTheirBufferAreRefusedWhole) {
    TempDir dir;
    const std::string base = dir.withSeparator();
    char out[33];

    // Exactly 259 bytes, the most the buffer holds, is signed; folders keep each name short.
    std::string folder = base;
    while (folder.size() + 101 < 259 - 8)
        folder += std::string(100, 'd') + Separator();
    std::filesystem::create_directories(folder);
    const std::string longest = folder + std::string(259 - folder.size(), 'f');
    ASSERT_EQ(longest.size(), 259u);
    std::ofstream(longest, std::ios::binary) << "edge";
    EXPECT_EQ(MD5SigFromFile(ReportToErrorLog, out, longest.c_str()), 1)
        << DefaultSession().errorText;
    EXPECT_EQ(std::string(out), SignatureOf("edge"));

    // One byte more is refused, not cut to a path that could name another file.
    const std::string tooLong = longest + "f";
    EXPECT_EQ(MD5SigFromFile(ReportToErrorLog, out, tooLong.c_str()), 0);
    EXPECT_EQ(std::string(DefaultSession().errorText),
              OpenFailureLog(tooLong, platform::PathTooLongError));
    EXPECT_EQ(ExtractMD5FromMD5File(ReportToErrorLog, out, tooLong.c_str()), 0);
    EXPECT_EQ(std::string(DefaultSession().errorText),
              OpenFailureLog(tooLong, platform::PathTooLongError));
}

TEST_F(SignatureTest, FileHeldOpenForWritingCannotBeOpenedOnWindows) {
    TempDir dir;
    const std::string path = dir.write("busy.bin", "busy");
    const platform::FileHandle writer = platform::OpenFile(
        path.c_str(), platform::FileWriteAccess, platform::FileShareRead | platform::FileShareWrite,
        platform::FileOpenExisting, nullptr);
    ASSERT_NE(writer, platform::InvalidFile);
    char out[33];
    const int32_t result = MD5SigFromFile(ReportToErrorLog, out, path.c_str());
    platform::CloseFile(writer);
    if (platform::PathSeparator == '\\') {
        EXPECT_EQ(result, 0);
        EXPECT_EQ(std::string(DefaultSession().errorText),
                  OpenFailureLog(path, 32)); // ERROR_SHARING_VIOLATION
    } else {
        // POSIX enforces no share modes.
        EXPECT_EQ(result, 1);
        EXPECT_EQ(std::string(out), SignatureOf("busy"));
    }
}

// In a private host: changes to the folder given first, then signs each further argument and
// writes one line per path, "result signature-or-log", to the answer file in the host folder.
KORVAL_CHILD(SignFromElsewhere) {
    std::filesystem::current_path(argv[0]);
    char host[PathBufferSize];
    HostDirectory(DefaultSession(), host);
    std::ofstream answer(std::string(host) + "answer.txt", std::ios::binary);
    for (int i = 1; i < argc; ++i) {
        char out[33] = "";
        const int32_t result = MD5SigFromFile(ReportToErrorLog, out, argv[i]);
        answer << result << ' ' << (result == 1 ? out : DefaultSession().errorText) << '\n';
    }
    return 0;
}

TEST(SignaturePathTest, NameWithoutSeparatorIsInTheHostFolderWhateverTheCurrentFolder) {
    PrivateHost host;
    TempDir elsewhere;
    host.dir().write("sig.bin", "in the host folder");
    elsewhere.write("sig.bin", "in the current folder");
    elsewhere.write("sub" + Separator() + "sig.bin", "below the current folder");
    const std::string hostPath = host.dir().withSeparator();
    const std::string rooted = Separator() + "korval-missing-" + std::to_string(::time(nullptr));
    // Fits its buffer alone, but not after the host folder.
    const std::string longName(250, 'n');

    ASSERT_EQ(host.run("SignFromElsewhere",
                       {elsewhere.path().string(), "sig.bin", "sub" + Separator() + "sig.bin",
                        "absent.bin", rooted, longName}),
              0);
    const std::string expected = "1 " + SignatureOf("in the host folder") + "\n" + "1 " +
                                 SignatureOf("below the current folder") + "\n" + "0 " +
                                 OpenFailureLog(hostPath + "absent.bin", 2) + "\n" +
                                 // Its only separator is its first character: opened unchanged.
                                 "0 " + OpenFailureLog(rooted, 2) + "\n" + "0 " +
                                 OpenFailureLog(longName, platform::PathTooLongError) + "\n";
    EXPECT_EQ(test::ReadFile(host.dir().path() / "answer.txt"), expected);
}

#ifndef _WIN32
// A FIFO would hold the open until a writer came and /dev/zero would be read for ever: both are
// refused at once, as CreateFileA refuses what is not a file.
TEST(SignatureOpenTest, FifosAndCharacterDevicesAreRefusedAtOnce) {
    TempDir dir;
    const std::string fifo = dir.withSeparator() + "pipe";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string &path : {fifo, std::string("/dev/zero")}) {
        char out[33] = "";
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(MD5SigFromFile(ReportToErrorLog, out, path.c_str()), 0);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
        EXPECT_EQ(std::string(DefaultSession().errorText), OpenFailureLog(path, EINVAL));
    }
}
#endif

} // namespace
} // namespace korval
