/*
 * Checks how errors become text and where that text goes: the session's error log or a message
 * box. Direct reports, single carried failures and lists of reports must give the same text in the
 * same order. The tests share the default session and one registered progress callback, so the
 * fixture resets both before each test. Further groups cover the limits of the log, its retrieval
 * by the host, and the delivery of progress notices.
 */
#include "frame/failure.h"
#include "frame/report.h"
#include "frame/text.h"
#include "support/notice_recorder.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

namespace korval {
namespace {

class ReportTest : public testing::Test {
  protected:
    // The log and the callback outlive a test, so text or a callback left by an earlier one would
    // otherwise show up in the next.
    void SetUp() override {
        ClearErrorText(DefaultSession());
        RegisterShowProgress(nullptr);
    }
    // The callbacks write to records shared between tests; unregistering here keeps later notices
    // out of them, also when an assertion ended the test early.
    void TearDown() override { RegisterShowProgress(nullptr); }
    // Copies the log, so a text kept as "before" does not change with later reports.
    static std::string Log() { return std::string(DefaultSession().errorText); }
};

TEST_F(ReportTest, EveryLibraryCodeHasItsMessageAndNumber) {
    struct Case {
        uint32_t code;
        uint32_t shown;
        const char *message;
    };
    // The numbers and texts are spelled out instead of computed, so a code inserted in the middle,
    // which would shift the numbers after it, fails here.
    const Case cases[] = {
        {ErrDownloadLocation, 501, "Error with Download File / Location (no Backslash): "},
        {ErrRequestNotHttp10, 502, "Error with send (no HTTP 1.0): "},
        {ErrOpenOutputFile, 503, "Error opening output file: "},
        {ErrOpenInputFile, 504, "Error opening input file: "},
        {ErrFileNotFound, 505, "Error! Requested File NOT FOUND: "},
        {ErrSizeMismatch, 506, "Error! Extracted File does not match download size..."},
        {ErrReopenForSignature, 507,
         "Error! Unable to re-open Extracted File for\r\nMD5 signature check..."},
        {ErrOpenSidecarFile, 508, "Error opening output file: "},
        {ErrNoHostName, 509, "Must supply a HostName!"},
        {ErrVerifyLookup, 510,
         "Verify: Unable to lookup Hostname - Please verify Internet Connection.\r\n"},
        {ErrDownloadLookup, 511,
         "Download: Unable to lookup Hostname - Please verify Internet Connection.\r\n"},
        {ErrServerStatus, 512, "Error! Server answered: "},
        {ErrCancelled, 513, "Download cancelled"},
        {ErrSecureConnection, 514, "Error! Secure connection failed: "},
        {ErrDigestMismatch, 515, "Error! Downloaded file does not match its expected signature: "},
        {ErrWorkingFilesInUse, 516, "Error! Working files in use by another download: "},
        {ErrProxyAuthentication, 517, "Error! Proxy refused: "},
        {ErrProxyTunnel, 518, "Error! Proxy refused the tunnel: "},
        {ErrResumeRefused, 519, "Error! The answer does not continue the partial download: "},
        {ErrSegmentRefused, 520, "Error! A segment's answer is not the range asked for: "},
        {ErrNoAddressOfFamily, 521, "Error! No address of the family asked for: "},
        {ErrProxyTunnelBroken, 522, "Error! Proxy's answer to CONNECT opens no tunnel: "},
        {ErrTransferCoding, 523, "Error! The answer's transfer coding cannot be read: "},
        {ErrAnswerLength, 524, "Error! The answer's length cannot be read: "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.shown);
        EXPECT_EQ(DisplayedErrorNumber(c.code), c.shown);
        ASSERT_NE(LibraryErrorMessage(c.code), nullptr);
        EXPECT_STREQ(LibraryErrorMessage(c.code), c.message);
    }
    // 0x17 is 23, and 501 + 23 is 524, the last number of the table; the code after it has no
    // message. A platform code such as 10061 has none either, which is how a caller can tell the
    // two kinds apart.
    EXPECT_EQ(LibraryErrorMessage(0x20000017u + 1), nullptr);
    EXPECT_EQ(LibraryErrorMessage(10061), nullptr);
}

TEST_F(ReportTest, PlatformCodesAreShownUnchanged) {
    // 0x1fffffff and the last value, which has each bit set but the flag, lie at the edges: a test
    // for "large" codes instead of for the flag bit would renumber the last one.
    const uint32_t codes[] = {0, 2, 10061, 111, 0x1fffffffu, 0xffffffffu & ~LibraryErrorFlag};
    for (uint32_t code : codes) {
        ClearErrorText(DefaultSession());
        ReportError(DefaultSession(), ReportToErrorLog, "ERROR: connect unsuccessful", code);
        EXPECT_EQ(Log(),
                  "ERROR: connect unsuccessful\r\nError number: " + std::to_string(code) + "\r\n");
    }
    // The largest value with the flag still fits the number buffer.
    ClearErrorText(DefaultSession());
    // Without the bit 0x20000000 the value is 3758096383, and 501 more gives 3758096884. Ten
    // digits is also the longest a 32-bit number gets.
    ReportError(DefaultSession(), ReportToErrorLog, "x", 0xffffffffu);
    EXPECT_EQ(Log(), "x\r\nError number: 3758096884\r\n");
}

TEST_F(ReportTest, LookupFailureLeavesAnEmptyLineBeforeItsNumber) {
    // The message brings its own line end and the number line starts with another, hence the empty
    // line between them.
    ReportLibraryError(DefaultSession(), ReportToErrorLog, ErrVerifyLookup);
    EXPECT_EQ(Log(), "Verify: Unable to lookup Hostname - Please verify Internet Connection.\r\n"
                     "\r\nError number: 510\r\n");
}

TEST_F(ReportTest, DetailFollowsTheMessage) {
    // The message already ends in a colon and a space, so the detail is joined to it without a
    // separator.
    ReportLibraryError(DefaultSession(), ReportToErrorLog, ErrOpenOutputFile, "C:\\dl\\setup.exe");
    EXPECT_EQ(Log(), "Error opening output file: C:\\dl\\setup.exe\r\nError number: 503\r\n");
}

TEST_F(ReportTest, ReportsOfOneCallStandInOrder) {
    // A second report is appended to the log; it does not replace the first.
    ReportError(DefaultSession(), ReportToErrorLog, "ERROR: WSAStartup unsuccessful", 10091);
    ReportLibraryError(DefaultSession(), ReportToErrorLog, ErrNoHostName);
    EXPECT_EQ(Log(), "ERROR: WSAStartup unsuccessful\r\nError number: 10091\r\n"
                     "Must supply a HostName!\r\nError number: 509\r\n");
}

TEST_F(ReportTest, OtherModesReportNothing) {
    ReportError(DefaultSession(), ReportToErrorLog, "kept", 1);
    const std::string before = Log();
    // An unknown mode must fall through to silence, not to one of the two outputs, so both
    // standard error and the log are checked.
    for (int32_t mode : {2, -1, 3, INT_MIN, INT_MAX}) {
        testing::internal::CaptureStderr();
        ReportLibraryError(DefaultSession(), mode, ErrNoHostName);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << mode;
        EXPECT_EQ(Log(), before) << mode;
    }
}

// A message box is modal on Windows; there it returns at once without a display, and the call
// goes on with the log untouched. On Linux the box is standard error.
TEST_F(ReportTest, MessageBoxModeShowsTheComposedTextAndLeavesTheLog) {
    // The log starts with text in it, so that both an unwanted append and an unwanted clear would
    // show.
    ReportError(DefaultSession(), ReportToErrorLog, "kept", 1);
    const std::string before = Log();
    testing::internal::CaptureStderr();
    ReportLibraryError(DefaultSession(), ReportToMessageBox, ErrNoHostName);
    const std::string shown = testing::internal::GetCapturedStderr();
#ifndef _WIN32
    // The box's title stands in brackets on a line of its own. The text keeps its inner CR LF, but
    // the end added for standard error is a plain newline.
    EXPECT_EQ(shown, "[KORVAL.DLL]\nMust supply a HostName!\r\nError number: 509\n");
#endif
    EXPECT_EQ(Log(), before);
}

TEST_F(ReportTest, OverlongTextIsCutButKeepsItsNumberLine) {
    const std::string detail(5000, 'p');
    // The detail is what gives way. Of the 1999 characters the message takes 31 and the number
    // line with its leading line end 19, which leaves 1949 of the 5000 for the detail.
    ReportLibraryError(DefaultSession(), ReportToErrorLog, ErrRequestNotHttp10, detail.c_str());
    const std::string log = Log();
    const std::string tail = "\r\nError number: 502\r\n";
    ASSERT_GT(log.size(), tail.size());
    EXPECT_EQ(log.substr(log.size() - tail.size()), tail);
    // The composition holds 1999 characters; the log adds its line end.
    EXPECT_EQ(log.size(), ReportTextSize - 1 + 2);
    EXPECT_EQ(log.rfind("Error with send (no HTTP 1.0): ppp", 0), 0u);
}

// One report is 1500 characters and 19 for the number line and line ends, 1519 in all. That is
// below the limit of a single composition, so the cut seen here comes from the log's own size. Ten
// of them would need 15190.
TEST_F(ReportTest, AFullLogIsNeverWrittenPastItsEnd) {
    const std::string text(1500, 'x');
    for (int i = 0; i < 10; ++i)
        ReportError(DefaultSession(), ReportToErrorLog, text.c_str(), 5);
    // The log is filled to its last usable character and still ends in its terminator; the reports
    // after the cut leave it as it is.
    EXPECT_EQ(strlen(DefaultSession().errorText), ErrorTextSize - 1);
    EXPECT_EQ(DefaultSession().errorText[ErrorTextSize - 1], '\0');
    // The first two reports are whole; the third is cut where the log ends.
    const std::string one = text + "\r\nError number: 5\r\n";
    EXPECT_EQ(Log().substr(0, 2 * one.size()), one + one);
}

TEST_F(ReportTest, RetrieveCopiesOrCutsTheLog) {
    struct Case {
        const char *log;
        int32_t capacity;
        const char *out;
        const char *logAfter;
    };
    // The capacity counts the terminator: "exact" needs 6, and with 5 only "exac" comes out. A cut
    // shortens the log itself to the same text, so at capacity 1 both end up empty.
    const Case cases[] = {
        {"", 100, "", ""},
        {"short log", 100, "short log", "short log"},
        {"exact", 6, "exact", "exact"},
        {"exact", 5, "exac", "exac"},
        {"123456789012345678901234567890", 10, "123456789", "123456789"},
        {"abc", 1, "", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.log);
        SCOPED_TRACE(c.capacity);
        ClearErrorText(DefaultSession());
        ASSERT_TRUE(CopyText(DefaultSession().errorText, c.log));
        // Eight guard bytes follow the capacity, to show a write past it.
        std::vector<char> out(static_cast<size_t>(c.capacity) + 8, '#');
        EXPECT_EQ(RetrieveErrorText(out.data(), c.capacity), out.data());
        EXPECT_STREQ(out.data(), c.out);
        // Nothing past the capacity is written.
        for (size_t i = static_cast<size_t>(c.capacity); i < out.size(); ++i)
            EXPECT_EQ(out[i], '#') << i;
        EXPECT_EQ(Log(), c.logAfter);
    }
}

TEST_F(ReportTest, RetrieveAfterACutGivesTheShortenedLog) {
    // A buffer of 10 takes 9 characters, and the rest is gone from the log for good: a later call
    // with ample room gets the same 9. A host that wants the full text must bring a large enough
    // buffer the first time.
    ASSERT_TRUE(CopyText(DefaultSession().errorText, "123456789012345678901234567890"));
    char small[10];
    RetrieveErrorText(small, sizeof small);
    char large[4000];
    EXPECT_STREQ(RetrieveErrorText(large, sizeof large), "123456789");
}

TEST_F(ReportTest, RetrieveWithNoCapacityWritesNothing) {
    ASSERT_TRUE(CopyText(DefaultSession().errorText, "log"));
    // No capacity is not the same as a capacity of 1: there is no room even for a terminator, so
    // neither the buffer nor the log is touched.
    for (int32_t capacity : {0, -1, INT_MIN}) {
        char out[4] = {'#', '#', '#', '#'};
        EXPECT_EQ(RetrieveErrorText(out, capacity), out);
        EXPECT_EQ(std::string(out, 4), "####");
    }
    EXPECT_EQ(RetrieveErrorText(nullptr, 10), nullptr);
    EXPECT_EQ(Log(), "log");
}

using test::notices;
using test::RecordNotice;

// A second callback with a record of its own, to show which one is registered.
std::vector<test::Notice> seenBySecond;
// A std::string cannot be made from a null pointer, so null is stored as empty text, and the flag
// beside it keeps the two apart.
void KORVAL_CALL RecordSecond(int32_t code, int32_t position, int32_t range, const char *text) {
    seenBySecond.push_back({code, position, range, text != nullptr, text != nullptr ? text : ""});
}

TEST_F(ReportTest, ProgressReachesTheRegisteredCallbackOnly) {
    // The records are globals the fixture does not reset, so the counts below depend on clearing
    // them first.
    notices.clear();
    seenBySecond.clear();
    NotifyProgress(DefaultSession(), ProgressVerifyStart, 50, 100,
                   nullptr); // nobody registered: nothing happens

    // Registering gives back the callback now in force, not the one before it, which was null
    // here.
    EXPECT_EQ(RegisterShowProgress(RecordNotice), RecordNotice);
    // Position and range are passed on as they are, without a clamp: a negative position and the
    // largest 32-bit range arrive unchanged.
    NotifyProgress(DefaultSession(), ProgressReceived, -7, 2147483647, nullptr);
    NotifyProgress(DefaultSession(), ProgressRequestText, 0, 100, "GET /a.exe ");
    ASSERT_EQ(notices.size(), 2u);
    // Plain numbers instead of the constants' names: they are what a host's callback receives, so
    // changing a constant must fail here.
    EXPECT_EQ(notices[0].code, 16);
    EXPECT_EQ(notices[0].position, -7);
    EXPECT_EQ(notices[0].range, 2147483647);
    EXPECT_FALSE(notices[0].hasText);
    EXPECT_EQ(notices[1].code, 0);
    EXPECT_TRUE(notices[1].hasText);
    EXPECT_EQ(notices[1].text, "GET /a.exe ");

    // There is one callback at a time; the second takes the first one's place, and the first
    // record stays at two notices.
    EXPECT_EQ(RegisterShowProgress(RecordSecond), RecordSecond);
    NotifyProgress(DefaultSession(), ProgressSignatureComputed, 100, 100, nullptr);
    EXPECT_EQ(notices.size(), 2u);
    EXPECT_EQ(seenBySecond.size(), 1u);

    EXPECT_EQ(RegisterShowProgress(nullptr), nullptr);
    NotifyProgress(DefaultSession(), ProgressSignatureRead, 100, 100, nullptr);
    EXPECT_EQ(notices.size(), 2u);
    EXPECT_EQ(seenBySecond.size(), 1u);
}

TEST_F(ReportTest, ProgressAndRetrieveLeaveTheLogAlone) {
    ASSERT_TRUE(CopyText(DefaultSession().errorText, "kept"));
    RegisterShowProgress(RecordNotice);
    NotifyProgress(DefaultSession(), ProgressVerifyStart, 50, 100, nullptr);
    // Larger than the text, because a retrieval into a smaller buffer would shorten the log.
    char out[100];
    RetrieveErrorText(out, sizeof out);
    EXPECT_EQ(Log(), "kept");
}

// A failure carried to the edge reads exactly as the report made where it happened.
TEST_F(ReportTest, FailureCarriedToTheEdgeReadsAsTheDirectReport) {
    ReportLibraryError(DefaultSession(), ReportToErrorLog, ErrOpenOutputFile, "C:\\dl\\a.exe");
    ReportError(DefaultSession(), ReportToErrorLog, "Error writing file!", 28);
    ReportLibraryError(DefaultSession(), ReportToErrorLog, ErrNoHostName);
    const std::string direct = Log();
    ClearErrorText(DefaultSession());

    // A default Failure means that nothing failed, and reporting it must not add even an empty
    // line.
    Failure none;
    EXPECT_FALSE(none.Failed());
    ReportFailure(DefaultSession(), ReportToErrorLog, none);
    EXPECT_EQ(Log(), "");
    ReportFailure(DefaultSession(), ReportToErrorLog,
                  LibraryFailure(ErrOpenOutputFile, "C:\\dl\\a.exe"));
    ReportFailure(DefaultSession(), ReportToErrorLog, PlatformFailure("Error writing file!", 28));
    ReportFailure(DefaultSession(), ReportToErrorLog, LibraryFailure(ErrNoHostName));
    EXPECT_EQ(Log(), direct);
}

// Several reports of one call, carried together: a note, a failure with a long detail, cleanups
// that fail after it. They read as the direct reports made in that order, in both modes, and the
// list is empty afterwards.
TEST_F(ReportTest, ReportsCarriedTogetherKeepTheirOrder) {
    // With the 24 characters of its message this detail comes to 2014, over the 1999 a composition
    // holds, so the carried report must be cut at the same place as the direct one.
    const std::string longDetail(1990, 'd');
    const char note[] = "the system's proxy setting is an automatic configuration script";
    auto direct = [&](int32_t mode) {
        ReportError(DefaultSession(), mode, "ERROR: WSAStartup unsuccessful", 10091);
        NoteInLog(DefaultSession(), mode, note);
        ReportLibraryError(DefaultSession(), mode, ErrServerStatus, longDetail.c_str());
        ReportError(DefaultSession(), mode, "ERROR: closesocket unsuccessful", 10038);
        ReportLibraryError(DefaultSession(), mode, ErrOpenOutputFile, "/dl/a.bin");
        ReportError(DefaultSession(), mode, "ERROR: WSACleanup unsuccessful", 10093);
    };
    auto carried = [&](Reports &reports) {
        reports.Add(PlatformFailure("ERROR: WSAStartup unsuccessful", 10091));
        reports.Note(note);
        reports.Add(LibraryFailure(ErrServerStatus, longDetail.c_str()));
        reports.Add(Failure{}); // nothing failed: nothing added
        reports.Add(PlatformFailure("ERROR: closesocket unsuccessful", 10038));
        reports.Add(LibraryFailure(ErrOpenOutputFile, "/dl/a.bin"));
        reports.Add(PlatformFailure("ERROR: WSACleanup unsuccessful", 10093));
    };

    direct(ReportToErrorLog);
    const std::string directLog = Log();
    ClearErrorText(DefaultSession());
    Reports reports;
    EXPECT_FALSE(reports.Failed());
    reports.Note(note);
    EXPECT_FALSE(reports.Failed()) << "a note is no failure";
    // Reporting empties the list, so the same object starts afresh; a note left in it would make
    // the count below 7.
    ReportFailures(DefaultSession(), ReportToErrorLog, reports);
    ClearErrorText(DefaultSession());
    carried(reports);
    EXPECT_TRUE(reports.Failed());
    // Seven calls, but the empty Failure is not kept. The note does count, although it does not
    // make the list failed.
    EXPECT_EQ(reports.Count(), 6);
    ReportFailures(DefaultSession(), ReportToErrorLog, reports);
    EXPECT_EQ(Log(), directLog);
    EXPECT_EQ(reports.Count(), 0);
    ReportFailures(DefaultSession(), ReportToErrorLog, reports);
    EXPECT_EQ(Log(), directLog) << "reported once";

    // Message boxes, one per failure in the same order; notes go to the log only.
    ClearErrorText(DefaultSession());
    testing::internal::CaptureStderr();
    direct(ReportToMessageBox);
    const std::string directBoxes = testing::internal::GetCapturedStderr();
    // The inner scope matters: edge makes its reports when it is destroyed, which has to happen
    // before the captured output is read.
    testing::internal::CaptureStderr();
    {
        EdgeReports edge(DefaultSession(), ReportToMessageBox);
        carried(edge);
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), directBoxes);
    EXPECT_EQ(Log(), "");
}

} // namespace
} // namespace korval
