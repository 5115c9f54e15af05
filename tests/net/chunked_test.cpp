// Chunked bodies: the decoder on its own, fed whole and in pieces split at every offset, and
// downloads of chunked answers from the scripted server, saved decoded or refused with the older
// files kept.
#include "net/chunked.h"
#include "net/download_host.h"
#include "net/net.h"
#include "support/http_server.h"
#include "support/signature.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace korval {
namespace {

using test::Download;
using test::HttpServer;
using test::Outcome;
using test::Pattern;
using test::Report;
using test::ServerScript;
using test::Variant;

struct Decoded {
    std::string body;
    ChunkedDecoder::State state = ChunkedDecoder::State::Body;
    size_t fed = 0; // bytes given before the state left Body
};

bool Collect(void *context, const uint8_t *data, size_t count) {
    static_cast<std::string *>(context)->append(reinterpret_cast<const char *>(data), count);
    return true;
}

// The framing fed in the pieces that cut it at the given offsets.
Decoded Decode(const std::string &framing, const std::vector<size_t> &cuts) {
    ChunkedDecoder decoder;
    Decoded out;
    size_t from = 0;
    std::vector<size_t> ends = cuts;
    ends.push_back(framing.size());
    for (size_t end : ends) {
        if (decoder.state() == ChunkedDecoder::State::Body)
            out.fed = end;
        EXPECT_TRUE(decoder.Feed(reinterpret_cast<const uint8_t *>(framing.data()) + from,
                                 end - from, Collect, &out.body));
        from = end;
    }
    out.state = decoder.state();
    EXPECT_EQ(decoder.decoded(), out.body.size());
    return out;
}

TEST(ChunkedTest, FramingsDecodeTheSameInPiecesOfAnySize) {
    using State = ChunkedDecoder::State;
    const std::string big = Pattern(70000);
    struct Case {
        const char *name;
        std::string framing;
        std::string body;
        State state;
    } cases[] = {
        {"one chunk", "6\r\n-foo-\n\r\n0\r\n\r\n", "-foo-\n", State::Done},
        {"several, hex sizes in either case", "3\r\nabc\r\na\r\n0123456789\r\nA\r\nABCDEFGHIJ\r\n0\r\n\r\n",
         "abc0123456789ABCDEFGHIJ", State::Done},
        {"extensions passed over", "3;name=value\r\nabc\r\n2 ; x\r\nde\r\n0;last\r\n\r\n", "abcde",
         State::Done},
        {"trailers read and dropped", "3\r\nabc\r\n0\r\nExpires: never\r\nX-Sum: 1\r\n\r\n", "abc",
         State::Done},
        {"bare LF line ends", "3\nabc\n0\n\n", "abc", State::Done},
        {"leading zeros", "0003\r\nabc\r\n000\r\n\r\n", "abc", State::Done},
        {"a large chunk", "11170\r\n" + big + "\r\n0\r\n\r\n", big, State::Done},
        {"bytes after the end are not read", "1\r\nx\r\n0\r\n\r\nHTTP/1.1 200 OK\r\n", "x",
         State::Done},
        {"cut in a chunk", "6\r\n-fo", "-fo", State::Body},
        {"cut before the last chunk", "3\r\nabc\r\n", "abc", State::Body},
        {"cut in the trailers", "3\r\nabc\r\n0\r\nX: y\r\n", "abc", State::Body},
        {"no size", "\r\nabc\r\n0\r\n\r\n", "", State::Malformed},
        {"a size that is not hexadecimal", "3g\r\nabc\r\n0\r\n\r\n", "", State::Malformed},
        {"a negative size", "-3\r\nabc\r\n0\r\n\r\n", "", State::Malformed},
        {"a size past 2^60", "1000000000000001\r\nabc\r\n", "", State::Malformed},
        {"a size of 64 bits and more", "ffffffffffffffffff\r\n", "", State::Malformed},
        {"a chunk longer than its size", "3\r\nabcd\r\n0\r\n\r\n", "abc", State::Malformed},
        {"a CR not followed by LF", "3\rabc\r\n0\r\n\r\n", "", State::Malformed},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Decoded whole = Decode(c.framing, {});
        EXPECT_TRUE(whole.body == c.body) << whole.body.size() << " bytes";
        EXPECT_EQ(whole.state, c.state);
        // Cut once at every offset, and into single bytes: the same bytes and the same end.
        for (size_t at = 0; at <= c.framing.size() && c.framing.size() < 1000; ++at) {
            const Decoded split = Decode(c.framing, {at});
            EXPECT_TRUE(split.body == c.body && split.state == c.state) << "cut at " << at;
        }
        if (c.framing.size() < 1000) {
            std::vector<size_t> every;
            for (size_t at = 1; at < c.framing.size(); ++at)
                every.push_back(at);
            const Decoded bytes = Decode(c.framing, every);
            EXPECT_TRUE(bytes.body == c.body && bytes.state == c.state) << "byte by byte";
        }
    }
    EXPECT_TRUE(IsChunkedCoding("chunked", 7));
    EXPECT_TRUE(IsChunkedCoding(" Chunked\t", 9));
    EXPECT_FALSE(IsChunkedCoding("gzip, chunked", 13));
    EXPECT_FALSE(IsChunkedCoding("chunked2", 8));
}

const std::string request = "GET /dir/file.bin HTTP/1.0\r\nHost: example\r\nUser-Agent: test";

// Chunked answers (and heads of bare LFs) served in pieces of their own: saved decoded, with a
// sidecar of the decoded bytes, or refused with the older files kept.
TEST(ChunkedTest, DownloadsSaveTheDecodedBodyOrRefuseTheAnswer) {
    const std::string big = Pattern(300000);
    std::string bigFraming;
    for (size_t at = 0; at < big.size(); at += 70001) {
        const std::string part = big.substr(at, 70001);
        char size[32];
        snprintf(size, sizeof size, "%zx\r\n", part.size());
        bigFraming += size + part + "\r\n";
    }
    bigFraming += "0\r\n\r\n";
    const std::string chunkedHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    struct Case {
        const char *name;
        std::vector<std::string> pieces;
        std::string saved; // the body saved; empty: refused
        std::string log;   // the report when refused
    } cases[] = {
        {"the body of one chunk", {chunkedHead + "6\r\n-foo-\n\r\n0\r\n\r\n"}, "-foo-\n", ""},
        {"chunks split across receives",
         {chunkedHead + "4\r\nab", "cd\r\n3;ext=1\r\nef", "g\r\n0\r\nX-Trailer: 1\r\n", "\r\n"},
         "abcdefg", ""},
        {"a large body in chunks of 70001 bytes",
         {chunkedHead + bigFraming.substr(0, 100000), bigFraming.substr(100000)}, big, ""},
        {"a Content-Length beside it measures nothing",
         {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n"
          "5\r\nhello\r\n0\r\n\r\n"},
         "hello", ""},
        {"cut before its last chunk",
         {chunkedHead + "5\r\nhello\r\n"},
         "",
         Report(506, "Error! Extracted File does not match download size... (the chunked body "
                     "ended before its last chunk)")},
        {"a chunk size that is not one",
         {chunkedHead + "5x\r\nhello\r\n0\r\n\r\n"},
         "",
         Report(523, "Error! The answer's transfer coding cannot be read: chunked (a chunk's "
                     "size or end that is not one)")},
        // A head of bare LFs ends at its first empty line, not at a CR LF CR LF in the body.
        {"a head of bare LFs, CR LFs in the body",
         {"HTTP/1.0 200 OK\nContent-Type: text/plain\n\nline one\r\n\r\nline two\n"},
         "line one\r\n\r\nline two\n", ""},
        {"a chunked head of bare LFs",
         {"HTTP/1.1 200 OK\nTransfer-Encoding: chunked\n\n3\nabc\n0\n\n"}, "abc", ""},
        // Heads of every size up to the limit, and lengths that are one number or none.
        {"a head of 20000 bytes",
         {"HTTP/1.1 200 OK\r\nSet-Cookie: " + std::string(20000, 'c') + "\r\nContent-Length: "
          "4\r\n\r\nbody"},
         "body", ""},
        {"a head past the limit",
         {"HTTP/1.1 200 OK\r\nSet-Cookie: " + std::string(HeadLimit, 'c') + "\r\n\r\nbody"},
         "",
         Report(512, std::string("Error! Server answered: HTTP/1.1 200 OK") + HeadTooLongText)},
        {"a NUL in the head",
         {std::string("HTTP/1.1 200 OK\r\nX: a\0b\r\n\r\nbody", 31)},
         "",
         Report(512, std::string("Error! Server answered: HTTP/1.1 200 OK") + HeadWithNulText)},
        {"an answer that ends before its head",
         {"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n"},
         "",
         Report(512, std::string("Error! Server answered: HTTP/1.1 200 OK") + HeadCutText)},
        {"a length with more than digits",
         {"HTTP/1.1 200 OK\r\nContent-Length: 6badness\r\n\r\nsix!!!"},
         "",
         Report(524, "Error! The answer's length cannot be read: Content-Length: 6badness")},
        {"lengths that differ",
         {"HTTP/1.1 200 OK\r\nContent-Length: 6\r\nContent-Length: 5\r\n\r\nsix!!!"},
         "",
         Report(524, "Error! The answer's length cannot be read: Content-Length: 6 (and other "
                     "Content-Length lines)")},
        {"a length repeated", {"HTTP/1.1 200 OK\r\nContent-Length: 6\r\nContent-Length: 6, 6\r\n\r\nsix!!!"},
         "six!!!", ""},
        // Interim answers before the answer are passed over, whole or split across receives.
        {"a 100 Continue before the answer",
         {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"},
         "hello", "Note: the server's interim answer was passed over: HTTP/1.1 100 Continue\r\n"},
        {"a 102 and a 103 with Link lines, split",
         {"HTTP/1.1 102 Processing\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a.css>; rel=pre",
          "load\r\n\r\nHTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"},
         "abc",
         "Note: the server's interim answer was passed over: HTTP/1.1 102 Processing and 1 "
         "more\r\n"},
        {"an interim answer and then nothing",
         {"HTTP/1.1 100 Continue\r\n\r\n"}, "", Report(512, "Error! Server answered: (empty answer)")},
        {"another coding", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\nxyz"}, "",
         Report(523, "Error! The answer's transfer coding cannot be read: gzip")},
        {"a coding before chunked",
         {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n3\r\nxyz\r\n0\r\n\r\n"}, "",
         Report(523, "Error! The answer's transfer coding cannot be read: gzip, chunked")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ServerScript script;
        script.pieces = c.pieces;
        script.pause = std::chrono::milliseconds(c.pieces.size() > 1 ? 30 : 0);
        HttpServer server("127.0.3.40", script);
        ASSERT_TRUE(server.listening()) << server.error();
        Download d;
        const Outcome o = d.run(Variant::AddressText, "127.0.3.40", request, 1);
        if (!c.saved.empty()) {
            EXPECT_EQ(o.result, 1) << o.log;
            EXPECT_TRUE(d.file("file.bin") == c.saved) << d.file("file.bin").size() << " bytes";
            EXPECT_EQ(d.file("file.MD5"), test::SignatureOf(c.saved) + "\t*file.bin");
            EXPECT_EQ(o.log, c.log);
        } else {
            EXPECT_EQ(o.result, 0);
            EXPECT_EQ(o.log, c.log);
            d.ExpectOlderFilesKept();
        }
    }
}

// An answer its head decides (a redirection, an error, a head that never ends) is not read on:
// a server that keeps sending after it holds the call for no longer than a bounded body takes,
// and the spool file keeps the head and at most 64 KiB after it, the report as ever.
TEST(ChunkedTest, ADecidedAnswerIsNotReadOnWhileTheServerSends) {
    const std::string filler(65536, 'f');
    struct Case {
        const char *name;
        std::string head;
        const char *number; // the report's number
    } cases[] = {
        {"a redirection", "HTTP/1.0 302 Found\r\nLocation: /elsewhere.bin\r\n\r\n", "512"},
        {"a 404", "HTTP/1.0 404 Not Found\r\n\r\n", "505"},
        {"a 500 with a Content-Length it exceeds",
         "HTTP/1.0 500 Oops\r\nContent-Length: 100\r\n\r\n", "512"},
        {"a head that never ends", "HTTP/1.0 200 OK\r\nX: " + std::string(5000, 'x'), "512"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ServerScript script;
        script.pieces.push_back(c.head);
        // 400 pieces 5 ms apart: two seconds of sending, 25 MiB in all.
        for (int i = 0; i < 400; ++i)
            script.pieces.push_back(filler);
        script.pause = std::chrono::milliseconds(5);
        HttpServer server("127.0.3.41", script);
        ASSERT_TRUE(server.listening()) << server.error();
        Download d;
        const Outcome o = d.run(Variant::AddressText, "127.0.3.41", request, 1);
        EXPECT_EQ(o.result, 0);
        EXPECT_NE(o.log.find(std::string("Error number: ") + c.number), std::string::npos) << o.log;
        EXPECT_LT(o.milliseconds, 1500);
        EXPECT_LE(d.file("NETRECV.TXT").size(), HeadLimit + 2 * filler.size());
        d.ExpectOlderFilesKept();
    }
}

} // namespace
} // namespace korval
