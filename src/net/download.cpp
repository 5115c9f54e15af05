// The HTTP GET transfer: the host's request goes out in one send as a head every server takes
// (CR LF line ends, an empty line at its end), everything the server answers
// is spooled to NETRECV.TXT beside the host's executable until the server closes, and the
// extraction turns the spool file into the body file.
#include "net/net.h"

#include "frame/frame.h"

#include <string.h>

namespace korval {

namespace {

constexpr size_t RequestBufferSize = 8000;
constexpr size_t DisplayBufferSize = 4000;
// Longest request that leaves room for "\n\n" and the NUL in the request buffer.
constexpr size_t LongestRequest = RequestBufferSize - 3;
// Each receive step gives at most one TCP segment's worth; hosts see one notification per step.
constexpr int32_t ReceiveBlockSize = 1460;
// Received blocks are gathered before they reach the spool file: one write per 64 KiB instead of
// one per block roughly halved the time a large download took.
constexpr size_t SpoolBufferSize = 64 * 1024;
constexpr int32_t UnknownLength = 100000;

// A receive step that was not made because the host cancelled the download.
constexpr int32_t ReceiveCancelled = -3;
// A receive waits at most this long at a time, so that a cancel from another thread is seen
// while the server is silent.
constexpr uint32_t WaitSlice = 100;

// The socket is read up to 45 receive blocks at a time and handed on one receive block at a
// time: each step gives what one receive call of 1460 bytes would have given (all 1460 while
// the data keep coming, less when less has arrived), with a tenth of the calls into the system.
struct Receiver {
    platform::Socket socket = platform::InvalidSocket;
    uint32_t timeout = 0; // no byte for this long fails the receive; 0: wait for ever
    uint32_t slice = 0;   // the socket's receive time-out; 0: none could be set
    size_t next = 0;
    size_t filled = 0;
    uint8_t buffer[45 * ReceiveBlockSize];

    void Start(platform::Socket s, uint32_t timeoutMilliseconds) {
        socket = s;
        timeout = timeoutMilliseconds;
        slice = timeout != 0 && timeout < WaitSlice ? timeout : WaitSlice;
        if (!platform::SetReceiveTimeout(socket, slice, nullptr))
            slice = 0;
    }

    // Up to ReceiveBlockSize bytes into block: the count, 0 when the server has closed, -1 when
    // the receive failed or ran out of time, ReceiveCancelled when the host cancelled meanwhile.
    int32_t Receive(uint8_t (&block)[ReceiveBlockSize]) {
        if (next == filled) {
            uint32_t waited = 0;
            for (;;) {
                const int32_t got =
                    platform::ReceiveOnSocket(socket, buffer, sizeof buffer, nullptr);
                if (got != platform::ReceiveTimedOut) {
                    if (got <= 0)
                        return got;
                    next = 0;
                    filled = static_cast<size_t>(got);
                    break;
                }
                if (CancelRequested())
                    return ReceiveCancelled;
                waited += slice;
                if (timeout != 0 && waited >= timeout)
                    return -1;
            }
        }
        const size_t left = filled - next;
        const size_t count = left < sizeof block ? left : sizeof block;
        memcpy(block, buffer + next, count);
        next += count;
        return static_cast<int32_t>(count);
    }
};

// The spool file and the bytes received but not yet written to it.
struct Spool {
    platform::FileHandle file = platform::InvalidFile;
    size_t pending = 0;
    uint8_t buffer[SpoolBufferSize];

    // Writes what is pending; false (with the platform's error) when the write fails.
    bool Flush(uint32_t *error) {
        if (pending == 0)
            return true;
        const size_t count = pending;
        pending = 0;
        return platform::WriteToFile(file, buffer, static_cast<uint32_t>(count), error) != 0;
    }

    bool Append(const uint8_t *data, size_t count, uint32_t *error) {
        if (pending + count > sizeof buffer && !Flush(error))
            return false;
        memcpy(buffer + pending, data, count);
        pending += count;
        return true;
    }
};

void ReportWriteFailure(int32_t mode, uint32_t error) {
    ReportError(mode, "Error writing file!", error);
}

int32_t Download(int32_t mode, const char *target, AddressSource source, const char *requestText,
                 int32_t sidecarFlag) {
    ClearErrorText();
    ClearCancel();
    ForgetAnswer();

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
    const platform::Socket socket = OpenServerConnection(mode, target, source, ErrDownloadLookup);
    if (socket == platform::InvalidSocket)
        return 0;
    NotifyProgress(ProgressDownloadConnected, 100, 100, nullptr);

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
    if (platform::SendOnSocket(socket, head, static_cast<int32_t>(length), nullptr) !=
        static_cast<int32_t>(length)) {
        CloseServerSocket(mode, socket);
        ReleaseSocketLayer(mode);
        return 0;
    }

    uint32_t error = 0;
    static_assert(sizeof(Spool) < 80 * 1024, "the spool buffer lives on the caller's stack");
    Spool spool;
    // Others may write the spool file while the download holds it, but neither read nor delete it.
    spool.file = platform::OpenFile(spoolPath, platform::FileWriteAccess, platform::FileShareWrite,
                                    platform::FileCreateAlways, &error);
    if (spool.file == platform::InvalidFile) {
        ReportError(mode, "Unable to create file", error);
        CloseServerSocket(mode, socket);
        ReleaseSocketLayer(mode);
        return 0;
    }

    // Ends a failed transfer: the spool file keeps every byte received so far.
    auto endFailed = [&] {
        platform::CloseFile(spool.file);
        CloseServerSocket(mode, socket);
        ReleaseSocketLayer(mode);
        return 0;
    };

    int32_t expected = UnknownLength;
    uint32_t total = 0;
    bool firstBlock = true;
    uint8_t block[ReceiveBlockSize];
    static_assert(sizeof(Receiver) < 80 * 1024, "the receive buffer lives on the caller's stack");
    Receiver receiver;
    receiver.Start(socket, ReceiveTimeoutMilliseconds());
    for (;;) {
        // A cancel stops the download before its next receive: the spool file goes, nothing is
        // extracted, and the files of an earlier download stay as they were.
        const int32_t n = CancelRequested() ? ReceiveCancelled : receiver.Receive(block);
        if (n == ReceiveCancelled) {
            ReportLibraryError(mode, ErrCancelled);
            platform::CloseFile(spool.file);
            (void)platform::DeleteFilePath(spoolPath, nullptr);
            CloseServerSocket(mode, socket);
            ReleaseSocketLayer(mode);
            return 0;
        }
        if (ProgressRegistered()) {
            if (firstBlock) {
                // The range comes from the first block alone, read as text up to its first NUL.
                char text[ReceiveBlockSize + 1];
                const size_t count = n > 0 ? static_cast<size_t>(n) : 0;
                memcpy(text, block, count);
                text[count] = '\0';
                if (const char *header = FindNoCase(text, "Content-Length:"))
                    expected = ReadDecimal(FindChar(header, ':') + 1);
                firstBlock = false;
            }
            if (n > 0)
                total += static_cast<uint32_t>(n);
            NotifyProgress(ProgressReceived, static_cast<int32_t>(total), expected, nullptr);
        }
        if (n == 0)
            break;
        if (n < 0) {
            ReportError(mode, "Socket Error", 0);
            if (!spool.Flush(&error))
                ReportWriteFailure(mode, error);
            return endFailed();
        }
        if (!spool.Append(block, static_cast<size_t>(n), &error)) {
            ReportWriteFailure(mode, error);
            return endFailed();
        }
    }
    if (!spool.Flush(&error)) {
        ReportWriteFailure(mode, error);
        return endFailed();
    }

    platform::CloseFile(spool.file);
    CloseServerSocket(mode, socket);
    ReleaseSocketLayer(mode);
    const int32_t extracted = ExtractResponse(mode, request, spoolPath, sidecarFlag);
    (void)platform::DeleteFilePath(spoolPath, nullptr);
    return extracted != 0 ? 1 : 0;
}

} // namespace

} // namespace korval

extern "C" {

KORVAL_API int32_t KORVAL_CALL DownloadDataHTTPGet(int32_t mode, const char *hostName,
                                                   const char *requestText, int32_t sidecarFlag) {
    return korval::Download(mode, hostName, korval::AddressSource::HostName, requestText,
                            sidecarFlag);
}

KORVAL_API int32_t KORVAL_CALL DownloadDataHTTPGetIP(int32_t mode, const char *addressText,
                                                     const char *requestText, int32_t sidecarFlag) {
    return korval::Download(mode, addressText, korval::AddressSource::AddressText, requestText,
                            sidecarFlag);
}

} // extern "C"
