// One libFuzzer target for the parts of the library that take outside text and bytes: the text
// searches, the report composition and the log, the address rule, the sidecar forming and reading,
// and the MD5 engine fed in random pieces. The first input byte picks the part; each part checks
// what must hold for any input, and the sanitizers catch any read or write out of bounds.
#include "frame/frame.h"
#include "fuzz_support.h"
#include "md5/signature.h"
#include "net/chunked.h"
#include "net/net.h"
#include "net/proxy.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

namespace {

using namespace korval;
using fuzzing::Require;

// Splits the input at its first NUL into a text and a second text.
struct TwoTexts {
    std::string first, second;
};
TwoTexts Split(const uint8_t *data, size_t size) {
    const std::string all(reinterpret_cast<const char *>(data), size);
    const size_t nul = all.find('\0');
    if (nul == std::string::npos)
        return {all, ""};
    std::string rest = all.substr(nul + 1);
    rest = rest.substr(0, rest.find('\0'));
    return {all.substr(0, nul), rest};
}

void Searches(const uint8_t *data, size_t size) {
    TwoTexts texts = Split(data, size);
    const char *text = texts.first.c_str();
    const char *sub = texts.second.c_str();
    const char ch = sub[0];

    const char *first = FindChar(text, ch);
    Require(first == nullptr || (*first == ch && first >= text && first < text + strlen(text)),
            "FindChar gave a position that does not hold ch");
    Require(first != nullptr || ch == '\0' || strchr(text, ch) == nullptr,
            "FindChar missed a single-byte character");
    const char *last = FindLastChar(text, ch);
    Require(last == nullptr || (last > text && *last == ch) || (ch == '\0' && *last == '\0'),
            "FindLastChar gave the first character or a wrong byte");

    const char *found = FindNoCase(text, sub);
    const size_t m = strlen(sub);
    Require(found == nullptr || (m > 0 && found + m <= text + strlen(text)),
            "FindNoCase gave a window past the text");
    Require((found != nullptr) == (ContainsNoCase(text, sub) == 1),
            "FindNoCase and ContainsNoCase disagree");

    (void)AddressFromText(text);
    (void)AddressFromText(sub);
}

void ReportTexts(const uint8_t *data, size_t size) {
    if (size < 6)
        return;
    uint32_t code;
    memcpy(&code, data, 4);
    const int32_t capacity = static_cast<int32_t>((data[4] | data[5] << 8) % 4200) - 100;
    TwoTexts texts = Split(data + 6, size - 6);
    // The legacy exports' log: the default session's.
    Session &session = DefaultSession();
    ClearErrorText(session);
    for (int i = 0; i < 4; ++i)
        ReportError(session, ReportToErrorLog, texts.first.c_str(), code, texts.second.c_str());
    Require(session.errorText[ErrorTextSize - 1] == '\0', "the log lost its terminator");

    const size_t room = capacity > 0 ? static_cast<size_t>(capacity) : 1;
    char *out = static_cast<char *>(malloc(room));
    out[0] = '#';
    Require(RetrieveErrorText(out, capacity) == out, "RetrieveErrorText did not return out");
    if (capacity >= 1)
        Require(strlen(out) < static_cast<size_t>(capacity), "the copy did not fit out");
    else
        Require(out[0] == '#', "RetrieveErrorText wrote with no capacity");
    free(out);
}

void Sidecars(const uint8_t *data, size_t size) {
    const std::string body(reinterpret_cast<const char *>(data),
                           strnlen(reinterpret_cast<const char *>(data), size));
    char signature[SignatureTextSize];
    memset(signature, 'a', 32);
    signature[32] = '\0';
    SidecarFile sidecar;
    if (FormSidecarFile(body.c_str(), signature, &sidecar) == SidecarForm::Formed) {
        Require(sidecar.length == strlen(sidecar.content), "the content length is off");
        Require(strncmp(sidecar.content, signature, 32) == 0,
                "the content does not start with the signature");
        const size_t pathLength = strlen(sidecar.path);
        Require(pathLength >= 3 && strcmp(sidecar.path + pathLength - 3, "MD5") == 0,
                "the sidecar path does not end in MD5");
    }

    // The signature read back out of a file of these bytes, against a second reading of the rule:
    // the first 32 digits of the first run of at least 32, else the run the bytes end with.
    static std::string path = "/tmp/korval-fuzz-" + std::to_string(getpid()) + ".MD5";
    static const bool removedAtExit = atexit([] { unlink(path.c_str()); }) == 0;
    (void)removedAtExit;
    FILE *file = fopen(path.c_str(), "wb");
    if (file == nullptr)
        return;
    fwrite(data, 1, size, file);
    fclose(file);
    char out[SignatureTextSize + 1];
    out[SignatureTextSize] = '#';
    Require(ExtractMD5FromMD5File(-1, out, path.c_str()) == 1, "the written file did not open");
    Require(out[SignatureTextSize] == '#', "ExtractMD5FromMD5File wrote past 33 bytes");

    const size_t read = size < SidecarReadSize ? size : SidecarReadSize;
    std::string expected;
    size_t start = 0;
    for (size_t i = 0; i <= read; ++i) {
        if (i == read || !IsHexDigit(data[i])) {
            if (i - start >= 32) {
                expected.assign(reinterpret_cast<const char *>(data) + start, 32);
                break;
            }
            if (i == read)
                expected.assign(reinterpret_cast<const char *>(data) + start, i - start);
            start = i + 1;
        }
    }
    Require(expected == out, "ExtractMD5FromMD5File did not follow the rule");
}

void Engine(const uint8_t *data, size_t size) {
    md5_context whole;
    md5_init(&whole);
    md5_append(&whole, data, static_cast<int32_t>(size));
    uint8_t expected[16];
    md5_finish(&whole, expected);

    // The same bytes in pieces whose lengths the bytes themselves choose.
    md5_context pieces;
    md5_init(&pieces);
    size_t at = 0;
    while (at < size) {
        size_t length = 1 + data[at] % 130;
        if (length > size - at)
            length = size - at;
        md5_append(&pieces, data + at, static_cast<int32_t>(length));
        md5_append(&pieces, data, 0);
        at += length;
    }
    uint8_t digest[16];
    md5_finish(&pieces, digest);
    Require(memcmp(digest, expected, 16) == 0, "pieces and whole give different digests");
}

// Proxy URLs, the lists of hosts that go direct, and a proxy's answer: whatever a URL gives reads
// back the same, every formed head ends where a head ends, and no answer is read past its end.
void Proxies(const uint8_t *data, size_t size) {
    TwoTexts texts = Split(data, size);
    ProxyServer server{};
    if (ParseProxyUrl(texts.first.c_str(), &server)) {
        Require(server.host[0] != '\0' && server.port != 0, "an accepted proxy without host or port");
        const bool v6 = strchr(server.host, ':') != nullptr;
        const std::string again = std::string("http://") + (v6 ? "[" : "") + server.host +
                                  (v6 ? "]" : "") + ":" + std::to_string(server.port);
        ProxyServer reread{};
        Require(ParseProxyUrl(again.c_str(), &reread) && strcmp(reread.host, server.host) == 0 &&
                    reread.port == server.port,
                "a proxy's host and port do not read back");
        char request[ConnectRequestSize];
        const size_t length =
            FormConnectRequest(server, texts.second.c_str(), 443, request, sizeof request);
        Require(length == 0 || (length == strlen(request) &&
                                memcmp(request + length - 4, "\r\n\r\n", 4) == 0),
                "a CONNECT request that does not end its head");
        const std::string head = texts.second + "\r\n\r\n";
        char proxied[4000];
        const size_t formed = FormProxiedHead(head.data(), head.size(), server.host, server.port,
                                              server, proxied, sizeof proxied);
        Require(formed == 0 || memcmp(proxied + formed - 4, "\r\n\r\n", 4) == 0,
                "a proxied head that does not end as the host's did");
    }
    const bool matched = NoProxyMatches(texts.first.c_str(), texts.second.c_str());
    (void)SystemBypassMatches(texts.first.c_str(), texts.second.c_str());
    Require(!matched || texts.second[0] != '\0', "an empty host matched a no-proxy list");
    if (texts.second[0] != '\0')
        Require(NoProxyMatches("*", texts.second.c_str()), "* did not match every host");
    AnswerHead head;
    ParseAnswerHead(data, size, &head);
    const ProxyAnswer answer = ReadProxyAnswer(head);
    Require(answer.statusLength <= size && answer.status >= 0 && answer.status <= 999,
            "an answer read past its end");
}

// A resume record's text: one that is taken lists its ranges in order, apart and within the
// file, and reads back the same once formed again.
void Records(const uint8_t *data, size_t size) {
    ResumeRecord record;
    if (!ParseResumeRecord(reinterpret_cast<const char *>(data), size, &record))
        return;
    Require(record.rangeCount >= 0 && record.rangeCount <= MostRecordedRanges, "range count");
    for (int32_t i = 0; i < record.rangeCount; ++i) {
        Require(record.ranges[i].start < record.ranges[i].end, "a range is empty");
        Require(record.ranges[i].end <= record.length, "a range beyond the file");
        Require(i == 0 || record.ranges[i - 1].end < record.ranges[i].start, "ranges out of order");
    }
    Require(record.scattered || record.rangeCount == 0, "ranges without a done line");
    char text[ResumeRecordSize];
    const size_t length = FormResumeRecord(record, text, sizeof text);
    Require(length != 0, "a record taken does not form again");
    ResumeRecord again;
    Require(ParseResumeRecord(text, length, &again), "a formed record is not taken");
    Require(again.rangeCount == record.rangeCount && again.kept == record.kept &&
                again.length == record.length &&
                memcmp(again.ranges, record.ranges,
                       static_cast<size_t>(record.rangeCount) * sizeof record.ranges[0]) == 0,
            "a formed record reads back otherwise");
}

// A chunked body: decoded whole, and in pieces cut where the first two bytes say, it gives the
// same bytes and the same end; nothing decoded is longer than what came.
void Chunks(const uint8_t *data, size_t size) {
    if (size < 2)
        return;
    const size_t step = 1 + (data[0] | data[1] << 8) % 4096;
    data += 2;
    size -= 2;
    auto collect = [](void *context, const uint8_t *bytes, size_t count) {
        static_cast<std::string *>(context)->append(reinterpret_cast<const char *>(bytes), count);
        return true;
    };
    std::string whole, pieces;
    ChunkedDecoder one, many;
    Require(one.Feed(data, size, collect, &whole), "the sink took every run");
    for (size_t at = 0; at < size; at += step)
        Require(many.Feed(data + at, size - at < step ? size - at : step, collect, &pieces),
                "the sink took every run");
    Require(whole == pieces, "pieces decode to other bytes");
    Require(one.state() == many.state(), "pieces end otherwise");
    Require(whole.size() <= size && one.decoded() == whole.size(), "more decoded than came");
}

// An answer read as the receive reads it: its head gathered, then a chunked body decoded from
// what the collector handed back.
struct ReadAnswer {
    HeadCollector::State state = HeadCollector::State::Open;
    std::string status, body;
    size_t gathered = 0; // a head that cannot end: as far as the piece that showed it
    size_t text = 0;
    int interims = 0;
    bool chunked = false;
    ChunkedDecoder::State chunks = ChunkedDecoder::State::Body;
};

ReadAnswer ReadInPieces(AnswerHead &head, const uint8_t *data, size_t size, size_t first,
                        size_t step) {
    ReadAnswer read;
    HeadCollector collector(head);
    ChunkedDecoder decoder;
    auto collect = [](void *context, const uint8_t *bytes, size_t count) {
        static_cast<std::string *>(context)->append(reinterpret_cast<const char *>(bytes), count);
        return true;
    };
    for (size_t at = 0; at < size;) {
        size_t piece = at == 0 ? first : step;
        if (piece > size - at)
            piece = size - at;
        size_t taken = 0;
        if (!collector.Settled()) {
            taken = collector.Take(data + at, piece);
            Require(taken <= piece, "the collector took more than it was given");
            if (collector.Settled()) {
                read.chunked = collector.state() == HeadCollector::State::Ended &&
                               head.transferEncoding.present &&
                               IsChunkedCoding(head.Field(head.transferEncoding),
                                               head.transferEncoding.length);
            }
        }
        if (collector.state() == HeadCollector::State::Ended && taken < piece) {
            if (read.chunked)
                (void)decoder.Feed(data + at + taken, piece - taken, collect, &read.body);
            else
                read.body.append(reinterpret_cast<const char *>(data + at + taken), piece - taken);
        }
        at += piece;
    }
    collector.Close();
    read.state = collector.state();
    read.status = head.status;
    read.gathered = collector.Gathered();
    read.text = head.textLength;
    read.interims = collector.Interims();
    read.chunks = decoder.state();
    Require(read.gathered <= HeadLimit, "a head past the limit");
    Require(read.state != HeadCollector::State::Ended || head.bodyOffset == read.gathered,
            "the head's end is not where the collector stopped");
    return read;
}

bool Same(const ReadAnswer &a, const ReadAnswer &b) {
    return a.state == b.state && a.status == b.status && a.body == b.body &&
           a.text == b.text &&
           (a.state == HeadCollector::State::Unending || a.gathered == b.gathered) &&
           a.interims == b.interims && a.chunked == b.chunked && a.chunks == b.chunks;
}

// An answer's head and chunked body read whole, in pieces of the size the first two bytes say,
// and (for a short one) split in two at every offset: the head, the interim answers passed over
// and the decoded body are the same however the bytes came.
void Answers(const uint8_t *data, size_t size) {
    if (size < 2)
        return;
    const size_t step = 1 + (data[0] | data[1] << 8) % 2048;
    data += 2;
    size -= 2;
    static AnswerHead head; // large: one for every read
    const ReadAnswer whole = ReadInPieces(head, data, size, size, size);
    Require(Same(whole, ReadInPieces(head, data, size, step, step)), "pieces read otherwise");
    if (size <= 600) {
        for (size_t at = 1; at < size; ++at)
            Require(Same(whole, ReadInPieces(head, data, size, at, size)),
                    "an answer split in two read otherwise");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0)
        return 0;
    // The proxy texts take one value of the engine's share, so the older seeds keep their parts.
    if (data[0] == 0xff) {
        Proxies(data + 1, size - 1);
        return 0;
    }
    if (data[0] == 0xfd) {
        Chunks(data + 1, size - 1);
        return 0;
    }
    if (data[0] == 0xfc) {
        Answers(data + 1, size - 1);
        return 0;
    }
    if (data[0] == 0xfe) {
        Records(data + 1, size - 1);
        return 0;
    }
    switch (data[0] % 4) {
    case 0:
        Searches(data + 1, size - 1);
        break;
    case 1:
        ReportTexts(data + 1, size - 1);
        break;
    case 2:
        Sidecars(data + 1, size - 1);
        break;
    default:
        Engine(data + 1, size - 1);
        break;
    }
    return 0;
}
