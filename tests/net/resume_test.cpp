// Continuing a broken download: the record's form, the lines a range request adds to the head,
// what each answer does to the partial body, and downloads against the scripted server that cut
// an answer and then answer the range request truthfully or with each of the lies servers tell.
#include "support/http_server.h"
#include "support/signature.h"
#include "support/temp_dir.h"

#include "korval.h"
#include "net/net.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace korval {
namespace {

namespace fs = std::filesystem;
using test::HttpServer;
using test::ReadFile;
using test::ServerScript;
using test::TempDir;

// --- the pieces --------------------------------------------------------------------------------

TEST(ResumeTest, RangeLinesGoBeforeTheEmptyLineThatEndsTheHead) {
    struct Case {
        const char *text; // the host's request text
        const char *wire; // the head sent with the range, or "" for none
    } cases[] = {
        {"GET /f.bin HTTP/1.0",
         "GET /f.bin HTTP/1.0\r\nRange: bytes=500-\r\nIf-Range: \"v1\"\r\n\r\n"},
        {"GET /f.bin HTTP/1.0\r\nHost: h\r\n",
         "GET /f.bin HTTP/1.0\r\nHost: h\r\nRange: bytes=500-\r\nIf-Range: \"v1\"\r\n\r\n"},
        // Bare LF line ends are CR LF on the wire; the range still ends the head's own lines.
        {"GET /f.bin HTTP/1.0\nHost: h\n\n",
         "GET /f.bin HTTP/1.0\r\nHost: h\r\nRange: bytes=500-\r\nIf-Range: \"v1\"\r\n\r\n"},
        // A text with an empty line inside: the server's head ends there, so the range goes
        // there too, never into what the server takes for something else.
        {"GET /f.bin HTTP/1.0\r\n\r\nX: y",
         "GET /f.bin HTTP/1.0\r\nRange: bytes=500-\r\nIf-Range: \"v1\"\r\n\r\nX: y\r\n\r\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        char head[256], out[512];
        const size_t length = FormRequestHead(c.text, head, sizeof head);
        ASSERT_NE(length, 0u);
        const size_t added = AddRangeLines(head, length, 500, UINT64_MAX, "\"v1\"", out, sizeof out);
        EXPECT_EQ(std::string(out, added), c.wire);
    }
    char out[40];
    // No empty line, or no room: nothing is formed.
    EXPECT_EQ(AddRangeLines("GET / HTTP/1.0\r\n", 16, 1, UINT64_MAX, "\"v\"", out, sizeof out), 0u);
    EXPECT_EQ(AddRangeLines("GET / HTTP/1.0\r\n\r\n", 18, 1, UINT64_MAX, "\"validator\"", out,
                            sizeof out),
              0u);
}

TEST(ResumeTest, RecordsAreReadBackWholeOrNotAtAll) {
    ResumeRecord record;
    memcpy(record.request, std::string(64, 'a').c_str(), 65);
    strcpy(record.name, "file.bin");
    strcpy(record.status, "200");
    record.length = 5368709120ull;
    strcpy(record.etag, "\"abc-1\"");
    strcpy(record.lastModified, "Tue, 01 Dec 2026 10:00:00 GMT");
    record.kept = 4294967296ull;
    char text[ResumeRecordSize];
    const size_t length = FormResumeRecord(record, text, sizeof text);
    const std::string formed(text, length);
    EXPECT_EQ(formed, "KORVAL resume 1\nrequest sha256:" + std::string(64, 'a') +
                          "\nname file.bin\nstatus 200\nlength 5368709120\netag \"abc-1\"\n"
                          "last-modified Tue, 01 Dec 2026 10:00:00 GMT\nkept 4294967296\n");
    ResumeRecord read;
    ASSERT_TRUE(ParseResumeRecord(formed.data(), formed.size(), &read));
    EXPECT_EQ(read.length, record.length);
    EXPECT_EQ(read.kept, record.kept);
    EXPECT_STREQ(ResumeValidator(read), "\"abc-1\"");

    auto replaced = [&](const std::string &from, const std::string &to) {
        std::string t = formed;
        t.replace(t.find(from), from.size(), to);
        return t;
    };
    const std::string broken[] = {
        formed.substr(0, formed.size() - 1),                          // cut: no line end at its end
        formed.substr(0, formed.find("kept")),                        // cut at a line
        replaced("resume 1", "resume 2"),                             // another form
        replaced("etag \"abc-1\"", "etag W/\"abc-1\""),               // a weak ETag
        replaced("etag \"abc-1\"", "etag \"a\r\nX: b\""),             // a line break in a validator
        replaced("length 5368709120", "length 12x"),                  // not a number
        replaced("length 5368709120", "length 99999999999999999999"), // beyond 64 bits
        replaced("name file.bin", "colour blue"),                     // a line it does not know
    };
    for (const std::string &t : broken) {
        SCOPED_TRACE(t);
        EXPECT_FALSE(ParseResumeRecord(t.data(), t.size(), &read));
    }

    // A partial written in several places: the ranges written, inclusive as in a Range header.
    record.scattered = true;
    record.rangeCount = 2;
    record.ranges[0] = {0, 1048576};
    record.ranges[1] = {4194304, 5368709120ull};
    record.kept = 1048576;
    const std::string scattered(text, FormResumeRecord(record, text, sizeof text));
    EXPECT_NE(scattered.find("\ndone 0-1048575,4194304-5368709119\nkept 1048576\n"),
              std::string::npos)
        << scattered;
    ASSERT_TRUE(ParseResumeRecord(scattered.data(), scattered.size(), &read));
    ASSERT_TRUE(read.scattered);
    ASSERT_EQ(read.rangeCount, 2);
    EXPECT_EQ(read.ranges[1].start, 4194304u);
    EXPECT_EQ(read.ranges[1].end, 5368709120ull);
    const std::string none = replaced("kept 4294967296", "done none\nkept 0");
    ASSERT_TRUE(ParseResumeRecord(none.data(), none.size(), &read));
    EXPECT_TRUE(read.scattered);
    EXPECT_EQ(read.rangeCount, 0);
    auto done = [&](const std::string &ranges) {
        std::string t = scattered;
        const size_t at = t.find("done ") + 5;
        return t.replace(at, t.find('\n', at) - at, ranges);
    };
    std::string ranges = "0-0";
    for (uint64_t i = 1; i < MostRecordedRanges; ++i)
        ranges += "," + std::to_string(2 * i) + "-" + std::to_string(2 * i);
    EXPECT_TRUE(ParseResumeRecord(done(ranges).data(), done(ranges).size(), &read));
    EXPECT_EQ(read.rangeCount, MostRecordedRanges);
    const std::string wrong[] = {
        done(""),                                 // no range
        done("0-1048575,1048576-2000000"),        // touching the one before
        done("4194304-5368709119,0-1048575"),     // out of order
        done("0-1048575,1000000-2000000"),        // overlapping
        done("5-4"),                              // last before first
        done("0-5368709120"),                     // beyond the file
        done("0-1048575;4194304-5368709119"),     // not a list
        done(ranges + ",100-100"),                // more than a record lists
        done("0-1048575") + "done 0-1048575\n",  // twice
    };
    for (const std::string &t : wrong) {
        SCOPED_TRACE(t);
        EXPECT_FALSE(ParseResumeRecord(t.data(), t.size(), &read));
    }
}

TEST(ResumeTest, EachAnswerToARangeRequestDecides) {
    ResumeRecord record;
    record.length = 1000;
    strcpy(record.etag, "\"v1\"");
    struct Case {
        const char *head;
        ResumeVerdict verdict;
    } cases[] = {
        {"HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 400-999/1000\r\n"
         "Content-Length: 600\r\nETag: \"v1\"\r\n\r\n",
         ResumeVerdict::Continued},
        {"HTTP/1.0 206 P\r\nContent-Range: BYTES 400-999/1000\r\n\r\n", ResumeVerdict::Continued},
        {"HTTP/1.0 200 OK\r\nContent-Length: 1000\r\n\r\n", ResumeVerdict::Replaced},
        {"HTTP/1.0 416 R\r\nContent-Range: bytes */1000\r\n\r\n", ResumeVerdict::Refused},
        // a start before or after the one asked for, another total, another end
        {"HTTP/1.0 206 P\r\nContent-Range: bytes 0-999/1000\r\n\r\n", ResumeVerdict::Refused},
        {"HTTP/1.0 206 P\r\nContent-Range: bytes 401-999/1000\r\n\r\n", ResumeVerdict::Refused},
        {"HTTP/1.0 206 P\r\nContent-Range: bytes 400-1099/1100\r\n\r\n", ResumeVerdict::Refused},
        {"HTTP/1.0 206 P\r\nContent-Range: bytes 400-899/1000\r\n\r\n", ResumeVerdict::Refused},
        {"HTTP/1.0 206 P\r\nContent-Range: bytes 400-999/*\r\n\r\n", ResumeVerdict::Refused},
        {"HTTP/1.0 206 P\r\n\r\n", ResumeVerdict::Refused},
        // its own length says it is not the rest
        {"HTTP/1.0 206 P\r\nContent-Range: bytes 400-999/1000\r\nContent-Length: 1000\r\n\r\n",
         ResumeVerdict::Refused},
        // a weak or another validator echoed
        {"HTTP/1.0 206 P\r\nContent-Range: bytes 400-999/1000\r\nETag: W/\"v1\"\r\n\r\n",
         ResumeVerdict::Refused},
        {"HTTP/1.0 206 P\r\nContent-Range: bytes 400-999/1000\r\nETag: \"v2\"\r\n\r\n",
         ResumeVerdict::Refused},
        {"HTTP/1.0 404 Not Found\r\n\r\n", ResumeVerdict::Refused},
        {"HTTP/1.0 204 No Content\r\n\r\n", ResumeVerdict::Refused},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.head);
        AnswerHead head;
        ParseAnswerHead(c.head, strlen(c.head), &head);
        EXPECT_EQ(JudgeResumeAnswer(record, 400, head), c.verdict);
    }
    // A partial that holds the whole file: a 416 naming that size completes it.
    AnswerHead whole;
    const char text[] = "HTTP/1.0 416 R\r\nContent-Range: bytes */1000\r\n\r\n";
    ParseAnswerHead(text, strlen(text), &whole);
    EXPECT_EQ(JudgeResumeAnswer(record, 1000, whole), ResumeVerdict::Whole);
    EXPECT_EQ(JudgeResumeAnswer(record, 999, whole), ResumeVerdict::Refused);
}

// --- downloads ---------------------------------------------------------------------------------

const char serverAddress[] = "127.0.25.2";
const char request[] = "GET /files/file.bin HTTP/1.0\r\nHost: example";
const std::string etag = "\"e-1\"";

std::string Head(const std::string &status, const std::string &lines) {
    return "HTTP/1.1 " + status + "\r\n" + lines + "\r\n";
}

std::string Whole(const std::string &body, const std::string &validator = etag) {
    return Head("200 OK", "Content-Length: " + std::to_string(body.size()) + "\r\n" +
                              (validator.empty() ? "" : "ETag: " + validator + "\r\n"));
}

std::string Part(size_t from, size_t to, size_t total, const std::string &validator = etag) {
    return Head("206 Partial Content", "Content-Range: bytes " + std::to_string(from) + "-" +
                                           std::to_string(to) + "/" + std::to_string(total) +
                                           "\r\nContent-Length: " + std::to_string(to + 1 - from) +
                                           "\r\nETag: " + validator + "\r\n");
}

struct Host {
    KorvalSession *handle = SessionCreate();
    ~Host() { SessionDestroy(handle); }
    std::string log() const {
        char text[4000];
        SessionRetrieveErrorText(handle, text, sizeof text);
        return text;
    }
};

// Serves one connection with the answer, cut or whole, and downloads through a session of its
// own with resume on (or off): the result, and what the server received.
struct Attempt {
    int32_t result = -1;
    std::string log, sent;
    int64_t received = -1, expected = -2;
    int32_t lastPosition = -1; // the last code 16's position: this call's bytes
};

void KORVAL_CALL LastPosition(void *pointer, int32_t code, int32_t position, int32_t,
                              const char *) {
    if (code == ProgressReceived)
        *static_cast<int32_t *>(pointer) = position;
}

Attempt Fetch(const TempDir &folder, std::vector<std::string> pieces,
              ServerScript::End end = ServerScript::End::Close, int32_t resume = 1,
              int32_t sidecar = 1) {
    ServerScript script;
    script.pieces = std::move(pieces);
    script.answerAfter = "\r\n\r\n";
    script.end = end;
    // A reset comes after a pause, so that every byte sent before it has been received.
    script.pause = std::chrono::milliseconds(end == ServerScript::End::Reset ? 150 : 0);
    HttpServer server(serverAddress, script);
    EXPECT_TRUE(server.listening()) << server.error();
    Host session;
    EXPECT_EQ(SessionSetHostDirectory(session.handle, folder.withSeparator().c_str()), 1);
    EXPECT_EQ(SessionSetResume(session.handle, resume), 1);
    Attempt attempt;
    EXPECT_EQ(SessionSetProgressCallback(session.handle, LastPosition, &attempt.lastPosition), 1);
    attempt.result =
        SessionDownloadDataHTTPGetIP(session.handle, 1, serverAddress, request, sidecar);
    attempt.log = session.log();
    SessionGetTransferProgress(session.handle, &attempt.received, &attempt.expected);
    EXPECT_TRUE(server.waitForConnections(1));
    const auto served = server.connections();
    if (!served.empty())
        attempt.sent = served[0].received;
    return attempt;
}

// The names in the folder that match a pattern's extension: R??????.PRT and .REC.
std::vector<fs::path> WithExtension(const TempDir &folder, const std::string &extension) {
    std::vector<fs::path> found;
    for (const auto &entry : fs::directory_iterator(folder.path())) {
        const std::string name = entry.path().filename().string();
        if (name.size() == 11 && name[0] == 'R' && name.substr(8) == extension)
            found.push_back(entry.path());
    }
    return found;
}

std::string OnlyFile(const TempDir &folder, const std::string &extension) {
    const auto found = WithExtension(folder, extension);
    EXPECT_EQ(found.size(), 1u) << extension;
    return found.empty() ? "" : ReadFile(found[0]);
}

std::string Md5Sidecar(const std::string &body) {
    return test::SignatureOf(body) + "\t*file.bin";
}

std::string Pattern(size_t size, unsigned seed = 5) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 13 + seed) % 251);
    return bytes;
}

const std::string body = Pattern(300000);
const size_t half = 120000;

// A first download cut after half the body (the server closes early): the partial holds exactly
// that half, and older files stay as they were.
void CutAtHalf(const TempDir &folder) {
    folder.write("file.bin", "older body");
    folder.write("file.MD5", "older sidecar");
    const Attempt cut = Fetch(folder, {Whole(body) + body.substr(0, half)});
    EXPECT_EQ(cut.result, 0);
    EXPECT_NE(cut.log.find("does not match download size"), std::string::npos) << cut.log;
    EXPECT_TRUE(OnlyFile(folder, "PRT") == body.substr(0, half));
    EXPECT_EQ(ReadFile(folder.path() / "file.bin"), "older body");
    EXPECT_EQ(ReadFile(folder.path() / "file.MD5"), "older sidecar");
}

TEST(ResumeTest, ACutDownloadContinuesWithTheExactPart) {
    TempDir folder;
    CutAtHalf(folder);
    const std::string record = OnlyFile(folder, "REC");
    EXPECT_NE(
        record.find("\nname file.bin\nstatus 200\nlength 300000\netag \"e-1\"\nkept 120000\n"),
        std::string::npos)
        << record;
    const Attempt rest =
        Fetch(folder, {Part(half, body.size() - 1, body.size()) + body.substr(half)});
    EXPECT_EQ(rest.result, 1) << rest.log;
    // The range and the validator close the host's head, and nothing else changed in it (the
    // address variant's NUL still follows it).
    EXPECT_EQ(rest.sent, std::string("GET /files/file.bin HTTP/1.0\r\nHost: example\r\n"
                                     "Range: bytes=120000-\r\nIf-Range: \"e-1\"\r\n\r\n") +
                             '\0');
    EXPECT_TRUE(ReadFile(folder.path() / "file.bin") == body);
    EXPECT_EQ(ReadFile(folder.path() / "file.MD5"), Md5Sidecar(body));
    EXPECT_TRUE(WithExtension(folder, "PRT").empty());
    EXPECT_TRUE(WithExtension(folder, "REC").empty());
    // The figures count the whole body, the notifications this call's bytes.
    EXPECT_EQ(rest.received, static_cast<int64_t>(body.size()));
    EXPECT_EQ(rest.expected, static_cast<int64_t>(body.size()));
    const size_t headBytes = Part(half, body.size() - 1, body.size()).size();
    EXPECT_EQ(rest.lastPosition, static_cast<int32_t>(headBytes + body.size() - half));
}

TEST(ResumeTest, AResetMidBodyKeepsWhatCameAndTheNextCallEndsIt) {
    TempDir folder;
    folder.write("file.bin", "older body");
    // Cut by a reset (a receive failure), the record already written as the head came.
    const Attempt cut =
        Fetch(folder, {Whole(body) + body.substr(0, 200000)}, ServerScript::End::Reset);
    EXPECT_EQ(cut.result, 0);
    const std::string partial = OnlyFile(folder, "PRT");
    ASSERT_GT(partial.size(), 0u);
    EXPECT_TRUE(partial == body.substr(0, partial.size()));
    EXPECT_EQ(ReadFile(folder.path() / "file.bin"), "older body");
    const size_t kept = partial.size();
    const Attempt rest =
        Fetch(folder, {Part(kept, body.size() - 1, body.size()) + body.substr(kept)});
    EXPECT_EQ(rest.result, 1) << rest.log;
    EXPECT_TRUE(ReadFile(folder.path() / "file.bin") == body);
    EXPECT_EQ(ReadFile(folder.path() / "file.MD5"), Md5Sidecar(body));
}

TEST(ResumeTest, AnswersThatDoNotContinueThePartial) {
    // Shorter than the kept part, so that a body written over the partial without emptying it
    // shows.
    const std::string changed = Pattern(50000, 9);
    struct Case {
        const char *what;
        std::string answer;
        std::string saved; // the body put in place; "" none (the older one stays)
        std::string report;
    } cases[] = {
        {"a changed file: 200 with a new ETag", Whole(changed, "\"e-2\"") + changed, changed, ""},
        {"a server that ignores ranges: 200", Whole(body) + body, body, ""},
        {"a 206 that starts before the byte asked for",
         Part(0, body.size() - 1, body.size()) + body, "", "asked for bytes 120000-"},
        {"a 206 that starts after it",
         Part(half + 1, body.size() - 1, body.size()) + body.substr(half + 1), "",
         "bytes 120001-299999/300000"},
        {"another total", Part(half, body.size(), body.size() + 1) + body.substr(half) + "x", "",
         "Error number: 519"},
        {"a weak validator echoed",
         Part(half, body.size() - 1, body.size(), "W/\"e-1\"") + body.substr(half), "",
         "Error number: 519"},
        {"a 416 for a partial that is not whole",
         Head("416 Range Not Satisfiable", "Content-Range: bytes */300000\r\n"), "",
         "Error number: 519"},
        {"a server error", Head("500 Oops", "Content-Length: 4\r\n") + "oops", "", "500 Oops"},
        {"a redirection", Head("302 Found", "Location: /elsewhere\r\n"), "", "/elsewhere"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir folder;
        CutAtHalf(folder);
        const std::string record = OnlyFile(folder, "REC");
        const Attempt second = Fetch(folder, {c.answer});
        if (!c.saved.empty()) {
            // Replaced from byte 0, never appended, and signed whole.
            EXPECT_EQ(second.result, 1) << second.log;
            EXPECT_TRUE(ReadFile(folder.path() / "file.bin") == c.saved);
            EXPECT_EQ(ReadFile(folder.path() / "file.MD5"), Md5Sidecar(c.saved));
            EXPECT_TRUE(WithExtension(folder, "PRT").empty());
            EXPECT_TRUE(WithExtension(folder, "REC").empty());
            continue;
        }
        EXPECT_EQ(second.result, 0);
        EXPECT_NE(second.log.find(c.report), std::string::npos) << second.log;
        // The partial and its record as they were, the older files too.
        EXPECT_TRUE(OnlyFile(folder, "PRT") == body.substr(0, half));
        EXPECT_EQ(OnlyFile(folder, "REC"), record);
        EXPECT_EQ(ReadFile(folder.path() / "file.bin"), "older body");
        EXPECT_EQ(ReadFile(folder.path() / "file.MD5"), "older sidecar");
        // And the next truthful answer still continues it.
        const Attempt rest =
            Fetch(folder, {Part(half, body.size() - 1, body.size()) + body.substr(half)});
        EXPECT_EQ(rest.result, 1) << rest.log;
        EXPECT_TRUE(ReadFile(folder.path() / "file.bin") == body);
    }
}

TEST(ResumeTest, A416CompletesAPartialThatIsWhole) {
    TempDir folder;
    folder.write("file.MD5", "older sidecar");
    // Every byte came, then the connection broke before the server's close.
    const Attempt cut = Fetch(folder, {Whole(body) + body}, ServerScript::End::Reset);
    EXPECT_EQ(cut.result, 0);
    ASSERT_TRUE(OnlyFile(folder, "PRT") == body);
    const Attempt whole =
        Fetch(folder, {Head("416 Range Not Satisfiable",
                            "Content-Range: bytes */300000\r\nContent-Length: 5\r\n") +
                       "nope!"});
    EXPECT_EQ(whole.result, 1) << whole.log;
    EXPECT_NE(whole.sent.find("Range: bytes=300000-\r\n"), std::string::npos) << whole.sent;
    EXPECT_TRUE(ReadFile(folder.path() / "file.bin") == body);
    EXPECT_EQ(ReadFile(folder.path() / "file.MD5"), Md5Sidecar(body));
    EXPECT_EQ(whole.received, static_cast<int64_t>(body.size()));
    EXPECT_TRUE(WithExtension(folder, "PRT").empty());
}

TEST(ResumeTest, WithoutAValidatorOrWithResumeOffEveryDownloadStartsAfresh) {
    struct Case {
        const char *what;
        std::string validator;
        int32_t resume;
    } cases[] = {
        {"no ETag and no Last-Modified", "", 1},
        {"a weak ETag only", "W/\"e-1\"", 1},
        {"resume off", etag, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir folder;
        folder.write("file.bin", "older body");
        const Attempt cut = Fetch(folder, {Whole(body, c.validator) + body.substr(0, half)},
                                  ServerScript::End::Close, c.resume);
        EXPECT_EQ(cut.result, 0);
        EXPECT_TRUE(WithExtension(folder, "PRT").empty());
        EXPECT_TRUE(WithExtension(folder, "REC").empty());
        const Attempt again =
            Fetch(folder, {Whole(body, c.validator) + body}, ServerScript::End::Close, c.resume);
        EXPECT_EQ(again.result, 1) << again.log;
        EXPECT_EQ(again.sent.find("Range:"), std::string::npos) << again.sent;
        EXPECT_TRUE(ReadFile(folder.path() / "file.bin") == body);
    }
}

TEST(ResumeTest, LastModifiedServesWhenThereIsNoStrongETag) {
    TempDir folder;
    const std::string date = "Tue, 01 Dec 2026 10:00:00 GMT";
    const std::string first = Head("200 OK", "Content-Length: 300000\r\nETag: W/\"w\"\r\n"
                                             "Last-Modified: " +
                                                 date + "\r\n");
    const Attempt cut = Fetch(folder, {first + body.substr(0, half)});
    EXPECT_EQ(cut.result, 0);
    const Attempt rest =
        Fetch(folder, {Head("206 Partial Content", "Content-Range: bytes 120000-299999/300000\r\n"
                                                   "Last-Modified: " +
                                                       date + "\r\n") +
                       body.substr(half)});
    EXPECT_EQ(rest.result, 1) << rest.log;
    EXPECT_NE(rest.sent.find("\r\nIf-Range: " + date + "\r\n\r\n"), std::string::npos) << rest.sent;
    EXPECT_TRUE(ReadFile(folder.path() / "file.bin") == body);
}

TEST(ResumeTest, RecordsOfOtherRequestsAreLeftAlone) {
    TempDir folder;
    CutAtHalf(folder);
    const std::string partial = OnlyFile(folder, "PRT");
    const std::string record = OnlyFile(folder, "REC");
    // Another request of the same folder takes names of its own and leaves these as they were.
    ServerScript script;
    script.pieces = {Whole("other") + "oth"};
    script.answerAfter = "\r\n\r\n";
    HttpServer server(serverAddress, script);
    Host session;
    ASSERT_EQ(SessionSetHostDirectory(session.handle, folder.withSeparator().c_str()), 1);
    ASSERT_EQ(SessionSetResume(session.handle, 1), 1);
    EXPECT_EQ(SessionDownloadDataHTTPGetIP(session.handle, 1, serverAddress,
                                           "GET /files/other.bin HTTP/1.0", 0),
              0);
    EXPECT_EQ(WithExtension(folder, "REC").size(), 2u);
    bool found = false;
    for (const fs::path &path : WithExtension(folder, "REC"))
        found = found || ReadFile(path) == record;
    EXPECT_TRUE(found);
    EXPECT_EQ(SessionSetResume(session.handle, 2), 0);
    EXPECT_EQ(SessionSetResume(nullptr, 1), 0);
}

} // namespace
} // namespace korval
