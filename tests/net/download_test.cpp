// Downloads against the scripted server inside the private network namespace. Each download runs
// in a private copy of the test executable, so that NETRECV.TXT and the body file land in a host
// folder of the test's own; the copy writes what it saw into outcome.txt there.
#include "frame/path.h"
#include "frame/report.h"
#include "md5/signature.h"
#include "net/download_host.h"
#include "net/net.h"
#include "support/http_server.h"
#include "support/notice_recorder.h"
#include "support/private_host.h"
#include "support/signature.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace korval {
namespace {

namespace fs = std::filesystem;
using test::Download;
using test::downloadConnected;
using test::downloadStart;
using test::HttpServer;
using test::Notice;
using test::Ok;
using test::Outcome;
using test::Pattern;
using test::Report;
using test::ServerScript;
using test::Variant;

// The 16s of a download whose pieces each arrive in a receive of their own, the last for the
// receive that gives 0.
std::vector<Notice> Received(const std::vector<std::string> &pieces, int32_t range) {
    std::vector<Notice> out;
    int32_t total = 0;
    for (const std::string &piece : pieces) {
        total += static_cast<int32_t>(piece.size());
        out.push_back({ProgressReceived, total, range, false, ""});
    }
    out.push_back({ProgressReceived, total, range, false, ""});
    return out;
}

std::vector<Notice> Concat(std::vector<Notice> a, const std::vector<Notice> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

const std::string request = "GET /dir/file.bin HTTP/1.0\r\nHost: example\r\nUser-Agent: test";
const Notice requestShown{ProgressRequestText, 0, 100, true, "GET /dir/file.bin "};

TEST(DownloadTest, BothVariantsSendTheRequestOnceAndSaveTheBody) {
    for (Variant variant : {Variant::HostName, Variant::AddressText}) {
        SCOPED_TRACE(variant == Variant::HostName ? "host name" : "address");
        ServerScript script;
        script.answerAfter = "\r\n\r\n";
        script.pieces = {Ok("hello")};
        HttpServer server("127.0.3.1", script);
        ASSERT_TRUE(server.listening()) << server.error();
        Download d;
        const Outcome o = d.run(variant, "127.0.3.1", request, 1);
        EXPECT_EQ(o.result, 1) << o.log;
        EXPECT_EQ(o.log, "");
        ASSERT_TRUE(server.waitForConnections(1));
        const std::string wire =
            request + "\r\n\r\n" + (variant == Variant::AddressText ? std::string(1, '\0') : "");
        EXPECT_EQ(server.connections()[0].received, wire);
        EXPECT_TRUE(server.connections()[0].closedByClient);
        EXPECT_EQ(d.file("file.bin"), "hello");
        EXPECT_EQ(d.file("file.MD5").substr(32), "\t*file.bin");
        EXPECT_FALSE(d.exists("NETRECV.TXT"));
        ASSERT_GE(o.notices.size(), 4u);
        EXPECT_EQ(std::vector<Notice>(o.notices.begin(), o.notices.begin() + 3),
                  (std::vector<Notice>{downloadStart, downloadConnected, requestShown}));
        EXPECT_EQ(o.notices.back().position, o.notices[o.notices.size() - 2].position);
        EXPECT_EQ(o.notices.back().position, static_cast<int32_t>(Ok("hello").size()));
    }
}

// Whatever line ends the host's text has, or lacks at its end, the head on the wire has CR LF
// line ends and ends in an empty line; what the host is shown and the body name stay its own.
TEST(DownloadTest, HeadsEndInAnEmptyLineWhateverTheTextEndsWith) {
    const struct {
        std::string text;
        std::string wire;
    } kHeads[] = {
        {"GET /dir/file.bin HTTP/1.0", "GET /dir/file.bin HTTP/1.0\r\n\r\n"},
        {"GET /dir/file.bin HTTP/1.0\r\n", "GET /dir/file.bin HTTP/1.0\r\n\r\n"},
        {"GET /dir/file.bin HTTP/1.0\r\n\r\n", "GET /dir/file.bin HTTP/1.0\r\n\r\n"},
        {"GET /dir/file.bin HTTP/1.0\n\n", "GET /dir/file.bin HTTP/1.0\r\n\r\n"},
        {"GET /dir/file.bin HTTP/1.0\r\nHost: h", "GET /dir/file.bin HTTP/1.0\r\nHost: h\r\n\r\n"},
        {"GET /dir/file.bin HTTP/1.0\nHost: h\nUser-Agent: u\n",
         "GET /dir/file.bin HTTP/1.0\r\nHost: h\r\nUser-Agent: u\r\n\r\n"},
        {"GET /dir/file.bin HTTP/1.0\r\nHost: h\nUser-Agent: u\r\n\r\n\r",
         "GET /dir/file.bin HTTP/1.0\r\nHost: h\r\nUser-Agent: u\r\n\r\n"},
        // A CR of the host's own stays where it is; only a LF without one before it gains one.
        {"GET /dir/file.bin HTTP/1.0\r\r\nX: a\rb",
         "GET /dir/file.bin HTTP/1.0\r\r\nX: a\rb\r\n\r\n"},
    };
    ServerScript script;
    script.answerAfter = "\r\n\r\n";
    script.pieces = {Ok("hello")};
    HttpServer server("127.0.3.10", script);
    ASSERT_TRUE(server.listening()) << server.error();
    size_t served = 0;
    for (const auto &c : kHeads) {
        for (Variant variant : {Variant::HostName, Variant::AddressText}) {
            SCOPED_TRACE(::testing::PrintToString(c.text) +
                         (variant == Variant::HostName ? " by name" : " by address"));
            Download d;
            const Outcome o = d.run(variant, "127.0.3.10", c.text, 1, true, "answer");
            EXPECT_EQ(o.result, 1) << o.log;
            ASSERT_TRUE(server.waitForConnections(++served));
            EXPECT_EQ(server.connections()[served - 1].received,
                      c.wire + (variant == Variant::AddressText ? std::string(1, '\0') : ""));
            ASSERT_GE(o.notices.size(), 3u);
            EXPECT_EQ(o.notices[2], requestShown);
            EXPECT_EQ(d.file("file.bin"), "hello");
            EXPECT_EQ(d.file("steps.txt"), "answer 1 [HTTP/1.0 200 OK] []\n");
        }
    }
}

// GetLastAnswer gives the status line and Location of the last download's answer, and nothing
// once a download received none.
TEST(DownloadTest, LastAnswerOfTheDownload) {
    const struct {
        const char *what;
        std::string answer;
        std::string target;
        std::string steps;
    } kCases[] = {
        {"redirection",
         "HTTP/1.1 301 Moved Permanently\r\nLocation:  http://b.example/x.bin \r\n\r\n",
         "127.0.3.11", "answer 1 [HTTP/1.1 301 Moved Permanently] [http://b.example/x.bin]\n"},
        {"success", Ok("hello"), "127.0.3.11", "answer 1 [HTTP/1.0 200 OK] []\n"},
        {"not found", "HTTP/1.0 404 Not Found\r\n\r\n", "127.0.3.11",
         "answer 1 [HTTP/1.0 404 Not Found] []\n"},
        {"no status line", "hello", "127.0.3.11", "answer 0 [unwritten] [unwritten]\n"},
        {"empty answer", "", "127.0.3.11", "answer 0 [unwritten] [unwritten]\n"},
        {"refused connection", "", "127.9.9.127", "answer 0 [unwritten] [unwritten]\n"},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.what);
        ServerScript script;
        if (!c.answer.empty())
            script.pieces = {c.answer};
        HttpServer server("127.0.3.11", script);
        ASSERT_TRUE(server.listening()) << server.error();
        Download d;
        (void)d.run(Variant::AddressText, c.target, request, 1, false, "answer");
        EXPECT_EQ(d.file("steps.txt"), c.steps);
    }
}

TEST(DownloadTest, OneNotificationPerReceiveWithTheFirstBlocksRange) {
    const std::string body = Pattern(2000);
    const std::string head = "HTTP/1.0 200 OK\r\nContent-Length: 2000\r\n\r\n";
    const struct {
        const char *what;
        std::vector<std::string> pieces;
        int32_t range;
    } kCases[] = {
        {"header in the first block", {head + body.substr(0, 1000), body.substr(1000)}, 2000},
        {"header name in lower case", {"HTTP/1.0 200 OK\r\ncontent-length:5\r\n\r\n", "hello"}, 5},
        {"header only in a later block",
         {"HTTP/1.0 200 OK\r\n", "Content-Length: 5\r\n\r\nhello"},
         100000},
        {"header cut by the first block's end",
         {"HTTP/1.0 200 OK\r\nContent-Le", "ngth: 5\r\n\r\nhello"},
         100000},
        // A head of exactly one receive block.
        {"head ending at the first block's end",
         {"HTTP/1.0 200 OK\r\nContent-Length: 5\r\nX-Pad: " + std::string(1460 - 47, 'p') +
              "\r\n\r\n",
          "hello"},
         5},
    };
    Download d;
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.what);
        ServerScript script;
        script.answerAfter = "\r\n\r\n";
        script.pieces = c.pieces;
        script.pause = std::chrono::milliseconds(100);
        HttpServer server("127.0.3.2", script);
        ASSERT_TRUE(server.listening()) << server.error();
        ASSERT_LE(c.pieces[0].size(), 1460u);
        const Outcome o = d.run(Variant::AddressText, "127.0.3.2", request);
        EXPECT_EQ(o.result, 1) << o.log;
        EXPECT_EQ(o.notices, Concat({downloadStart, downloadConnected, requestShown},
                                    Received(c.pieces, c.range)));
        std::string answer;
        for (const std::string &piece : c.pieces)
            answer += piece;
        EXPECT_EQ(d.file("file.bin"), answer.substr(answer.find("\r\n\r\n") + 4));
    }
    // Without a callback nothing is scanned or notified, and the download is the same.
    ServerScript script;
    script.pieces = kCases[0].pieces;
    HttpServer server("127.0.3.3", script);
    ASSERT_TRUE(server.listening()) << server.error();
    const Outcome o = d.run(Variant::HostName, "127.0.3.3", request, 0, false);
    EXPECT_EQ(o.result, 1) << o.log;
    EXPECT_TRUE(o.notices.empty());
    EXPECT_EQ(d.file("file.bin"), body);
}

TEST(DownloadTest, BodySizesAtTheBlockBoundaries) {
    Download d;
    for (size_t size : {0, 1, 1459, 1460, 1461, 3999, 4000, 4001, 70000}) {
        for (bool withLength : {true, false}) {
            SCOPED_TRACE(std::to_string(size) + (withLength ? " with length" : " without"));
            const std::string body = Pattern(size);
            ServerScript script;
            script.pieces = {withLength ? Ok(body) : "HTTP/1.0 200 OK\r\n\r\n" + body};
            HttpServer server("127.0.3.4", script);
            ASSERT_TRUE(server.listening()) << server.error();
            const Outcome o = d.run(Variant::AddressText, "127.0.3.4", request, 0, false);
            EXPECT_EQ(o.result, 1) << o.log;
            EXPECT_EQ(d.file("file.bin"), body);
            EXPECT_FALSE(d.exists("NETRECV.TXT"));
        }
    }
}

TEST(DownloadTest, FailuresReportInOrderAndKeepTheOlderFiles) {
    {
        // Nobody listens there: refused.
        Download d;
        const Outcome o = d.run(Variant::AddressText, "127.9.9.127", request, 1);
        EXPECT_EQ(o.result, 0);
        EXPECT_EQ(o.log, Report(test::ConnectionRefused, "ERROR: connect unsuccessful"));
        EXPECT_EQ(o.notices, std::vector<Notice>{downloadStart});
        EXPECT_FALSE(d.exists("NETRECV.TXT"));
        d.ExpectOlderFilesKept();
    }
    {
        Download d;
        const Outcome o = d.run(Variant::HostName, "no-such-host.korval.invalid", request, 1);
        EXPECT_EQ(o.result, 0);
        EXPECT_EQ(o.log, Report(511, "Download: Unable to lookup Hostname - Please verify "
                                     "Internet Connection.\r\n"));
        EXPECT_EQ(o.notices, std::vector<Notice>{downloadStart});
        EXPECT_FALSE(d.exists("NETRECV.TXT"));
        d.ExpectOlderFilesKept();
    }
    {
        // The connection breaks mid-body: the spool file keeps what arrived.
        const std::vector<std::string> pieces = {"HTTP/1.0 200 OK\r\nContent-Length: 9000\r\n\r\n",
                                                 Pattern(1000)};
        ServerScript script;
        script.pieces = pieces;
        // Not a multiple of the download's 100 ms receive slices: under Wine a reset that lands
        // in the instant between two slices is taken up by the wineserver and then looks like a
        // close (Windows keeps it for the next receive).
        script.pause = std::chrono::milliseconds(150);
        script.end = ServerScript::End::Reset;
        HttpServer server("127.0.3.5", script);
        ASSERT_TRUE(server.listening()) << server.error();
        Download d;
        const Outcome o = d.run(Variant::AddressText, "127.0.3.5", request, 1);
        EXPECT_EQ(o.result, 0);
        EXPECT_EQ(o.log, Report(0, "Socket Error"));
        EXPECT_EQ(d.file("NETRECV.TXT"), pieces[0] + pieces[1]);
        ASSERT_FALSE(o.notices.empty());
        EXPECT_EQ(o.notices.back(),
                  (Notice{ProgressReceived, static_cast<int32_t>(pieces[0].size() + 1000), 9000,
                          false, ""}));
        d.ExpectOlderFilesKept();
    }
    {
        // The spool file cannot be created: a folder has its name. It is refused, named, before
        // the connection.
        ServerScript script;
        script.pieces = {Ok("hello")};
        HttpServer server("127.0.3.6", script);
        ASSERT_TRUE(server.listening()) << server.error();
        Download d;
        fs::create_directory(d.host.dir().path() / "NETRECV.TXT");
        const Outcome o = d.run(Variant::AddressText, "127.0.3.6", request, 1);
        EXPECT_EQ(o.result, 0);
        EXPECT_EQ(o.log, Report(503, "Error opening output file: " + d.host.dir().withSeparator() +
                                         "NETRECV.TXT"));
        EXPECT_TRUE(o.notices.empty());
        EXPECT_TRUE(server.connections().empty());
        d.ExpectOlderFilesKept();
    }
    const struct {
        const char *what;
        std::string answer;
        std::string request;
        std::string log;
    } kAnswers[] = {
        {"closed without an answer", "", request,
         Report(512, "Error! Server answered: (empty answer)")},
        {"no status line", "<html>moved</html>", request,
         Report(512, "Error! Server answered: (no status line) <html>moved</html>")},
        {"redirection", "HTTP/1.1 302 Found\r\nLocation: http://b.example/file.bin\r\n\r\n",
         request,
         Report(512, "Error! Server answered: HTTP/1.1 302 Found; Location: "
                     "http://b.example/file.bin")},
        {"not found", "HTTP/1.0 404 Not Found\r\nContent-Length: 4\r\n\r\ngone", request,
         Report(505, "Error! Requested File NOT FOUND: GET /dir/file.bin")},
        {"refused by the server", "HTTP/1.0 403 Forbidden\r\n\r\nno", request,
         Report(512, "Error! Server answered: HTTP/1.0 403 Forbidden")},
        {"size mismatch", "HTTP/1.0 200 OK\r\nContent-Length: 6\r\n\r\nhello", request,
         Report(506, "Error! Extracted File does not match download size...")},
        // Sent and spooled in full, then refused.
        {"not HTTP/1.0", Ok("hello"), "GET /dir/file.bin HTTP/1.1",
         Report(502, "Error with send (no HTTP 1.0): GET /dir/file.bin HTTP/1.1\n\n")},
    };
    for (const auto &c : kAnswers) {
        SCOPED_TRACE(c.what);
        ServerScript script;
        script.answerAfter = "\r\n\r\n";
        if (!c.answer.empty())
            script.pieces = {c.answer};
        HttpServer server("127.0.3.7", script);
        ASSERT_TRUE(server.listening()) << server.error();
        Download d;
        const Outcome o = d.run(Variant::AddressText, "127.0.3.7", c.request, 1);
        EXPECT_EQ(o.result, 0);
        EXPECT_EQ(o.log, c.log);
        EXPECT_FALSE(d.exists("NETRECV.TXT"));
        d.ExpectOlderFilesKept();
        ASSERT_TRUE(server.waitForConnections(1));
        EXPECT_EQ(server.connections()[0].received, c.request + "\r\n\r\n" + std::string(1, '\0'));
        if (c.answer.empty()) {
            EXPECT_EQ(o.notices.back(), (Notice{ProgressReceived, 0, 100000, false, ""}));
        }
    }
}

TEST(DownloadTest, RequestsAreSentWholeOrNotAtAll) {
    // Requests of up to 7997 characters (with the two line feeds and the NUL, 8000 bytes) go out
    // whole; the request line shown with code 0 is cut at 3999 characters, a display's worth.
    const std::string head = "GET /dir/file.bin HTTP/1.0\r\nX-Pad: ";
    const std::string path = "GET /" + std::string(3989, 'd') + "/file.bin HTTP/1.0";
    // The longest request, all of its line ends bare: each one gains a CR on the wire, and the
    // trailing ones give way to the head's own end.
    std::string bare = "GET /dir/file.bin HTTP/1.0", bareWire = bare;
    for (int i = 0; i < 1992; ++i) {
        bare += "\nA:b";
        bareWire += "\r\nA:b";
    }
    bare += "\n\n\n";
    ASSERT_EQ(bare.size(), 7997u);
    const struct {
        std::string request;
        std::string shown;
        std::string wire;
    } kSent[] = {
        {head + std::string(3999 - head.size(), 'p'), "GET /dir/file.bin ", ""},
        {head + std::string(7997 - head.size(), 'p'), "GET /dir/file.bin ", ""},
        {path, path.substr(0, 3999), ""},
        {bare, "GET /dir/file.bin ", bareWire + "\r\n\r\n"},
    };
    ServerScript script;
    script.answerAfter = "\r\n\r\n";
    script.pieces = {Ok("hello")};
    HttpServer server("127.0.3.8", script);
    ASSERT_TRUE(server.listening()) << server.error();
    Download d;
    for (size_t i = 0; i < std::size(kSent); ++i) {
        SCOPED_TRACE(kSent[i].request.size());
        const Outcome o = d.run(Variant::HostName, "127.0.3.8", kSent[i].request);
        EXPECT_EQ(o.result, 1) << o.log;
        ASSERT_TRUE(server.waitForConnections(i + 1));
        const std::string wire =
            kSent[i].wire.empty() ? kSent[i].request + "\r\n\r\n" : kSent[i].wire;
        EXPECT_EQ(server.connections()[i].received, wire);
        ASSERT_GE(o.notices.size(), 3u);
        EXPECT_EQ(o.notices[2].text, kSent[i].shown);
    }

    // Refused before anything starts: nothing is notified, sent or written.
    test::notices.clear();
    RegisterShowProgress(test::RecordNotice);
    for (size_t length : {7998, 7999, 8000, 20000}) {
        const std::string tooLong = head + std::string(length - head.size(), 'p');
        EXPECT_EQ(DownloadDataHTTPGetIP(ReportToErrorLog, "127.0.3.8", tooLong.c_str(), 0), 0);
        const std::string log = DefaultSession().errorText;
        EXPECT_EQ(log.rfind("Error with send (request too long): GET /dir/", 0), 0u) << length;
        EXPECT_NE(log.find("\r\nError number: " + std::to_string(platform::MessageTooLongError)),
                  std::string::npos);
        EXPECT_LT(log.size(), 2002u) << "the request in the report is cut to the report's buffer";
    }
    EXPECT_EQ(DownloadDataHTTPGet(ReportToErrorLog, "127.0.3.8", nullptr, 0), 0);
    EXPECT_EQ(std::string(DefaultSession().errorText),
              Report(502, "Error with send (no HTTP 1.0): "));
    RegisterShowProgress(nullptr);
    EXPECT_TRUE(test::notices.empty());
    EXPECT_EQ(server.connections().size(), std::size(kSent));
}

// With a folder of the host's choice, nothing is written beside the executable.
TEST(DownloadTest, HostDirectoryChosenByTheHost) {
    ServerScript script;
    script.pieces = {Ok("hello")};
    HttpServer server("127.0.3.9", script);
    ASSERT_TRUE(server.listening()) << server.error();
    Download d;
    test::TempDir elsewhere;
    elsewhere.write("file.bin", "older there");
    const Outcome o = d.run(Variant::AddressText, "127.0.3.9", request, 1, true,
                            "hostdir=" + elsewhere.path().string() + ",sign=file.bin");
    EXPECT_EQ(o.result, 1) << o.log;
    EXPECT_EQ(test::ReadFile(elsewhere.path() / "file.bin"), "hello");
    const std::string signature = test::ReadFile(elsewhere.path() / "file.MD5").substr(0, 32);
    EXPECT_EQ(test::ReadFile(elsewhere.path() / "file.MD5"), signature + "\t*file.bin");
    // A bare name is signed in the chosen folder too.
    EXPECT_EQ(d.file("steps.txt"), "hostdir 1\nsign 1 " + signature + "\n");
    EXPECT_FALSE(fs::exists(elsewhere.path() / "NETRECV.TXT"));
    EXPECT_FALSE(d.exists("NETRECV.TXT"));
    d.ExpectOlderFilesKept();
}

// Whatever failed the receive, the spool file holds every byte that came, in order: the head and
// the body, also when the body went past the write buffer into its working file, which is gone.
TEST(DownloadTest, ReceiveFailuresKeepEveryByteInTheSpool) {
    const std::string head = "HTTP/1.0 200 OK\r\nContent-Length: 400000\r\n\r\n";
    for (size_t size : {10, 140000}) {
        for (bool timeOut : {false, true}) {
            SCOPED_TRACE(std::to_string(size) + (timeOut ? " time-out" : " reset"));
            const std::string body = Pattern(size);
            ServerScript script;
            // Reset: everything in two pieces, then (after a pause in which it is read) the
            // reset. Time-out: everything, then silence longer than the receive may wait.
            if (timeOut)
                script.pieces = {head + body, "never read"};
            else
                script.pieces = {head + body.substr(0, size / 2), body.substr(size / 2)};
            script.pause = std::chrono::milliseconds(timeOut ? 1500 : 150);
            script.end = ServerScript::End::Reset;
            HttpServer server("127.0.3.10", script);
            ASSERT_TRUE(server.listening()) << server.error();
            Download d;
            const Outcome o = d.run(Variant::AddressText, "127.0.3.10", request, 1, true,
                                    timeOut ? "timeouts=0:500" : "");
            EXPECT_EQ(o.result, 0);
            EXPECT_EQ(o.log, Report(0, "Socket Error"));
            const std::string spool = d.file("NETRECV.TXT");
            EXPECT_TRUE(spool == head + body) << spool.size() << " bytes in the spool file";
            d.ExpectOlderFilesKept();
        }
    }
}

// Every name the library makes in the host folder is as short as the spool file's, so the
// longest folder SetHostDirectory takes holds them all, with a sidecar and without.
TEST(DownloadTest, LongestHostFolderHoldsEveryWorkingFile) {
    ServerScript script;
    script.pieces = {Ok("hello")};
    HttpServer server("127.0.3.11", script);
    ASSERT_TRUE(server.listening()) << server.error();
    test::TempDir base;
    const size_t baseLength = base.path().string().size() + 1;
    ASSERT_LT(baseLength + 20, 247u);
    const fs::path folder = base.path() / std::string(247 - baseLength, 'f');
    ASSERT_EQ(folder.string().size(), 247u);
    fs::create_directory(folder);
    for (int32_t flag : {0, 1}) {
        SCOPED_TRACE(flag);
        Download d;
        const Outcome o = d.run(Variant::AddressText, "127.0.3.11", request, flag, true,
                                "hostdir=" + folder.string());
        EXPECT_EQ(o.result, 1) << o.log;
        EXPECT_EQ(d.file("steps.txt"), "hostdir 1\n");
        EXPECT_EQ(test::ReadFile(folder / "file.bin"), "hello");
        EXPECT_EQ(fs::exists(folder / "file.MD5"), flag != 0);
        if (flag != 0) {
            EXPECT_EQ(test::ReadFile(folder / "file.MD5"),
                      test::SignatureOf("hello") + "\t*file.bin");
        }
        for (const char *name : {"NETRECV.TXT", "NETRECV.TMP", "NETMD5.TMP"})
            EXPECT_FALSE(fs::exists(folder / name)) << name;
        fs::remove(folder / "file.bin");
        fs::remove(folder / "file.MD5");
    }
}

// Code 16 past 2 GiB: below it the figures go as they are; above it position and range are
// scaled alike, never negative, and the position never falls while the total grows.
TEST(DownloadTest, ProgressFiguresPastTwoGiB) {
    const int64_t three = int64_t{3} << 30, five = int64_t{5} << 30;
    const struct {
        int64_t total, range;
        int32_t position, scaledRange;
    } kCases[] = {
        {1000, 100000, 1000, 100000},
        {0, 0, 0, 0},
        {10, -5, 10, -5}, // a negative length goes as it always went
        {INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX},
        {INT32_MAX, int64_t{INT32_MAX} + 1, INT32_MAX / 2, 1 << 30},
        {three + 244, three, static_cast<int32_t>((three + 244) / 2),
         static_cast<int32_t>(three / 2)},
        {five, five, static_cast<int32_t>(five / 4), static_cast<int32_t>(five / 4)},
        // The low 32 bits of this length are 5.
        {4294967301, 4294967301, 1073741825, 1073741825},
        // No length named: the range fits, the position stops at the largest.
        {three, 100000, INT32_MAX, 100000},
        {0, INT64_MAX, 0, INT32_MAX},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(std::to_string(c.total) + " of " + std::to_string(c.range));
        int32_t position = -1, range = -1;
        ScaleProgress(c.total, c.range, &position, &range);
        EXPECT_EQ(position, c.position);
        EXPECT_EQ(range, c.scaledRange);
    }
    for (int64_t range : {three, five, int64_t{100000}}) {
        int32_t last = 0;
        for (int64_t total = 0; total <= range + 5000; total += 1460 * 997) {
            int32_t position = -1, scaled = -1;
            ScaleProgress(total, range, &position, &scaled);
            ASSERT_GE(position, last) << total;
            ASSERT_GT(scaled, 0);
            last = position;
        }
    }
}

// GetTransferProgress: the body's bytes and the head's length while the download runs, from the
// callback; the last figures afterwards; nothing through a null pointer.
TEST(DownloadTest, TransferProgressCountsTheBody) {
    const std::string body = Pattern(3000);
    const std::string head = "HTTP/1.0 200 OK\r\nContent-Length: 3000\r\n\r\n";
    const struct {
        const char *what;
        std::vector<std::string> pieces;
        std::string figures;
    } kCases[] = {
        {"head alone first",
         {"HTTP/1.0 200 OK\r\n", "Content-Length: 3000\r\n\r\n", body.substr(0, 1000),
          body.substr(1000)},
         // The last 2000 bytes come in two receive steps.
         "1 0 -1\n1 0 3000\n1 1000 3000\n1 2460 3000\n1 3000 3000\n1 3000 3000\n"
         "after 0 3000 3000\n"},
        {"body in the head's block",
         {head + body.substr(0, 100), body.substr(100)},
         "1 100 3000\n1 1560 3000\n1 3000 3000\n1 3000 3000\nafter 0 3000 3000\n"},
        {"no length: -1, and text in the body does not count",
         {"HTTP/1.0 200 OK\r\n\r\nContent-Length: 7\r\n"},
         "1 19 -1\n1 19 -1\nafter 0 19 -1\n"},
        {"closed without an answer", {}, "1 0 -1\nafter 0 0 -1\n"},
    };
    Download d;
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.what);
        ServerScript script;
        script.pieces = c.pieces;
        script.pause = std::chrono::milliseconds(100);
        HttpServer server("127.0.3.12", script);
        ASSERT_TRUE(server.listening()) << server.error();
        const Outcome o = d.run(Variant::AddressText, "127.0.3.12", request, 1, true, "figures");
        EXPECT_EQ(d.file("steps.txt"), c.figures);
    }
    int64_t received = 7, expected = 7;
    EXPECT_EQ(GetTransferProgress(nullptr, &expected), 0);
    EXPECT_EQ(GetTransferProgress(&received, nullptr), 0);
    EXPECT_EQ(received, 7);
    EXPECT_EQ(expected, 7);
    EXPECT_EQ(GetTransferProgress(&received, &expected), 0);
}

} // namespace
} // namespace korval
