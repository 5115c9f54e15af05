// The answer's head, read once: which lines count, where the values lie, and where the text ends.
#include "net/net.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace korval {
namespace {

std::string FieldText(const AnswerHead &head, const HeadField &field) {
    return field.present ? std::string(head.Field(field), field.length) : "(none)";
}

TEST(HeadTest, ReadsTheHeadsOwnLinesOnly) {
    struct Case {
        const char *name;
        std::string bytes;
        bool ended;
        const char *length; // "(none)", "bad" or the value
        const char *location, *etag, *lastModified, *contentRange;
    };
    const Case cases[] = {
        {"a resumable answer",
         "HTTP/1.1 206 Partial Content\r\nETag:  \"v1\" \r\nLast-Modified: Tue, 01 Dec 2026 "
         "10:00:00 GMT\r\nContent-Range: bytes 100-199/1000\r\nContent-Length: 100\r\n\r\nbody",
         true, "100", "(none)", "\"v1\"", "Tue, 01 Dec 2026 10:00:00 GMT", "bytes 100-199/1000"},
        {"names in any case, the first of each counts",
         "HTTP/1.0 302 Found\r\nlocation: /a\r\nLOCATION: /b\r\netag: W/\"x\"\r\n\r\n", true,
         "(none)", "/a", "W/\"x\"", "(none)", "(none)"},
        {"the body's text names nothing",
         "HTTP/1.0 200 OK\r\n\r\nContent-Length: 5\r\nETag: \"no\"\r\n", true, "(none)", "(none)",
         "(none)", "(none)", "(none)"},
        {"a line the text's end cuts names nothing", "HTTP/1.0 200 OK\r\nETag: \"cut", false,
         "(none)", "(none)", "(none)", "(none)", "(none)"},
        {"a NUL ends the text", std::string("HTTP/1.0 200 OK\r\nETag: \"a\"\r\n\0\r\n\r\n", 33),
         false, "(none)", "(none)", "\"a\"", "(none)", "(none)"},
        {"a negative length fits no file", "HTTP/1.0 200 OK\r\nContent-Length: -3\r\n\r\n", true,
         "bad", "(none)", "(none)", "(none)", "(none)"},
        {"digits and then more are no length",
         "HTTP/1.0 200 OK\r\nContent-Length: 6badness\r\n\r\n", true, "bad", "(none)",
         "(none)", "(none)", "(none)"},
        {"repeated equal values are one", "HTTP/1.0 200 OK\r\nContent-Length: 6\r\n"
         "content-length:6 \r\nContent-Length: 6, 6\r\n\r\n", true, "6", "(none)", "(none)",
         "(none)", "(none)"},
        {"values that differ are none", "HTTP/1.0 200 OK\r\nContent-Length: 6\r\n"
         "Content-Length: 7\r\n\r\n", true, "bad", "(none)", "(none)", "(none)", "(none)"},
        {"a list that differs is none", "HTTP/1.0 200 OK\r\nContent-Length: 6,7\r\n\r\n", true,
         "bad", "(none)", "(none)", "(none)", "(none)"},
        {"a bad first line is not mended by a good one", "HTTP/1.0 200 OK\r\nContent-Length: "
         "x\r\nContent-Length: 6\r\n\r\n", true, "bad", "(none)", "(none)", "(none)", "(none)"},
        {"an empty value",
         "HTTP/1.0 200 OK\r\nContent-Length:\r\n\r\n", true, "bad", "(none)", "(none)",
         "(none)", "(none)"},
        {"a plus sign", "HTTP/1.0 200 OK\r\nContent-Length: +6\r\n\r\n", true, "bad", "(none)",
         "(none)", "(none)", "(none)"},
        {"a blank inside", "HTTP/1.0 200 OK\r\nContent-Length: 1 2\r\n\r\n", true, "bad",
         "(none)", "(none)", "(none)", "(none)"},
        {"past 64 bits", "HTTP/1.0 200 OK\r\nContent-Length: 18446744073709551616\r\n\r\n",
         true, "bad", "(none)", "(none)", "(none)", "(none)"},
        {"the largest 64-bit value",
         "HTTP/1.0 200 OK\r\nContent-Length: 18446744073709551615\r\n\r\n", true,
         "18446744073709551615", "(none)", "(none)", "(none)", "(none)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        AnswerHead head;
        ParseAnswerHead(c.bytes.data(), c.bytes.size(), &head);
        EXPECT_TRUE(head.hasStatusLine);
        EXPECT_EQ(head.ended, c.ended);
        const std::string length = !head.hasLength     ? "(none)"
                                   : !head.lengthValid ? "bad"
                                                       : std::to_string(head.contentLength);
        EXPECT_EQ(length, c.length);
        EXPECT_EQ(FieldText(head, head.location), c.location);
        EXPECT_EQ(FieldText(head, head.etag), c.etag);
        EXPECT_EQ(FieldText(head, head.lastModified), c.lastModified);
        EXPECT_EQ(FieldText(head, head.contentRange), c.contentRange);
    }
}

TEST(HeadTest, StatusLineAndBodyOffset) {
    const std::string bytes = "HTTP/1.0 404 Not Found\r\nX: y\r\n\r\nmissing";
    AnswerHead head;
    ParseAnswerHead(bytes.data(), bytes.size(), &head);
    EXPECT_EQ(std::string(head.text, head.statusLength), "HTTP/1.0 404 Not Found");
    EXPECT_STREQ(head.status, "404");
    EXPECT_EQ(head.bodyOffset, bytes.find("missing"));

    // Only the first HeadLimit bytes are read; what is not HTTP has no status line.
    const std::string longer = "HTTP/1.0 200 OK\r\n" + std::string(2 * HeadLimit, 'x');
    ParseAnswerHead(longer.data(), longer.size(), &head);
    EXPECT_EQ(head.textLength, HeadLimit);
    EXPECT_FALSE(head.ended);
    ParseAnswerHead("SSH-2.0\r\n\r\n", 11, &head);
    EXPECT_FALSE(head.hasStatusLine);
    EXPECT_EQ(head.textLength, 11u);
}

// The head ends at its first empty line whatever ends the lines, CR LF or a bare LF; the receive
// and the record read it by the one rule, and a "\r\n\r\n" in the body is the body's.
TEST(HeadTest, TheFirstEmptyLineEndsTheHeadWhateverEndsItsLines) {
    const struct {
        std::string bytes;
        std::string body;     // what follows the head
        const char *location; // the Location read, "(none)" for none
    } cases[] = {
        {"HTTP/1.0 200 OK\r\nX: 1\r\n\r\nbody", "body", "(none)"},
        {"HTTP/1.0 200 OK\nContent-Type: text/plain\n\nline one\r\n\r\nline two\n",
         "line one\r\n\r\nline two\n", "(none)"},
        {"HTTP/1.0 302 Found\nLocation: /next\n\n\r\n", "\r\n", "/next"},
        {"HTTP/1.0 302 Found\r\nLocation: /a\n\r\nrest", "rest", "/a"},
        {"HTTP/1.0 302 Found\nLocation: /b\r\n\nrest", "rest", "/b"},
        {"HTTP/1.0 200 OK\n\n", "", "(none)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.bytes));
        const size_t end =
            FindHeadEnd(reinterpret_cast<const uint8_t *>(c.bytes.data()), c.bytes.size());
        EXPECT_EQ(c.bytes.substr(end), c.body);
        AnswerHead head;
        ParseAnswerHead(c.bytes.data(), c.bytes.size(), &head);
        EXPECT_TRUE(head.ended);
        EXPECT_EQ(head.bodyOffset, end);
        EXPECT_EQ(FieldText(head, head.location), c.location);
    }
    // A lone CR is no line end, and a head that has not ended yet has no end.
    for (const std::string open : {"HTTP/1.0 200 OK\r\r", "HTTP/1.0 200 OK\r\nX: 1\r\n",
                                   "HTTP/1.0 200 OK\n\r"}) {
        EXPECT_EQ(FindHeadEnd(reinterpret_cast<const uint8_t *>(open.data()), open.size()), 0u)
            << ::testing::PrintToString(open);
    }
}

// The collector gathers the same head however the bytes come, hands back what follows its end,
// passes over interim answers, and settles a head that cannot end.
TEST(HeadTest, TheCollectorGathersOneHeadHoweverTheBytesCome) {
    const struct {
        const char *name;
        std::string bytes;
        HeadCollector::State state;
        const char *status;
        std::string rest; // the bytes handed back: the body's
        int interims;
        size_t interimBytes;
    } cases[] = {
        {"a head and its body", "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nbody",
         HeadCollector::State::Ended, "200", "body", 0, 0},
        {"bare LF line ends", "HTTP/1.0 200 OK\nX: 1\n\nline\r\n\r\n",
         HeadCollector::State::Ended, "200", "line\r\n\r\n", 0, 0},
        {"interim answers first", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\n"
         "Link: </a>\n\nHTTP/1.1 404 Not Found\r\n\r\nmissing",
         HeadCollector::State::Ended, "404", "missing", 2, 62},
        {"a NUL in the head", std::string("HTTP/1.1 200 OK\r\nX: \0\r\n\r\nbody", 29),
         HeadCollector::State::Unending, "200", "", 0, 0},
        {"a head past the limit",
         "HTTP/1.1 200 OK\r\nX-Pad: " + std::string(HeadLimit, 'p') + "\r\n\r\nbody",
         HeadCollector::State::Unending, "200", "", 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const uint8_t *bytes = reinterpret_cast<const uint8_t *>(c.bytes.data());
        // Whole, then split in two at every offset (a sample of them past 200), then a byte at
        // a time.
        std::vector<std::vector<size_t>> splits = {{c.bytes.size()}};
        for (size_t at = 1; at < c.bytes.size(); at += at < 200 ? 1 : 997)
            splits.push_back({at, c.bytes.size() - at});
        splits.push_back(std::vector<size_t>(c.bytes.size(), 1));
        for (const std::vector<size_t> &pieces : splits) {
            AnswerHead head;
            HeadCollector collector(head);
            std::string rest;
            size_t at = 0;
            for (size_t piece : pieces) {
                const size_t taken = collector.Take(bytes + at, piece);
                ASSERT_LE(taken, piece);
                rest.append(c.bytes, at + taken, piece - taken);
                at += piece;
            }
            collector.Close();
            ASSERT_EQ(collector.state(), c.state) << pieces.size() << " pieces";
            EXPECT_STREQ(head.status, c.status);
            EXPECT_EQ(collector.Interims(), c.interims);
            // Every byte is the head's (the interims', or what a head that cannot end gathered
            // for the spool file) or handed back, once.
            EXPECT_EQ(c.interimBytes + collector.Gathered() + rest.size(), c.bytes.size());
            if (c.state == HeadCollector::State::Ended) {
                EXPECT_EQ(rest, c.rest) << pieces.size() << " pieces, first " << pieces[0];
                EXPECT_EQ(head.bodyOffset, collector.Gathered());
            } else {
                EXPECT_LE(collector.Gathered(), HeadLimit);
            }
        }
    }
    // Interim answers end at MostInterimAnswers: the next is the answer.
    std::string many;
    for (int i = 0; i <= MostInterimAnswers; ++i)
        many += "HTTP/1.1 102 Processing\r\n\r\n";
    AnswerHead head;
    HeadCollector collector(head);
    const size_t taken = collector.Take(reinterpret_cast<const uint8_t *>(many.data()), many.size());
    EXPECT_EQ(taken, many.size());
    EXPECT_EQ(collector.state(), HeadCollector::State::Ended);
    EXPECT_STREQ(head.status, "102");
    EXPECT_STREQ(collector.FirstInterimLine(), "HTTP/1.1 102 Processing");
}

TEST(HeadTest, InterimAnswersAreThe1xxButSwitchingProtocols) {
    const struct {
        const char *head;
        bool interim;
    } cases[] = {
        {"HTTP/1.1 100 Continue\r\n\r\n", true},
        {"HTTP/1.1 102 Processing\r\n\r\n", true},
        {"HTTP/1.1 103 Early Hints\r\nLink: </a.css>\r\n\r\n", true},
        {"http/1.0 199\r\n\r\n", true},
        {"HTTP/1.1 101 Switching Protocols\r\n\r\n", false},
        {"HTTP/1.1 200 OK\r\n\r\n", false},
        {"HTTP/1.1 1x0 Odd\r\n\r\n", false},
        {"HTTP/1.1 10\r\n", false},
        {"HTTP/1.1\r\n100 Continue\r\n\r\n", false},
        {"ICY 100 Continue\r\n\r\n", false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(IsInterimAnswer(reinterpret_cast<const uint8_t *>(c.head), strlen(c.head)),
                  c.interim)
            << ::testing::PrintToString(std::string(c.head));
    }
}

} // namespace
} // namespace korval
