// ExtractResponse over spool files written by hand: what each kind of answer leaves on disk and
// reports, with an older body file and sidecar in the folder that every failure must leave alone.
#include "frame/report.h"
#include "frame/text.h"
#include "md5/signature.h"
#include "net/net.h"
#include "support/signature.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#endif

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace korval {
namespace {

using test::SignatureOf;

namespace fs = std::filesystem;
using test::TempDir;

constexpr char olderBody[] = "older body";
constexpr char olderSidecar[] = "older sidecar";

std::string Report(uint32_t number, const std::string &message) {
    return message + "\r\nError number: " + std::to_string(number) + "\r\n";
}

std::string Pattern(size_t size) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 7 + 3) % 251); // NULs and line ends included
    return bytes;
}

std::string Ok(const std::string &body) {
    return "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The answer as the receive splits it: the head (the whole answer when its head does not end
// in time) and the body.
std::pair<std::string, std::string> Split(const std::string &answer) {
    const size_t end = FindHeadEnd(reinterpret_cast<const uint8_t *>(answer.data()), answer.size());
    if (end == 0)
        return {answer, ""};
    return {answer.substr(0, end), answer.substr(end)};
}

// What the receive leaves for the extraction in dir: the head in the spool file (unless
// writeSpool is false), the body in its working file, still open, and signed when a sidecar is
// asked for. A working file that cannot be made is left out, as the receive does.
ReceivedBody Receive(const TempDir &dir, const std::string &answer, int32_t sidecarFlag,
                     bool writeSpool = true) {
    const auto [head, body] = Split(answer);
    if (writeSpool)
        dir.write("NETRECV.TXT", head);
    ReceivedBody received;
    EXPECT_TRUE(CopyText(received.path, (dir.withSeparator() + BodyTempName).c_str()));
    uint32_t error = 0;
    received.file =
        platform::OpenWorkingFile(received.path, platform::FileWriteAccess,
                                  platform::FileShareWrite, platform::FileCreateAlways, &error);
    received.notRegular =
        received.file == platform::InvalidFile && error == platform::NotRegularFileError;
    if (received.file != platform::InvalidFile && !body.empty()) {
        EXPECT_EQ(platform::WriteToFile(received.file, body.data(),
                                        static_cast<uint32_t>(body.size()), nullptr),
                  1);
    }
    if (sidecarFlag != 0) {
        EXPECT_TRUE(CopyText(received.signature, SignatureOf(body).c_str()));
    }
    return received;
}

// The extraction as a download calls it, through its own hold on the spool file (none when the
// file is missing).
int32_t ExtractWithSpool(char *request, const std::string &spool, int32_t sidecarFlag,
                         ReceivedBody &received) {
    const platform::FileHandle file =
        platform::OpenFile(spool.c_str(), platform::FileReadAccess, platform::FileShareRead,
                           platform::FileOpenExisting, nullptr);
    DefaultWorkingNames(DefaultSession().names);
    Reports reports;
    const int32_t result = ExtractResponse(DefaultSession(), reports, request, spool.c_str(), file,
                                           sidecarFlag, received);
    ReportFailures(DefaultSession(), ReportToErrorLog, reports);
    if (file != platform::InvalidFile)
        platform::CloseFile(file);
    return result;
}

int32_t Extract(const TempDir &dir, const std::string &answer, std::string request,
                int32_t sidecarFlag) {
    ReceivedBody received = Receive(dir, answer, sidecarFlag);
    request += "\n\n";
    const std::string spool = dir.withSeparator() + "NETRECV.TXT";
    ClearErrorText(DefaultSession());
    return ExtractWithSpool(request.data(), spool, sidecarFlag, received);
}

// One extraction in a folder that holds an older file.bin and file.MD5.
struct Extraction {
    TempDir dir;
    std::string spool;
    int32_t result = -1;
    std::string log;

    Extraction(const std::string &answer, std::string request = "GET /dir/file.bin HTTP/1.0",
               int32_t sidecarFlag = 0, bool writeSpool = true) {
        dir.write("file.bin", olderBody);
        dir.write("file.MD5", olderSidecar);
        spool = dir.withSeparator() + "NETRECV.TXT";
        ReceivedBody received = Receive(dir, answer, sidecarFlag, writeSpool);
        request += "\n\n";
        std::vector<char> buffer(request.begin(), request.end());
        buffer.push_back('\0');
        ClearErrorText(DefaultSession());
        result = ExtractWithSpool(buffer.data(), spool, sidecarFlag, received);
        log = DefaultSession().errorText;
    }
    std::string file(const std::string &name) const { return test::ReadFile(dir.path() / name); }
    bool exists(const std::string &name) const { return fs::exists(dir.path() / name); }
    // The older files as they were, no working file left, the spool file untouched.
    void ExpectNothingLost(const std::string &answer) const {
        EXPECT_EQ(file("file.bin"), olderBody);
        EXPECT_EQ(file("file.MD5"), olderSidecar);
        ExpectNoWorkingFiles();
        EXPECT_EQ(file("NETRECV.TXT"), Split(answer).first);
    }
    void ExpectNoWorkingFiles() const {
        EXPECT_FALSE(exists(BodyTempName));
        EXPECT_FALSE(exists(SidecarTempName));
    }
};

TEST(ExtractTest, TwoHundredsSaveExactlyTheBody) {
    const std::string big = Pattern(9000);
    const struct {
        const char *what;
        std::string answer;
        std::string body;
    } kCases[] = {
        {"length matches", Ok("hello"), "hello"},
        {"header name in any case", "HTTP/1.0 200 OK\r\ncontent-LENGTH:5\r\n\r\nhello", "hello"},
        {"an HTTP/1.1 answer", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", "hello"},
        {"another 2xx", "HTTP/1.0 203 Non-Authoritative\r\nContent-Length: 2\r\n\r\nok", "ok"},
        {"empty body", Ok(""), ""},
        {"binary body past the first block", Ok(big), big},
        // Without the header the whole body up to the close is the download, never the head.
        {"no length, short", "HTTP/1.0 200 OK\r\nServer: x\r\n\r\nhello", "hello"},
        {"no length, past the first block", "HTTP/1.0 200 OK\r\n\r\n" + big, big},
        {"no length, header text in the body", "HTTP/1.0 200 OK\r\n\r\nContent-Length: 3\r\nabc",
         "Content-Length: 3\r\nabc"},
        {"length header text in the body does not count",
         "HTTP/1.0 200 OK\r\nContent-Length: 23\r\n\r\nContent-Length: 999\r\n\r\n",
         "Content-Length: 999\r\n\r\n"},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.what);
        Extraction x(c.answer);
        EXPECT_EQ(x.result, 1) << x.log;
        EXPECT_EQ(x.log, "");
        EXPECT_EQ(x.file("file.bin"), c.body);
        EXPECT_EQ(x.file("file.MD5"), olderSidecar);
        EXPECT_EQ(x.file("NETRECV.TXT"), Split(c.answer).first) << "the spool file is only read";
        x.ExpectNoWorkingFiles();
    }
}

// The head must end inside its first HeadLimit bytes; a head that ends exactly there is whole.
TEST(ExtractTest, HeadEndingAtTheFirstBlocksEnd) {
    std::string head = "HTTP/1.0 200 OK\r\nX-Pad: ";
    const std::string tail = "\r\nContent-Length: 6\r\n\r\n";
    head += std::string(HeadLimit - head.size() - tail.size(), 'p') + tail;
    ASSERT_EQ(head.size(), HeadLimit);
    {
        Extraction x(head + "body!!");
        EXPECT_EQ(x.result, 1) << x.log;
        EXPECT_EQ(x.file("file.bin"), "body!!");
    }
    // One byte more and the head no longer ends in time.
    const std::string longer = "HTTP/1.0 200 OK\r\nX-Pad: p" + head.substr(24);
    Extraction x(longer + "body!!");
    EXPECT_EQ(x.result, 0);
    EXPECT_EQ(x.log,
              Report(512, std::string("Error! Server answered: HTTP/1.0 200 OK") + HeadTooLongText));
    x.ExpectNothingLost(longer + "body!!");
}

TEST(ExtractTest, FailuresReportAndLeaveTheOlderFiles) {
    const std::string request = "GET /dir/file.bin HTTP/1.0";
    const struct {
        const char *what;
        std::string answer;
        std::string log;
    } kCases[] = {
        {"one byte short", "HTTP/1.0 200 OK\r\nContent-Length: 6\r\n\r\nhello",
         Report(506, "Error! Extracted File does not match download size...")},
        {"one byte over", "HTTP/1.0 200 OK\r\nContent-Length: 4\r\n\r\nhello",
         Report(506, "Error! Extracted File does not match download size...")},
        // Read modulo 2^32 the length would be 5.
        {"length beyond 32 bits", "HTTP/1.0 200 OK\r\nContent-Length: 4294967301\r\n\r\nhello",
         Report(506, "Error! Extracted File does not match download size...")},
        {"negative length", "HTTP/1.0 200 OK\r\nContent-Length: -5\r\n\r\nhello",
         Report(524, "Error! The answer's length cannot be read: Content-Length: -5")},
        {"length beyond 64 bits",
         "HTTP/1.0 200 OK\r\nContent-Length: 18446744073709551621\r\n\r\nhello",
         Report(524, "Error! The answer's length cannot be read: Content-Length: "
                     "18446744073709551621")},
        {"404 without length", "HTTP/1.0 404 Not Found\r\n\r\n<h1>gone</h1>",
         Report(505, "Error! Requested File NOT FOUND: GET /dir/file.bin")},
        {"404 with length", "HTTP/1.0 404 Not Found\r\nContent-Length: 4\r\n\r\ngone",
         Report(505, "Error! Requested File NOT FOUND: GET /dir/file.bin")},
        {"server error", "HTTP/1.0 500 Internal Server Error\r\nContent-Length: 4\r\n\r\noops",
         Report(512, "Error! Server answered: HTTP/1.0 500 Internal Server Error")},
        {"redirection", "HTTP/1.1 301 Moved Permanently\r\nLocation: /x\r\n\r\n",
         Report(512, "Error! Server answered: HTTP/1.1 301 Moved Permanently; Location: /x")},
        {"redirection, header in lower case and padded",
         "HTTP/1.0 307 Temporary Redirect\r\nServer: s\r\nlocation: \t http://b/x.bin \r\n\r\n",
         Report(512, "Error! Server answered: HTTP/1.0 307 Temporary Redirect; Location: "
                     "http://b/x.bin")},
        {"redirection without a target", "HTTP/1.0 302 Found\r\n\r\n",
         Report(512, "Error! Server answered: HTTP/1.0 302 Found")},
        {"a target in the body does not count", "HTTP/1.0 303 See Other\r\n\r\nLocation: /x\r\n",
         Report(512, "Error! Server answered: HTTP/1.0 303 See Other")},
        {"only a redirection names its target",
         "HTTP/1.0 403 Forbidden\r\nLocation: /x\r\nContent-Length: 0\r\n\r\n",
         Report(512, "Error! Server answered: HTTP/1.0 403 Forbidden")},
        {"status cut short", "HTTP/1.0 20\r\n\r\nhello",
         Report(512, "Error! Server answered: HTTP/1.0 20")},
        {"no status line", "hello world",
         Report(512, "Error! Server answered: (no status line) hello world")},
        {"status line not at the start", "x\r\nHTTP/1.0 200 OK\r\n\r\nhello",
         Report(512, "Error! Server answered: (no status line) x")},
        {"no status line, control characters", std::string("\0\x01GIF\t89a\x7f\xe9\nmore", 14),
         Report(512, "Error! Server answered: (no status line) ??GIF?89a?\xe9")},
        {"no status line, cut", std::string(81, 'h') + "\r\n",
         Report(512, "Error! Server answered: (no status line) " + std::string(80, 'h'))},
        {"no status line, empty first line", "\r\nHTTP/1.0 200 OK\r\n\r\n",
         Report(512, "Error! Server answered: (no status line) ")},
        {"empty answer", "", Report(512, "Error! Server answered: (empty answer)")},
        {"status line cut to fit", "HTTP/1.0 500 " + std::string(3000, 'e') + "\r\n\r\n",
         Report(512, "Error! Server answered: HTTP/1.0 500 " + std::string(187, 'e'))},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.what);
        for (int32_t flag : {0, 1}) {
            Extraction x(c.answer, request, flag);
            EXPECT_EQ(x.result, 0);
            EXPECT_EQ(x.log, c.log);
            x.ExpectNothingLost(c.answer);
        }
    }
}

// A Location too long for the report is cut so that the error number still stands at its end;
// GetLastAnswer keeps the whole value.
TEST(ExtractTest, LongLocationIsCutInTheReportOnly) {
    const std::string target = "http://b.example/" + std::string(3000, 'l') + "/x.bin";
    const std::string answer =
        "HTTP/1.1 308 Permanent Redirect\r\nLocation: " + target + "\r\n\r\n";
    Extraction x(answer);
    EXPECT_EQ(x.result, 0);
    const std::string start =
        "Error! Server answered: HTTP/1.1 308 Permanent Redirect; Location: http://b.example/lll";
    EXPECT_EQ(x.log.rfind(start, 0), 0u) << x.log;
    const std::string end = "l\r\nError number: 512\r\n";
    ASSERT_GT(x.log.size(), end.size());
    EXPECT_EQ(x.log.substr(x.log.size() - end.size()), end);
    EXPECT_LE(x.log.size(), ReportTextSize + 2);
    char status[100], location[4001];
    EXPECT_EQ(GetLastAnswer(status, sizeof status, location, sizeof location), 1);
    EXPECT_EQ(std::string(status), "HTTP/1.1 308 Permanent Redirect");
    EXPECT_EQ(std::string(location), target);
}

// The answer record follows the last extraction, whatever it decided, and is refused to buffers
// that cannot take it.
TEST(ExtractTest, LastAnswerRecord) {
    const struct {
        const char *what;
        std::string answer;
        std::string request;
        int32_t result;
        std::string status, location;
    } kCases[] = {
        {"success", Ok("hello"), "GET /dir/file.bin HTTP/1.0", 1, "HTTP/1.0 200 OK", ""},
        {"redirection", "HTTP/1.1 302 Found\r\nLocation: /y/z.bin\r\n\r\n",
         "GET /dir/file.bin HTTP/1.0", 1, "HTTP/1.1 302 Found", "/y/z.bin"},
        {"first Location counts", "HTTP/1.1 302 Found\r\nLocation: /a\r\nLocation: /b\r\n\r\n",
         "GET /dir/file.bin HTTP/1.0", 1, "HTTP/1.1 302 Found", "/a"},
        {"a success with a Location", "HTTP/1.0 201 Created\r\nLocation: /n\r\n\r\n",
         "GET /dir/file.bin HTTP/1.0", 1, "HTTP/1.0 201 Created", "/n"},
        // Read even when the request is refused before the answer is looked at.
        {"request refused", "HTTP/1.0 404 Not Found\r\n\r\n", "GET /dir/ HTTP/1.0", 1,
         "HTTP/1.0 404 Not Found", ""},
        {"Location cut by the first block's end",
         "HTTP/1.0 301 Moved\r\nX: " + std::string(3960, 'p') + "\r\nLocation: /far/away",
         "GET /dir/file.bin HTTP/1.0", 1, "HTTP/1.0 301 Moved", ""},
        {"no status line", "hello", "GET /dir/file.bin HTTP/1.0", 0, "", ""},
        {"empty answer", "", "GET /dir/file.bin HTTP/1.0", 0, "", ""},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.what);
        // An answer from before, which every extraction replaces or forgets.
        { Extraction before("HTTP/1.0 301 Old\r\nLocation: /old\r\n\r\n"); }
        Extraction x(c.answer, c.request);
        char status[200] = "unwritten", location[200] = "unwritten";
        EXPECT_EQ(GetLastAnswer(status, sizeof status, location, sizeof location), c.result);
        EXPECT_EQ(std::string(status), c.result ? c.status : "unwritten");
        EXPECT_EQ(std::string(location), c.result ? c.location : "unwritten");
    }

    Extraction x("HTTP/1.1 302 Found\r\nLocation: /y/z.bin\r\n\r\n");
    char status[8] = "", location[4] = "";
    EXPECT_EQ(GetLastAnswer(status, sizeof status, location, sizeof location), 1);
    EXPECT_EQ(std::string(status), "HTTP/1.");
    EXPECT_EQ(std::string(location), "/y/");
    EXPECT_EQ(GetLastAnswer(status, 1, location, 1), 1);
    EXPECT_EQ(std::string(status), "");
    EXPECT_EQ(std::string(location), "");
    EXPECT_EQ(GetLastAnswer(nullptr, 8, location, sizeof location), 0);
    EXPECT_EQ(GetLastAnswer(status, sizeof status, nullptr, 4), 0);
    EXPECT_EQ(GetLastAnswer(status, 0, location, sizeof location), 0);
    EXPECT_EQ(GetLastAnswer(status, sizeof status, location, -1), 0);

    // A download that reaches no server leaves no answer behind it.
    EXPECT_EQ(DownloadDataHTTPGetIP(ReportToErrorLog, "127.9.9.127", "GET /x.bin HTTP/1.0", 0), 0);
    EXPECT_EQ(GetLastAnswer(status, sizeof status, location, sizeof location), 0);
}

TEST(ExtractTest, RequestGivesTheBodyNameOrIsRefused) {
    const std::string answer = Ok("hello");
    const std::string sep(1, platform::PathSeparator);
    {
        Extraction x(answer, "get /a/b/file.bin http/1.0\r\nHost: example");
        EXPECT_EQ(x.result, 1) << x.log;
        EXPECT_EQ(x.file("file.bin"), "hello");
    }
    {
        Extraction x(answer, "GET /dir/file.bin HTTP/1.1");
        EXPECT_EQ(x.result, 0);
        EXPECT_EQ(x.log,
                  Report(502, "Error with send (no HTTP 1.0): GET /dir/file.bin HTTP/1.1\n\n"));
        x.ExpectNothingLost(answer);
    }
    const struct {
        const char *what;
        std::string request;
        std::string name; // what follows the folder in the reported body path
    } kRefused[] = {
        {"path ending in a slash", "GET /dir/ HTTP/1.0", ""},
        {"no slash", "GET file.bin HTTP/1.0", ""},
        {"dot", "GET /dir/. HTTP/1.0", "."},
        {"dot dot", "GET /dir/.. HTTP/1.0", ".."},
        {"backslash", "GET /dir/..\\..\\evil.exe HTTP/1.0", "..\\..\\evil.exe"},
        {"colon: a stream or a drive", "GET /dir/file.bin:stream HTTP/1.0", "file.bin:stream"},
        {"device", "GET /dir/NUL HTTP/1.0", "NUL"},
        {"device with an extension", "GET /dir/con.txt HTTP/1.0", "con.txt"},
        {"numbered device", "GET /dir/Com1.log HTTP/1.0", "Com1.log"},
        {"the spool file", "GET /dir/netrecv.txt HTTP/1.0", "netrecv.txt"},
        {"a working file", "GET /dir/NETRECV.TMP HTTP/1.0", "NETRECV.TMP"},
        {"too long for a path", "GET /" + std::string(300, 'n') + " HTTP/1.0", ""},
    };
    for (const auto &c : kRefused) {
        SCOPED_TRACE(c.what);
        Extraction x(answer, c.request);
        EXPECT_EQ(x.result, 0);
        const std::string folder = x.dir.withSeparator();
        if (c.name.empty() && c.request.size() > 300) {
            EXPECT_EQ(x.log.rfind("Error opening output file: " + folder + "nnn", 0), 0u) << x.log;
            EXPECT_NE(x.log.find("\r\nError number: 503\r\n"), std::string::npos);
        } else {
            EXPECT_EQ(x.log, Report(503, "Error opening output file: " + folder + c.name));
        }
        x.ExpectNothingLost(answer);
    }
    // The request is cut before its protocol, then at the first blank after the last slash
    // before the query; the query (from the first '?') is no part of the name, whatever it holds.
    // The record of a resumable download names the partial by the same rule.
    const struct {
        const char *what;
        std::string request;
        std::string name;
    } kNamed[] = {
        {"words after the target", "GET /x/setup.exe version=1 HTTP/1.0", "setup.exe"},
        {"a query", "GET /dir/file.bin?x=1&y=2 HTTP/1.0", "file.bin"},
        {"slashes in the query", "GET /dir/file.bin?next=/a/b.iso HTTP/1.0", "file.bin"},
        {"a second '?'", "GET /dir/file.bin?a=?b HTTP/1.0", "file.bin"},
        {"an empty query", "GET /dir/file.bin? HTTP/1.0", "file.bin"},
        {"a colon and a backslash in the query", "GET /dir/file.bin?t=1:2&p=a\\b HTTP/1.0",
         "file.bin"},
        {"an absolute target with a query", "GET http://example/dir/file.bin?sig=ab%2Fc HTTP/1.0",
         "file.bin"},
        {"a '?' after the target", "GET /x/setup.exe version=1?/y HTTP/1.0", "setup.exe"},
    };
    for (const auto &c : kNamed) {
        SCOPED_TRACE(c.what);
        Extraction x(answer, c.request);
        EXPECT_EQ(x.result, 1) << x.log;
        EXPECT_EQ(x.file(c.name), "hello");
        char name[PathBufferSize];
        BodyNameOfRequest(c.request.c_str(), name);
        EXPECT_EQ(std::string(name), c.name);
    }
    // A query is no name either: what stands before it is judged as a name alone.
    const struct {
        const char *what;
        std::string request;
        std::string name;
    } kRefusedWithQuery[] = {
        {"a query right after the slash", "GET /dir/?x=1 HTTP/1.0", ""},
        {"dot dot before a query", "GET /dir/..?x=/file.bin HTTP/1.0", ".."},
        {"a device before a query", "GET /dir/NUL?x=1 HTTP/1.0", "NUL"},
        {"no slash before the query", "GET file.bin?x=/y.bin HTTP/1.0", ""},
    };
    for (const auto &c : kRefusedWithQuery) {
        SCOPED_TRACE(c.what);
        Extraction x(answer, c.request);
        EXPECT_EQ(x.result, 0);
        EXPECT_EQ(x.log, Report(503, "Error opening output file: " + x.dir.withSeparator() + c.name));
        x.ExpectNothingLost(answer);
    }
    // A missing file is reported with the target as asked, its query included.
    Extraction missing("HTTP/1.0 404 Not Found\r\n\r\n", "GET /dir/file.bin?x=1 HTTP/1.0");
    EXPECT_EQ(missing.result, 0);
    EXPECT_EQ(missing.log, Report(505, "Error! Requested File NOT FOUND: GET /dir/file.bin?x=1"));
}

TEST(ExtractTest, SidecarNamesTheBodyAndIsReplacedOnlyWhenComplete) {
    {
        Extraction x(Ok("hello"), "GET /dir/file.bin HTTP/1.0", 1);
        EXPECT_EQ(x.result, 1) << x.log;
        EXPECT_EQ(x.file("file.bin"), "hello");
        EXPECT_EQ(x.file("file.MD5"), SignatureOf("hello") + "\t*file.bin");
        x.ExpectNoWorkingFiles();
    }
    {
        // Without a length the whole body is signed, as after any other success.
        Extraction x("HTTP/1.0 200 OK\r\n\r\n" + Pattern(5000), "GET /dir/file.bin HTTP/1.0", 1);
        EXPECT_EQ(x.result, 1) << x.log;
        EXPECT_EQ(x.file("file.MD5"), SignatureOf(Pattern(5000)) + "\t*file.bin");
    }
    // Names longer than a 100-byte content buffer would hold are kept whole in the sidecar, up
    // to the longest whose path fits (that depends on where the temporary folder lies).
    Extraction probe(Ok("hello"));
    const size_t longest = 259 - probe.dir.withSeparator().size();
    for (size_t length : {size_t{65}, size_t{66}, longest}) {
        const std::string name = std::string(length - 4, 'n') + ".bin";
        Extraction x(Ok("hello"), "GET /dir/" + name + " HTTP/1.0", 1);
        EXPECT_EQ(x.result, 1) << x.log;
        EXPECT_EQ(x.file(name.substr(0, name.size() - 3) + "MD5"),
                  SignatureOf("hello") + "\t*" + name);
    }
    {
        // A name without a dot has no sidecar file; the older one stays.
        Extraction x(Ok("hello"), "GET /dir/README HTTP/1.0", 1);
        EXPECT_EQ(x.result, 1) << x.log;
        EXPECT_EQ(x.file("README"), "hello");
        EXPECT_EQ(x.file("file.MD5"), olderSidecar);
    }
    {
        // A body named like its own sidecar would be overwritten by it.
        Extraction x(Ok("hello"), "GET /dir/file.md5 HTTP/1.0", 1);
        EXPECT_EQ(x.result, 0);
        EXPECT_EQ(x.log,
                  Report(508, "Error opening output file: " + x.dir.withSeparator() + "file.MD5"));
        x.ExpectNothingLost(Ok("hello"));
    }
    {
        // A sidecar path that does not fit is refused before anything is replaced.
        const size_t folder = probe.dir.withSeparator().size();
        const std::string name = std::string(258 - folder - 2, 's') + ".b";
        Extraction x(Ok("hello"), "GET /" + name + " HTTP/1.0", 1);
        EXPECT_EQ(x.result, 0);
        EXPECT_NE(x.log.find("\r\nError number: 508\r\n"), std::string::npos) << x.log;
        EXPECT_FALSE(x.exists(name));
        x.ExpectNothingLost(Ok("hello"));
    }
}

// A folder standing where a working file goes: the body, or the sidecar, cannot be formed, and
// nothing the host had is touched.
TEST(ExtractTest, WorkingFilesThatCannotBeCreated) {
    for (const char *blocked : {BodyTempName, SidecarTempName}) {
        SCOPED_TRACE(blocked);
        Extraction x(Ok("hello"), "GET /dir/file.bin HTTP/1.0", 1, false);
        fs::create_directory(x.dir.path() / blocked);
        EXPECT_EQ(Extract(x.dir, Ok("hello"), "GET /dir/file.bin HTTP/1.0", 1), 0);
        const bool body = std::string(blocked) == BodyTempName;
        // The report names the working file whose name something else holds.
        EXPECT_EQ(std::string(DefaultSession().errorText),
                  Report(body ? 503 : 508,
                         "Error opening output file: " + x.dir.withSeparator() + blocked));
        EXPECT_EQ(x.file("file.bin"), olderBody);
        EXPECT_EQ(x.file("file.MD5"), olderSidecar);
        EXPECT_TRUE(fs::is_directory(x.dir.path() / blocked));
        EXPECT_FALSE(x.exists(body ? SidecarTempName : BodyTempName));
    }
}

// What the host may find when the final replacement fails: a folder standing where a file goes.
TEST(ExtractTest, ReplacementFailures) {
    {
        Extraction x(Ok("hello"), "GET /dir/taken HTTP/1.0", 0, false);
        fs::create_directory(x.dir.path() / "taken");
        EXPECT_EQ(Extract(x.dir, Ok("hello"), "GET /dir/taken HTTP/1.0", 0), 0);
        EXPECT_EQ(std::string(DefaultSession().errorText),
                  Report(503, "Error opening output file: " + x.dir.withSeparator() + "taken"));
        EXPECT_TRUE(fs::is_directory(x.dir.path() / "taken"));
        x.ExpectNoWorkingFiles();
    }
    {
        // The body is in place, but its sidecar cannot be: no sidecar may vouch for another body.
        Extraction x(Ok("hello"), "GET /dir/file.bin HTTP/1.0", 0, false);
        fs::remove(x.dir.path() / "file.MD5");
        fs::create_directory(x.dir.path() / "file.MD5");
        EXPECT_EQ(Extract(x.dir, Ok("hello"), "GET /dir/file.bin HTTP/1.0", 1), 0);
        EXPECT_EQ(std::string(DefaultSession().errorText),
                  Report(508, "Error opening output file: " + x.dir.withSeparator() + "file.MD5"));
        EXPECT_EQ(x.file("file.bin"), "hello");
        x.ExpectNoWorkingFiles();
    }
}

// Paths at the edge of their 260-byte buffers: 259 characters fit, 260 and 261 do not, for the
// body path and for the sidecar path formed from it.
TEST(ExtractTest, PathsAtTheBufferBounds) {
    const size_t folder = TempDir().withSeparator().size();
    for (size_t length : {259, 260, 261}) {
        SCOPED_TRACE(length);
        // The body path itself.
        const std::string name = std::string(length - folder - 4, 'b') + ".bin";
        Extraction body(Ok("hello"), "GET /" + name + " HTTP/1.0");
        EXPECT_EQ(body.result, length <= 259 ? 1 : 0) << body.log;
        if (length > 259) {
            EXPECT_NE(body.log.find("\r\nError number: 503\r\n"), std::string::npos) << body.log;
            body.ExpectNothingLost(Ok("hello"));
        }
        // A sidecar path of this length: the body name ends in ".b", the sidecar's in ".MD5".
        const std::string shortName = std::string(length - folder - 4, 's') + ".b";
        Extraction sidecar(Ok("hello"), "GET /" + shortName + " HTTP/1.0", 1);
        EXPECT_EQ(sidecar.result, length <= 259 ? 1 : 0) << sidecar.log;
        if (length > 259) {
            EXPECT_NE(sidecar.log.find("\r\nError number: 508\r\n"), std::string::npos)
                << sidecar.log;
            sidecar.ExpectNothingLost(Ok("hello"));
        } else {
            EXPECT_EQ(sidecar.file(shortName.substr(0, shortName.size() - 1) + "MD5"),
                      SignatureOf("hello") + "\t*" + shortName);
        }
    }
}

#ifdef _WIN32
// Another program holds the older body file open, without letting others delete it: the new body
// cannot take its place, the older copy survives and the failure is reported.
TEST(ExtractTest, BodyFileHeldOpenByAnotherHandle) {
    Extraction x(Ok("hello"), "GET /dir/file.bin HTTP/1.0", 1, false);
    const std::string body = (x.dir.path() / "file.bin").string();
    HANDLE held = CreateFileA(body.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    const int32_t result = Extract(x.dir, Ok("hello"), "GET /dir/file.bin HTTP/1.0", 1);
    CloseHandle(held);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(std::string(DefaultSession().errorText),
              Report(503, "Error opening output file: " + body));
    x.ExpectNothingLost(Ok("hello"));
}
#endif

TEST(ExtractTest, SpoolFileProblems) {
    {
        Extraction x("", "GET /dir/file.bin HTTP/1.0", 1, false);
        EXPECT_EQ(x.result, 0);
        EXPECT_EQ(x.log, Report(504, "Error opening input file: " + x.spool));
        EXPECT_EQ(x.file("file.bin"), olderBody);
        EXPECT_EQ(x.file("file.MD5"), olderSidecar);
        x.ExpectNoWorkingFiles();
    }
    // A spool path without a folder: the body's working file goes too.
    TempDir dir;
    ReceivedBody received = Receive(dir, Ok("hello"), 0);
    std::string request = "GET /dir/file.bin HTTP/1.0\n\n";
    ClearErrorText(DefaultSession());
    EXPECT_EQ(ExtractWithSpool(request.data(), "NETRECV.TXT", 0, received), 0);
    EXPECT_EQ(std::string(DefaultSession().errorText),
              Report(501, "Error with Download File / Location (no Backslash): NETRECV.TXT"));
    EXPECT_FALSE(fs::exists(dir.path() / BodyTempName));
}

} // namespace
} // namespace korval
