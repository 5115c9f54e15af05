// libFuzzer target for downloads: the answer the server sends, in pieces the input chooses, goes
// through the whole download (receive loop, spool and body files, extraction) against an in-process
// stand-in for the socket calls; and the extraction alone runs over arbitrary answers, split as
// the receive splits them, and request texts.
// Each run checks what must hold for any input against a second, plain reading of the rules: a
// success leaves exactly the body, a failure leaves the older files as they were, and no working
// file is ever left behind.
#include "frame/frame.h"
#include "fuzz_support.h"
#include "md5/signature.h"
#include "net/net.h"

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using namespace korval;
using fuzzing::Exists;
using fuzzing::Read;
using fuzzing::Require;

// The stand-in socket: what the server sends, cut into receives of the input's sizes, then a
// close or a reset; everything the download sends is kept.
struct FakeServer {
    std::string answer;
    std::vector<size_t> pieces;
    size_t piece = 0;
    size_t at = 0;
    bool reset = false;
    std::string sent;
} server;

std::string folder;

// Where a head ends by a plain reading of the rule: after its first empty line, its lines ended
// by CR LF or a bare LF; npos when it does not.
size_t HeadEndOf(const std::string &text) {
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\n')
            continue;
        if (text.compare(i + 1, 1, "\n") == 0)
            return i + 2;
        if (text.compare(i + 1, 2, "\r\n") == 0)
            return i + 3;
    }
    return std::string::npos;
}

bool HexDigit(char c) {
    return isxdigit(static_cast<unsigned char>(c)) != 0;
}

// A plain reading of a chunked body: its bytes, or false where it is cut or not chunked.
bool Unchunked(const std::string &framing, std::string *body) {
    body->clear();
    size_t at = 0;
    auto lineEnd = [&](size_t from) { // the byte after the line's LF, or npos
        const size_t lf = framing.find('\n', from);
        return lf == std::string::npos ? lf : lf + 1;
    };
    for (;;) {
        size_t digits = at;
        unsigned long long size = 0;
        while (digits < framing.size() && HexDigit(framing[digits])) {
            size = size * 16 + static_cast<unsigned>(isdigit(static_cast<unsigned char>(framing[digits]))
                                                         ? framing[digits] - '0'
                                                         : (tolower(framing[digits]) - 'a' + 10));
            if (size > (1ull << 60))
                return false;
            ++digits;
        }
        if (digits == at || digits == framing.size())
            return false;
        const char after = framing[digits];
        size_t next;
        if (after == ';' || after == ' ' || after == '\t') {
            next = lineEnd(digits);
        } else if (after == '\n') {
            next = digits + 1;
        } else if (after == '\r') {
            if (framing.compare(digits + 1, 1, "\n") != 0)
                return false;
            next = digits + 2;
        } else {
            return false;
        }
        if (next == std::string::npos)
            return false;
        if (size == 0) {
            // Trailer lines up to an empty one.
            for (at = next;;) {
                if (framing.compare(at, 1, "\n") == 0 || framing.compare(at, 2, "\r\n") == 0)
                    return true;
                if (at < framing.size() && framing[at] == '\r')
                    return false;
                at = lineEnd(at);
                if (at == std::string::npos)
                    return false;
            }
        }
        if (framing.size() - next < size)
            return false;
        body->append(framing, next, size);
        at = next + size;
        if (framing.compare(at, 2, "\r\n") == 0)
            at += 2;
        else if (framing.compare(at, 1, "\n") == 0)
            at += 1;
        else
            return false;
    }
}

// The first header line of the head (status line excluded) whose name is name, its value without
// the blanks around it; false when there is none.
bool HeaderValue(const std::string &head, const char *name, std::string *value) {
    const size_t length = strlen(name);
    for (size_t from = head.find_first_of("\r\n"); from < head.size();) {
        while (from < head.size() && (head[from] == '\r' || head[from] == '\n'))
            ++from;
        size_t next = head.find_first_of("\r\n", from);
        if (next == std::string::npos)
            next = head.size();
        if (next - from >= length && strncasecmp(head.c_str() + from, name, length) == 0) {
            std::string v = head.substr(from + length, next - from - length);
            while (!v.empty() && (v[0] == ' ' || v[0] == '\t'))
                v.erase(0, 1);
            while (!v.empty() && (v.back() == ' ' || v.back() == '\t'))
                v.pop_back();
            *value = v;
            return true;
        }
        from = next;
    }
    return false;
}

// What a plain reading of the rules makes of an answer: the body a success saves, or none. A
// received answer passes over up to 16 interim (1xx but 101) heads and decodes a chunked body;
// an answer read from the spool alone (received false) does neither.
bool ExpectedBody(std::string answer, std::string *body, bool received = true,
                  bool *readsAll = nullptr, std::string *answered = nullptr) {
    // Whether the receive reads the answer to its end: a success whose head ended, its body
    // framed by the close alone (one in a coding ends at its last chunk, one its head decided
    // is read for a bounded part).
    bool whole = false;
    if (readsAll == nullptr)
        readsAll = &whole;
    *readsAll = false;
    for (int interims = 0;; ++interims) {
        // The answer after the interim heads passed over: what the spool file starts with.
        if (answered != nullptr)
            *answered = answer;
        std::string text = answer.substr(0, HeadLimit);
        text = text.substr(0, text.find('\0'));
        if (text.size() < 5 || strncasecmp(text.c_str(), "HTTP/", 5) != 0)
            return false;
        const size_t lineEnd = text.find_first_of("\r\n");
        const std::string line = text.substr(0, lineEnd);
        const size_t blank = line.find(' ');
        if (blank == std::string::npos || blank + 4 > line.size())
            return false;
        const std::string status = line.substr(blank + 1, 3);
        const size_t end = HeadEndOf(text);
        const bool interim = status[0] == '1' && isdigit(static_cast<unsigned char>(status[1])) &&
                             isdigit(static_cast<unsigned char>(status[2])) && status != "101";
        if (received && interim && interims < 16 && end != std::string::npos) {
            answer = answer.substr(end);
            continue;
        }
        if (status[0] != '2' || !isdigit(static_cast<unsigned char>(status[1])) ||
            !isdigit(static_cast<unsigned char>(status[2])))
            return false;
        if (end == std::string::npos)
            return false;
        const std::string head = text.substr(0, end);
        std::string coding;
        if (HeaderValue(head, "Transfer-Encoding:", &coding)) {
            // Chunked alone is decoded, and only as the answer is received.
            return received && strcasecmp(coding.c_str(), "chunked") == 0 &&
                   Unchunked(answer.substr(end), body);
        }
        *readsAll = true;
        *body = answer.substr(end);
        // Every Content-Length line of the head, and every value of a list in one, must be
        // digits alone and the same number: the body's size.
        bool any = false, valid = true;
        unsigned long long measured = 0;
        for (size_t from = head.find_first_of("\r\n"); from < head.size();) {
            while (from < head.size() && (head[from] == '\r' || head[from] == '\n'))
                ++from;
            size_t next = head.find_first_of("\r\n", from);
            if (next == std::string::npos)
                next = head.size();
            if (next - from >= 15 && strncasecmp(head.c_str() + from, "Content-Length:", 15) == 0) {
                const std::string list = head.substr(from + 15, next - from - 15);
                size_t at = 0;
                for (;;) {
                    size_t comma = list.find(',', at);
                    std::string item = list.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
                    while (!item.empty() && (item[0] == ' ' || item[0] == '\t'))
                        item.erase(0, 1);
                    while (!item.empty() && (item.back() == ' ' || item.back() == '\t'))
                        item.pop_back();
                    unsigned long long value = 0;
                    bool number = !item.empty();
                    for (char c : item) {
                        if (c < '0' || c > '9' || value > (~0ull - static_cast<unsigned>(c - '0')) / 10) {
                            number = false;
                            break;
                        }
                        value = value * 10 + static_cast<unsigned>(c - '0');
                    }
                    if (!number || (any && value != measured))
                        valid = false;
                    measured = value;
                    any = true;
                    if (comma == std::string::npos)
                        break;
                    at = comma + 1;
                }
            }
            from = next;
        }
        if (any && (!valid || measured != body->size())) {
            // A length that is not one number decides the answer: it is read in part.
            *readsAll = *readsAll && valid;
            return false;
        }
        return true;
    }
}

void ExpectOutcome(int32_t result, bool succeeds, const std::string &body, int32_t flag) {
    const std::string bodyPath = folder + "file.bin";
    const std::string sidecarPath = folder + "file.MD5";
    Require(!Exists(folder + BodyTempName) && !Exists(folder + SidecarTempName),
            "a working file was left behind");
    if (!succeeds) {
        Require(result == 0, "an answer that must fail succeeded");
        Require(Read(bodyPath) == "older body", "a failure touched the older body file");
        Require(Read(sidecarPath) == "older sidecar", "a failure touched the older sidecar");
        return;
    }
    Require(result == 1, "an answer that must succeed failed");
    Require(Read(bodyPath) == body, "the body file is not the body");
    if (flag != 0) {
        char signature[SignatureTextSize];
        Require(MD5SigFromFile(-1, signature, bodyPath.c_str()) == 1, "cannot sign the body");
        Require(Read(sidecarPath) == std::string(signature) + "\t*file.bin",
                "the sidecar does not vouch for the body");
    } else {
        Require(Read(sidecarPath) == "older sidecar", "an unasked sidecar was written");
    }
}

void Prepare() {
    if (folder.empty()) {
        folder = fuzzing::TemporaryFolder("korval-download-fuzz");
        Require(!folder.empty(), "no temporary folder");
        Require(SetHostDirectory(folder.c_str()) == 1, "the folder was refused");
    }
    Require(fuzzing::Write(folder + "file.bin", "older body"), "cannot write a fixture file");
    Require(fuzzing::Write(folder + "file.MD5", "older sidecar"), "cannot write a fixture file");
    unlink((folder + SpoolFileName).c_str());
}

int32_t receivedNotices = 0;
int32_t lastPosition = 0;
int32_t lastRange = 0;
bool positionsSound = true; // never negative, never falling
void Count(int32_t code, int32_t position, int32_t range, const char *) {
    if (code == ProgressReceived) {
        if (position < 0 || (receivedNotices > 0 && position < lastPosition))
            positionsSound = false;
        ++receivedNotices;
        lastPosition = position;
        lastRange = range;
    }
}

// Whether the last code 16 counts every byte of the answer. A range that fitted 32 bits goes as it
// is, with the position the plain count; a larger one was divided by a power of two until it just
// fitted (so it is at least 2^30 either way), and the position by the same power.
bool LastPositionCountsEverything(size_t total) {
    const int64_t range = lastRange;
    if (range < (int64_t{1} << 30) && range > -(int64_t{1} << 30))
        return lastPosition == static_cast<int32_t>(total);
    for (int shift = 0; shift < 64; ++shift) {
        if (static_cast<int64_t>(total >> shift) == lastPosition)
            return true;
    }
    return false;
}

// Input: a flag byte, a piece-size byte per piece until a zero byte, then the answer.
void Transfer(const uint8_t *data, size_t size) {
    if (size < 2)
        return;
    const int32_t flag = data[0] & 1;
    server = FakeServer{};
    server.reset = (data[0] & 2) != 0;
    size_t at = 1;
    while (at < size && data[at] != 0 && server.pieces.size() < 64)
        server.pieces.push_back(data[at++] * 37u);
    if (at < size)
        ++at;
    server.answer.assign(reinterpret_cast<const char *>(data) + at, size - at);
    Prepare();
    receivedNotices = 0;
    lastPosition = -1;
    lastRange = 0;
    positionsSound = true;
    RegisterShowProgress(Count);
    const std::string request = "GET /dir/file.bin HTTP/1.0\r\nHost: fuzz";
    const int32_t result = DownloadDataHTTPGetIP(-1, "127.0.0.1", request.c_str(), flag);
    RegisterShowProgress(nullptr);

    Require(server.sent == request + "\r\n\r\n" + std::string(1, '\0'), "the wire bytes differ");
    Require(positionsSound, "a code 16 position was negative or fell");
    std::string expected;
    bool readsAll = false;
    std::string answered;
    const bool succeeds = ExpectedBody(server.answer, &expected, true, &readsAll, &answered);
    if (!readsAll) {
        // Read in part: never more counted than came, and a spool kept after a failure holds
        // the answer's start.
        Require(lastRange >= (int64_t{1} << 30) || lastRange <= -(int64_t{1} << 30) ||
                    lastPosition <= static_cast<int32_t>(server.answer.size()),
                "a notification counts more bytes than came");
        if (result == 0 && Exists(folder + SpoolFileName)) {
            const std::string spool = Read(folder + SpoolFileName);
            Require(answered.compare(0, spool.size(), spool) == 0,
                    "the spool file is not the answer's start");
        }
        ExpectOutcome(result, succeeds, expected, flag);
        return;
    }
    Require(LastPositionCountsEverything(server.answer.size()),
            "the last notification does not count every byte");
    if (server.reset) {
        Require(result == 0, "a reset download succeeded");
        Require(Read(folder + SpoolFileName) == server.answer,
                "the spool file lost bytes received before the reset");
        ExpectOutcome(result, false, "", flag);
        return;
    }
    Require(!Exists(folder + SpoolFileName), "the spool file was left after the close");
    ExpectOutcome(result, succeeds, expected, flag);
}

// The head a plain reading of the rules makes of a request text: trailing CRs and LFs dropped,
// each LF without a CR before it given one, an empty line after.
std::string ExpectedHead(std::string text) {
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n'))
        text.pop_back();
    std::string head;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r'))
            head += '\r';
        head += text[i];
    }
    return head + "\r\n\r\n";
}

// What GetLastAnswer must give after an extraction of spool: the status line when the first
// block (read as text up to its first NUL) starts with "HTTP/".
void ExpectAnswer(const std::string &spool) {
    std::string text = spool.substr(0, HeadLimit);
    text = text.substr(0, text.find('\0'));
    char status[4001], location[4001];
    const int32_t got = GetLastAnswer(status, sizeof status, location, sizeof location);
    if (text.size() < 5 || strncasecmp(text.c_str(), "HTTP/", 5) != 0) {
        Require(got == 0, "an answer without a status line left one to get");
        return;
    }
    Require(got == 1, "the status line of the answer is not there to get");
    // The status line is kept to its first 4000 bytes.
    Require(std::string(status) == text.substr(0, text.find_first_of("\r\n")).substr(0, 4000),
            "GetLastAnswer gives another status line");
}

// Input: a flag byte, the request text up to a NUL, then the spool bytes.
void Extraction(const uint8_t *data, size_t size) {
    if (size < 1)
        return;
    const int32_t flag = data[0] & 1;
    const char *rest = reinterpret_cast<const char *>(data) + 1;
    const size_t restSize = size - 1;
    const size_t requestLength = strnlen(rest, restSize < 7990 ? restSize : 7990);
    std::string request(rest, requestLength);
    // The head the download would send for this text.
    std::vector<char> wire(RequestHeadSize(request.size()));
    const size_t wireLength = FormRequestHead(request.c_str(), wire.data(), wire.size());
    Require(std::string(wire.data(), wireLength) == ExpectedHead(request) &&
                wire[wireLength] == '\0',
            "the head on the wire is not the text's with CR LF line ends and an empty line");
    const std::string spool = requestLength < restSize ? std::string(rest + requestLength + 1,
                                                                     restSize - requestLength - 1)
                                                       : std::string();
    Prepare();
    // As the receive leaves the answer: the head in the spool file, the body in its working file
    // (signed when a sidecar is asked for); all of it in the spool file when the head never ends.
    const size_t end = FindHeadEnd(reinterpret_cast<const uint8_t *>(spool.data()), spool.size());
    const std::string head = end != 0 ? spool.substr(0, end) : spool;
    const std::string bodyBytes = end != 0 ? spool.substr(end) : std::string();
    Require(fuzzing::Write(folder + SpoolFileName, head), "cannot write a fixture file");
    ReceivedBody received;
    Require(CopyText(received.path, (folder + BodyTempName).c_str()), "no room for the path");
    received.file =
        platform::OpenFile(received.path, platform::FileWriteAccess, platform::FileShareWrite,
                           platform::FileCreateAlways, nullptr);
    Require(received.file != platform::InvalidFile, "cannot make the working file");
    Require(bodyBytes.empty() ||
                platform::WriteToFile(received.file, bodyBytes.data(),
                                      static_cast<uint32_t>(bodyBytes.size()), nullptr) == 1,
            "cannot write the working file");
    if (flag != 0) {
        md5_context context;
        md5_init(&context);
        md5_append(&context, bodyBytes.data(), static_cast<int32_t>(bodyBytes.size()));
        FinishSignatureText(&context, received.signature);
    }
    std::vector<char> buffer(request.begin(), request.end());
    buffer.push_back('\n');
    buffer.push_back('\n');
    buffer.push_back('\0');
    Session &session = DefaultSession();
    ClearErrorText(session);
    DefaultWorkingNames(session.names);
    // Through the download's own hold on the spool file, as the receive hands it over.
    const platform::FileHandle spoolFile =
        platform::OpenFile((folder + SpoolFileName).c_str(), platform::FileReadAccess,
                           platform::FileShareRead, platform::FileOpenExisting, nullptr);
    Require(spoolFile != platform::InvalidFile, "cannot open the spool file");
    Reports reports;
    const int32_t result =
        ExtractResponse(session, reports, buffer.data(), (folder + SpoolFileName).c_str(),
                        spoolFile, flag, received);
    ReportFailures(session, ReportToErrorLog, reports);
    platform::CloseFile(spoolFile);
    Require(Read(folder + SpoolFileName) == head, "the extraction changed the spool file");
    Require(!Exists(folder + BodyTempName) && !Exists(folder + SidecarTempName),
            "a working file was left behind");
    Require((result == 0) == (session.errorText[0] != '\0'),
            "a failure without a report, or the reverse");
    ExpectAnswer(spool);
    // With the request every test uses, the outcome follows the plain reading exactly.
    if (request == "GET /dir/file.bin HTTP/1.0") {
        std::string body;
        ExpectOutcome(result, ExpectedBody(spool, &body, false), body, flag);
    }
}

} // namespace

// The stand-in for the socket calls of the platform layer: this target links them instead of the
// real ones.
namespace korval::platform {

const uint32_t MessageTooLongError = 90;
const uint32_t TimedOutError = 110;

int StartSockets(uint32_t *) {
    return 1;
}
int ReleaseSockets(uint32_t *) {
    return 1;
}
int LookUpHostAddresses(const char *, NetAddress *addresses, int capacity) {
    if (capacity < 1)
        return 0;
    addresses[0] = NetAddress();
    addresses[0].bytes[0] = 127;
    addresses[0].bytes[3] = 1;
    return 1;
}
uint32_t ParseDottedAddress(const char *) {
    return 0x0100007f;
}
int ParseIpv6Address(const char *, NetAddress *) {
    return 0;
}
void FormatAddress(const NetAddress &, char *text) {
    memcpy(text, "127.0.0.1", 10);
}
Socket OpenStreamSocket(uint32_t *) {
    return 7;
}
Socket OpenStreamSocket(int, uint32_t *) {
    return 7;
}
int StartConnect(Socket, uint32_t, uint16_t, uint32_t *) {
    return 1;
}
int StartConnect(Socket, const NetAddress &, uint16_t, uint32_t *) {
    return 1;
}
int WaitForAnyConnect(const Socket *, int, uint32_t, int *which, uint32_t *) {
    *which = 0;
    return 1;
}
int SetReceiveTimeout(Socket, uint32_t, uint32_t *) {
    return 1;
}
int32_t SendOnSocket(Socket, const void *data, int32_t length, uint32_t *) {
    server.sent.assign(static_cast<const char *>(data), static_cast<size_t>(length));
    return length;
}
int32_t ReceiveOnSocket(Socket, void *buffer, int32_t capacity, uint32_t *error) {
    if (server.at == server.answer.size()) {
        if (server.reset) {
            if (error != nullptr)
                *error = 104;
            return -1;
        }
        return 0;
    }
    size_t count = server.piece < server.pieces.size() ? server.pieces[server.piece++] : 1460;
    if (count == 0)
        count = 1;
    count = std::min({count, static_cast<size_t>(capacity), server.answer.size() - server.at});
    memcpy(buffer, server.answer.data() + server.at, count);
    server.at += count;
    return static_cast<int32_t>(count);
}
int CloseSocket(Socket, uint32_t *) {
    return 1;
}

} // namespace korval::platform

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0)
        return 0;
    if (data[0] % 2 == 0)
        Transfer(data + 1, size - 1);
    else
        Extraction(data + 1, size - 1);
    return 0;
}
