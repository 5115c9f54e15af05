// The HTTP GET transfer: the host's request goes out in one send as a head every server takes
// (CR LF line ends, an empty line at its end), the server's answer is received until the server
// closes (its head into NETRECV.TXT beside the host's executable, its body into the body's
// working file), and the extraction decides whether that body becomes the body file.
#include "net/net.h"
#include "net/page_buffer.h"
#include "net/signer.h"

#include "frame/frame.h"
#include "korval.h"

#include <string.h>

namespace korval {

namespace {

constexpr size_t RequestBufferSize = 8000;
constexpr size_t DisplayBufferSize = 4000;
// Longest request that leaves room for "\n\n" and the NUL in the request buffer.
constexpr size_t LongestRequest = RequestBufferSize - 3;
// Each receive step gives at most one TCP segment's worth; hosts see one notification per step.
constexpr int32_t ReceiveBlockSize = 1460;
// Received bytes are gathered before they reach their file: one write per 64 KiB instead of one
// per block roughly halved the time a large download took. 1 MiB, where the system gives the
// pages, also makes one hand-over to the signer's thread per MiB: under Wine each hand-over costs
// wineserver round trips (a semaphore released and waited for on either side).
constexpr size_t WriteBufferSize = 64 * 1024;
constexpr size_t LargeWriteSize = 1024 * 1024;
// Receives of up to 1 MiB, where the system gives the pages: a receive takes what has arrived,
// and under Wine each costs a wineserver round trip, so a 64 KiB buffer took twice the calls of
// the floor client and 1.6x its time; natively it is a quarter of the calls.
constexpr size_t LargeReceiveSize = 1024 * 1024;
constexpr int32_t UnknownLength = 100000;

// A receive step that was not made because the host cancelled the download.
constexpr int32_t ReceiveCancelled = -3;

// Where the bytes of an answer come from. The receive loop reads through this one function only,
// so that another transport over the same connection plugs in without changing the loop.
struct ByteSource {
    void *context = nullptr;
    // Like platform::ReceiveOnSocket: the count, 0 when the peer has closed, -1 on failure,
    // platform::ReceiveTimedOut when the socket's receive time-out passed without a byte.
    int32_t (*receive)(void *context, void *buffer, int32_t capacity) = nullptr;
};

int32_t ReceiveFromSocket(void *context, void *buffer, int32_t capacity) {
    return platform::ReceiveOnSocket(*static_cast<const platform::Socket *>(context), buffer,
                                     capacity, nullptr);
}

// The TLS transport: decrypted bytes from the session. The session waits by the call's deadline
// itself, bytes of a record that is still incomplete counting as bytes that arrived; a wait it
// gave up on comes back like the socket's receive time-out, and the receive loop asks the same
// deadline why.
// platform::TlsEndedWithoutCloseAlert passes through: whether such an end completes the answer
// is the loop's to decide.
int32_t ReceiveFromSession(void *context, void *buffer, int32_t capacity) {
    platform::TlsFailure failure = platform::TlsFailure::None;
    const int32_t got = platform::ReceiveTls(static_cast<platform::TlsSession *>(context), buffer,
                                             capacity, &failure, nullptr);
    return got == platform::TlsReceiveCancelled ? platform::ReceiveTimedOut : got;
}

// The source is read up to 1 MiB at a time (45 receive blocks when the system gives no pages)
// and handed on one receive block at a time: each step gives what one receive call of 1460 bytes
// would have given (all 1460 while the data keep coming, less when less has arrived), with a
// fraction of the calls into the system.
struct Receiver {
    ByteSource source;
    // Bounds each wait for the next bytes and sees a cancel, whatever a slice really took.
    Deadline *deadline = nullptr;
    size_t next = 0;
    size_t filled = 0;
    uint8_t reserve[45 * ReceiveBlockSize];
    PageBuffer pages{LargeReceiveSize, reserve, sizeof reserve};
    uint8_t *const buffer = pages.Data();

    // Up to ReceiveBlockSize bytes, at *data (valid until the next step): the count, 0 when the
    // server has closed, -1 when the receive failed or ran out of time, ReceiveCancelled when the
    // host cancelled meanwhile.
    int32_t Receive(const uint8_t **data) {
        if (next == filled) {
            for (;;) {
                const int32_t got =
                    source.receive(source.context, buffer, static_cast<int32_t>(pages.Size()));
                if (got != platform::ReceiveTimedOut) {
                    if (got <= 0)
                        return got;
                    deadline->BytesArrived();
                    next = 0;
                    filled = static_cast<size_t>(got);
                    break;
                }
                const WaitVerdict verdict = deadline->Check();
                if (verdict == WaitVerdict::Cancelled)
                    return ReceiveCancelled;
                if (verdict == WaitVerdict::TimedOut)
                    return -1;
            }
        }
        const size_t left = filled - next;
        const size_t count = left < static_cast<size_t>(ReceiveBlockSize)
                                 ? left
                                 : static_cast<size_t>(ReceiveBlockSize);
        *data = buffer + next;
        next += count;
        return static_cast<int32_t>(count);
    }
};

// The files an answer is received into. Its head goes to the spool file; once the head has ended
// (the same rule the extraction reads it by), every later byte goes straight into the body's
// working file, written once and never copied, and signed on the way with each digest a sidecar
// or the expected digest asks for (beside the receive, by the signer's thread). A head that does
// not end in time sends the whole answer to the spool file, which the extraction then refuses.
struct AnswerFiles {
    platform::FileHandle spool = platform::InvalidFile;
    ReceivedBody body;
    bool signing = false;
    bool signingSha256 = false;
    // The digests run beside the receive once the body spans more than one buffer.
    BodySigner signer;
    // The first bytes of the answer, gathered while its head may still end there.
    bool headOpen = true;
    bool headEnded = false;
    // The head's Content-Length, -1 while none is known.
    int64_t contentLength = -1;
    size_t headLength = 0;
    uint8_t head[HeadLimit];
    int64_t bodyBytes = 0;
    // Bytes not yet written, all bound for one file: the spool file until the head has been
    // settled, the body's working file after it ended.
    size_t pending = 0;
    uint8_t reserve[WriteBufferSize];
    PageBuffer pages{LargeWriteSize, reserve, sizeof reserve};
    uint8_t *const buffer = pages.Data();
    // The buffer being filled: buffer, or the signer's second buffer while the signer reads the
    // other.
    uint8_t *fill = buffer;

    bool ToBody() const { return headEnded && body.file != platform::InvalidFile; }

    // Whether the body is whole by the head's own measure: a Content-Length, and that many bytes.
    bool BodyMeetsItsLength() const {
        return headEnded && contentLength >= 0 && bodyBytes == contentLength;
    }

    bool Write(platform::FileHandle file, const void *data, size_t count, uint32_t *error) {
        return count == 0 ||
               platform::WriteToFile(file, data, static_cast<uint32_t>(count), error) != 0;
    }

    // Writes what is pending; false (with the platform's error) when the write fails.
    bool Flush(uint32_t *error) {
        if (pending == 0)
            return true;
        const size_t count = pending;
        pending = 0;
        if (!ToBody())
            return Write(spool, fill, count, error);
        uint8_t *const written = fill;
        fill = signer.Sign(written, count);
        return Write(body.file, written, count, error);
    }

    bool Append(const uint8_t *data, size_t count, uint32_t *error) {
        if (pending + count > pages.Size() && !Flush(error))
            return false;
        memcpy(fill + pending, data, count);
        pending += count;
        if (headEnded)
            bodyBytes += static_cast<int64_t>(count);
        return true;
    }

    // The head is settled: ended at end (0: it cannot end any more). What it holds goes to the
    // spool file, and what followed its end to the body.
    bool SettleHead(size_t end, uint32_t *error) {
        headOpen = false;
        const size_t headBytes = end != 0 ? end : headLength;
        if (!Write(spool, head, headBytes, error))
            return false;
        if (end == 0)
            return true;
        contentLength = HeadContentLength(reinterpret_cast<const char *>(head), end);
        SetExpectedBodyLength(contentLength);
        headEnded = true;
        return Append(head + end, headLength - end, error);
    }

    // One receive step's bytes.
    bool Take(const uint8_t *data, size_t count, uint32_t *error) {
        if (headOpen) {
            const size_t room = sizeof head - headLength;
            const size_t taken = count < room ? count : room;
            memcpy(head + headLength, data, taken);
            headLength += taken;
            data += taken;
            count -= taken;
            if (const size_t end = FindHeadEnd(head, headLength)) {
                if (!SettleHead(end, error))
                    return false;
            } else if (headLength == sizeof head || memchr(head, 0, headLength) != nullptr) {
                if (!SettleHead(0, error))
                    return false;
            }
        }
        return Append(data, count, error);
    }

    // The server has closed: everything received is in its file, the head settled.
    bool Finish(uint32_t *error) {
        if (headOpen && !SettleHead(0, error))
            return false;
        if (!Flush(error))
            return false;
        signer.Finish();
        if (signing)
            FinishSignatureText(signer.Md5(), body.signature);
        if (signingSha256)
            FinishSha256Text(signer.Sha256(), body.sha256);
        return true;
    }

    // After a failed receive or write: the spool file is left holding every byte that reached a
    // file, in order (the head, then the body's working file appended to it), and the working
    // file goes. A write that fails here ends the appending, so the spool keeps what fitted; it is
    // reported unless a failed write has been reported already.
    void KeepEverythingInSpool(int32_t mode, bool reported) {
        uint32_t error = 0;
        bool written = reported || Flush(&error);
        if (written && headOpen)
            written = SettleHead(0, &error);
        if (body.file != platform::InvalidFile) {
            platform::CloseFile(body.file);
            body.file = platform::InvalidFile;
            if (written && headEnded)
                written = AppendBodyToSpool(&error);
            (void)platform::DeleteFilePath(body.path, nullptr);
        }
        if (!written && !reported)
            ReportError(mode, "Error writing file!", error);
        platform::CloseFile(spool);
    }

    bool AppendBodyToSpool(uint32_t *error) {
        const platform::FileHandle file =
            platform::OpenFile(body.path, platform::FileReadAccess, platform::FileShareRead,
                               platform::FileOpenExisting, error);
        if (file == platform::InvalidFile)
            return false;
        signer.Wait(); // the signer may still read the buffer this copy goes through
        bool written = true;
        for (;;) {
            const int32_t got =
                platform::ReadFromFile(file, buffer, static_cast<uint32_t>(pages.Size()));
            if (got <= 0 || !Write(spool, buffer, static_cast<size_t>(got), error)) {
                written = got == 0;
                break;
            }
        }
        platform::CloseFile(file);
        return written;
    }

    // A cancel: neither file stays.
    void Discard(const char *spoolPath) {
        platform::CloseFile(spool);
        (void)platform::DeleteFilePath(spoolPath, nullptr);
        if (body.file != platform::InvalidFile) {
            platform::CloseFile(body.file);
            (void)platform::DeleteFilePath(body.path, nullptr);
        }
    }
};

// A number as the runtime reads one (white space, one sign, digits; none gives 0), in 64 bits;
// a value beyond them stays at the largest.
int64_t ReadLength(const char *p) {
    while (*p == ' ' || (*p >= '\t' && *p <= '\r'))
        ++p;
    const bool negative = *p == '-';
    if (*p == '+' || *p == '-')
        ++p;
    int64_t value = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        const int64_t digit = *p - '0';
        value = value > (INT64_MAX - digit) / 10 ? INT64_MAX : value * 10 + digit;
    }
    return negative ? -value : value;
}

// The figures GetTransferProgress gives run from the start of a download to its end.
struct TransferFigures {
    TransferFigures() { StartTransferFigures(); }
    ~TransferFigures() { EndTransferFigures(); }
    TransferFigures(const TransferFigures &) = delete;
    TransferFigures &operator=(const TransferFigures &) = delete;
};

void ReportWriteFailure(int32_t mode, uint32_t error) {
    ReportError(mode, "Error writing file!", error);
}

enum class Received { Closed, Failed, Cancelled };

// Receives the answer from source into files until the server closes, notifying progress once
// per receive step. Reports a failure itself; files is left for the caller to finish.
Received ReceiveAnswer(int32_t mode, const ByteSource &source, Deadline &deadline,
                       AnswerFiles &files) {
    int64_t expected = UnknownLength;
    int64_t total = 0;
    bool firstBlock = true;
    uint32_t error = 0;
    static_assert(sizeof(Receiver) < 80 * 1024, "the receive buffer lives on the caller's stack");
    Receiver receiver;
    receiver.source = source;
    receiver.deadline = &deadline;
    for (;;) {
        // A cancel stops the download before its next receive.
        const uint8_t *data = nullptr;
        int32_t n = CancelRequested() ? ReceiveCancelled : receiver.Receive(&data);
        // A TLS connection that ended without the close alert may have been cut by anyone on the
        // way: it completes the answer only when the head named a length and the body reached
        // it; otherwise it is a failed receive, so that a cut body never looks whole.
        if (n == platform::TlsEndedWithoutCloseAlert)
            n = files.BodyMeetsItsLength() ? 0 : -1;
        if (n == ReceiveCancelled) {
            ReportLibraryError(mode, ErrCancelled);
            return Received::Cancelled;
        }
        const bool taken = n <= 0 || files.Take(data, static_cast<size_t>(n), &error);
        SetReceivedBodyBytes(files.bodyBytes);
        if (ProgressRegistered()) {
            if (firstBlock) {
                // The range comes from the first block alone, read as text up to its first NUL.
                char text[ReceiveBlockSize + 1];
                const size_t count = n > 0 ? static_cast<size_t>(n) : 0;
                if (count > 0)
                    memcpy(text, data, count);
                text[count] = '\0';
                if (const char *header = FindNoCase(text, "Content-Length:"))
                    expected = ReadLength(FindChar(header, ':') + 1);
                firstBlock = false;
            }
            if (n > 0)
                total += n;
            int32_t position = 0, range = 0;
            ScaleProgress(total, expected, &position, &range);
            NotifyProgress(ProgressReceived, position, range, nullptr);
        }
        if (n == 0)
            return Received::Closed;
        if (n < 0) {
            ReportError(mode, "Socket Error", 0);
            files.KeepEverythingInSpool(mode, false);
            return Received::Failed;
        }
        if (!taken) {
            ReportWriteFailure(mode, error);
            files.KeepEverythingInSpool(mode, true);
            return Received::Failed;
        }
    }
}

// What a download talks over: the socket, and over it a TLS session when the download is secure.
struct Connection {
    platform::Socket socket = platform::InvalidSocket;
    platform::TlsSession *session = nullptr;
    Deadline deadline;

    bool Send(const char *data, size_t length) {
        if (session != nullptr)
            return platform::SendTls(session, data, static_cast<int32_t>(length), nullptr) == 1;
        return platform::SendOnSocket(socket, data, static_cast<int32_t>(length), nullptr) ==
               static_cast<int32_t>(length);
    }

    // The session goes first (with its close alert unless the transfer failed), then the socket
    // and the socket layer.
    void End(int32_t mode, bool closeAlert = true) {
        platform::EndTlsSession(session, closeAlert ? 1 : 0);
        session = nullptr;
        CloseServerSocket(mode, socket);
        ReleaseSocketLayer(mode);
    }
};

enum class Transport { Plain, Secure };

int32_t Download(int32_t mode, const char *target, AddressSource source, const char *requestText,
                 int32_t sidecarFlag, Transport transport = Transport::Plain) {
    ClearErrorText();
    ClearCancel();
    ForgetAnswer();
    const TransferFigures figures;
    // Each download call takes the expected digest, whatever becomes of it, so that it is never
    // held against a later download that the host meant for another file.
    const ExpectedDigest expected = TakeExpectedDigest();

    char spoolPath[PathBufferSize];
    HostDirectory(spoolPath);
    if (!AppendText(spoolPath, SpoolFileName)) {
        ReportError(mode, "Unable to create file", platform::PathTooLongError);
        return 0;
    }
    // A request is sent whole or not at all: a cut one would ask the server for something else.
    if (requestText == nullptr) {
        ReportLibraryError(mode, ErrRequestNotHttp10);
        return 0;
    }
    char request[RequestBufferSize];
    if (strnlen(requestText, LongestRequest + 1) > LongestRequest) {
        ReportError(mode, "Error with send (request too long): ", platform::MessageTooLongError,
                    requestText);
        return 0;
    }
    (void)CopyText(request, requestText);

    NotifyProgress(ProgressDownloadStart, 50, 100, nullptr);
    const bool secure = transport == Transport::Secure;
    Connection connection;
    connection.socket =
        OpenServerConnection(mode, target, source, ErrDownloadLookup, Cancellation::Honoured,
                             connection.deadline, secure ? SecureServerPort() : ServerPort());
    if (connection.socket == platform::InvalidSocket)
        return 0;
    if (secure) {
        // The handshake and its checks come before any file is touched; a cancel stops it too.
        connection.session =
            StartSecureSession(mode, connection.socket, target, &connection.deadline);
        if (connection.session == nullptr) {
            connection.End(mode);
            return 0;
        }
    }
    // The connection stands: from here on only the receive time-out bounds the waits.
    connection.deadline.Established();
    NotifyProgress(ProgressDownloadConnected, 100, 100,
                   secure ? platform::TlsProtocolName(connection.session) : nullptr);

    // The host is shown the request up to its protocol name: method and path. The display copy
    // is only for the eye, so a request longer than it is shown cut.
    char display[DisplayBufferSize];
    (void)CopyText(display, request);
    if (char *protocol = FindNoCase(display, "HTTP"))
        *protocol = '\0';
    NotifyProgress(ProgressRequestText, 0, 100, display);

    // The extraction reads the host's text with "\n\n" after it: its reports and the body name
    // come from that text, whatever line ends the head on the wire has.
    (void)AppendText(request, "\n\n");
    char head[RequestHeadSize(LongestRequest)];
    // The address variant sends the terminating NUL as well.
    const size_t length = FormRequestHead(requestText, head, sizeof head) +
                          (source == AddressSource::AddressText ? 1 : 0);
    if (!connection.Send(head, length)) {
        connection.End(mode, false);
        return 0;
    }

    uint32_t error = 0;
    static_assert(sizeof(AnswerFiles) < 80 * 1024, "the write buffer lives on the caller's stack");
    AnswerFiles files;
    // Others may write the spool file while the download holds it, but neither read nor delete it.
    files.spool = platform::OpenFile(spoolPath, platform::FileWriteAccess, platform::FileShareWrite,
                                     platform::FileCreateAlways, &error);
    if (files.spool == platform::InvalidFile) {
        ReportError(mode, "Unable to create file", error);
        connection.End(mode);
        return 0;
    }
    // The body's working file beside it. When it cannot be made the answer is still received
    // whole, into the spool file, and the extraction reports the body file it cannot form.
    HostDirectory(files.body.path);
    if (AppendText(files.body.path, BodyTempName))
        files.body.file =
            platform::OpenFile(files.body.path, platform::FileWriteAccess, platform::FileShareWrite,
                               platform::FileCreateAlways, nullptr);
    files.body.sidecarKinds = sidecarFlag != 0 ? SidecarKinds() : 0;
    files.body.expected = expected;
    const bool checksMd5 = expected.checked && expected.kind == DigestKind::Md5;
    const bool checksSha256 = expected.checked && expected.kind == DigestKind::Sha256;
    files.signing = (files.body.sidecarKinds & SidecarMD5) != 0 || checksMd5;
    files.signingSha256 = (files.body.sidecarKinds & SidecarSHA256) != 0 || checksSha256;
    files.signer.Begin(files.signing, files.signingSha256, files.pages.Size());

    ByteSource answer;
    if (secure) {
        answer.context = connection.session;
        answer.receive = ReceiveFromSession;
    } else {
        // The plain transport: the answer is read from the socket itself, each receive waiting
        // one slice at most. Where that cannot be set a receive waits as the platform does.
        (void)platform::SetReceiveTimeout(connection.socket, connection.deadline.Slice(), nullptr);
        answer.context = &connection.socket;
        answer.receive = ReceiveFromSocket;
    }
    const Received received = ReceiveAnswer(mode, answer, connection.deadline, files);
    if (received == Received::Cancelled) {
        // Nothing is extracted, and the files of an earlier download stay as they were.
        files.Discard(spoolPath);
    } else if (received == Received::Closed && !files.Finish(&error)) {
        ReportWriteFailure(mode, error);
        files.KeepEverythingInSpool(mode, true);
        connection.End(mode);
        return 0;
    }
    connection.End(mode, received != Received::Failed);
    if (received != Received::Closed)
        return 0;

    platform::CloseFile(files.spool);
    const int32_t extracted = ExtractResponse(mode, request, spoolPath, sidecarFlag, files.body);
    (void)platform::DeleteFilePath(spoolPath, nullptr);
    return extracted != 0 ? 1 : 0;
}

} // namespace

void ScaleProgress(int64_t total, int64_t range, int32_t *position, int32_t *scaledRange) {
    int shift = 0;
    while ((range >> shift) > INT32_MAX || (range >> shift) < INT32_MIN)
        ++shift;
    const int64_t scaled = total >> shift;
    *position = scaled > INT32_MAX ? INT32_MAX : static_cast<int32_t>(scaled);
    *scaledRange = static_cast<int32_t>(range >> shift);
}

} // namespace korval

extern "C" {

KORVAL_API int32_t KORVAL_CALL DownloadDataHTTPGet(int32_t mode, const char *hostName,
                                                   const char *requestText, int32_t sidecarFlag) {
    return korval::Download(mode, hostName, korval::AddressSource::HostName, requestText,
                            sidecarFlag);
}

KORVAL_API int32_t KORVAL_CALL DownloadDataHTTPSGet(int32_t mode, const char *hostName,
                                                    const char *requestText, int32_t sidecarFlag) {
    return korval::Download(mode, hostName, korval::AddressSource::HostName, requestText,
                            sidecarFlag, korval::Transport::Secure);
}

KORVAL_API int32_t KORVAL_CALL DownloadDataHTTPGetIP(int32_t mode, const char *addressText,
                                                     const char *requestText, int32_t sidecarFlag) {
    return korval::Download(mode, addressText, korval::AddressSource::AddressText, requestText,
                            sidecarFlag);
}

} // extern "C"
