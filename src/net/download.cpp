// The HTTP GET transfer: the host's request goes out in one send as a head every server takes
// (CR LF line ends, an empty line at its end), the server's answer is received until the server
// closes (its head into NETRECV.TXT beside the host's executable, its body into the body's
// working file), and the extraction decides whether that body becomes the body file.
#include "net/net.h"
#include "net/proxy.h"
#include "net/receive.h"
#include "net/segments.h"

#include "frame/frame.h"
#include "korval.h"

#include <string.h>

namespace korval {

namespace {

constexpr size_t RequestBufferSize = 8000;
constexpr size_t DisplayBufferSize = 4000;
// Longest request that leaves room for "\n\n" and the NUL in the request buffer.
constexpr size_t LongestRequest = RequestBufferSize - 3;
// The figures GetTransferProgress gives run from the start of a download to its end.
struct TransferFigures {
    explicit TransferFigures(Session &session) : session_(session) {
        StartTransferFigures(session);
    }
    ~TransferFigures() { EndTransferFigures(session_); }
    TransferFigures(const TransferFigures &) = delete;
    TransferFigures &operator=(const TransferFigures &) = delete;

  private:
    Session &session_;
};

// A download's connection ends, then the socket layer it was opened under.
void EndConnection(ServerConnection &connection, Reports &reports, bool closeAlert = true) {
    connection.End(reports, closeAlert);
    ReleaseSocketLayer(reports);
}

// The end of a download with resume on: a body put in place needs its record no more; a partial
// that a failure keeps gets its record written with what it holds now; any other partial goes.
void EndResume(ResumeHold &resume, const ReceivedBody &body, bool placed) {
    if (!resume.active)
        return;
    // What stands at the partial's name is no partial of ours: it is left as it is.
    if (placed || body.notRegular) {
        resume.Forget();
        return;
    }
    // A partial written in several places: its record lists what it holds, as the segments
    // last wrote it (or as it was read, when this download wrote nothing).
    if (body.keepOnFailure && resume.record.scattered && ResumeValidator(resume.record) != nullptr)
        return;
    if (body.keepOnFailure && ResumeValidator(resume.record) != nullptr) {
        const platform::FileHandle partial =
            platform::OpenWorkingFile(resume.partialPath, platform::FileReadAccess,
                                      platform::FileShareRead | platform::FileShareWrite,
                                      platform::FileOpenExisting, nullptr);
        uint64_t size = 0;
        if (partial != platform::InvalidFile) {
            const bool sized = platform::FileSize(partial, &size) != 0;
            platform::CloseFile(partial);
            if (sized && size <= resume.record.length) {
                if (size != resume.record.kept || !resume.written)
                    (void)resume.Write(size);
                return;
            }
        }
    }
    resume.Forget();
    (void)platform::DeleteFilePath(resume.partialPath, nullptr);
}

// The spool file, held from before the connection until the download ends, so that no other
// download (of another process too) can take it up meanwhile. A file the hold made goes again
// when the download ends before its answer came; an older one stays as it was until then.
struct SpoolHold {
    platform::FileHandle file = platform::InvalidFile;
    int created = 0;
    uint32_t openError = 0;
    char path[PathBufferSize] = "";

    ~SpoolHold() {
        if (file == platform::InvalidFile)
            return;
        if (created)
            (void)platform::DeleteFilePath(path, nullptr);
        platform::CloseFile(file);
    }

    // The answer is coming: the file is emptied and handed to the receive.
    platform::FileHandle Take(uint32_t *error) {
        if (file == platform::InvalidFile) {
            *error = openError;
            return platform::InvalidFile;
        }
        if (!platform::EmptyFile(file)) {
            *error = openError;
            return platform::InvalidFile;
        }
        const platform::FileHandle taken = file;
        file = platform::InvalidFile;
        return taken;
    }
};

// Holds the spool file of the session's working names in folder. The default session's is
// NETRECV.TXT, found held by another process or not; another session's is made new under the
// first of its names that no file has yet. False (with the failure) when another download holds it
// or, for the default session, when its name holds anything but a regular file (another session
// passes over such a name, as over any name a file has); a spool file that cannot be opened for
// any other reason is reported where the answer would have gone into it, as it always was.
bool HoldSpool(Session &session, Reports &reports, const char *folder, SpoolHold &hold) {
    for (uint32_t attempt = 0; attempt < 16; ++attempt) {
        if (session.isDefault)
            DefaultWorkingNames(session.names);
        else
            SessionWorkingNames(session, attempt, session.names);
        (void)CopyText(hold.path, folder);
        if (!AppendText(hold.path, session.names.spool)) {
            hold.openError = platform::PathTooLongError;
            return true;
        }
        int inUse = 0;
        uint32_t error = 0;
        hold.file = platform::OpenHeldFile(hold.path, &hold.created, &inUse, &error);
        if (hold.file == platform::InvalidFile && error == platform::NotRegularFileError) {
            if (!session.isDefault)
                continue;
            reports.Add(LibraryFailure(ErrOpenOutputFile, hold.path));
            return false;
        }
        if (hold.file == platform::InvalidFile && !inUse) {
            hold.openError = error;
            return true;
        }
        if (session.isDefault) {
            if (hold.file != platform::InvalidFile)
                return true;
            break;
        }
        if (hold.file != platform::InvalidFile) {
            // Names that are taken by files the library did not make here are left alone.
            const char *const names[] = {session.names.body, session.names.sidecar,
                                         session.names.sha256Sidecar};
            bool free = hold.created != 0;
            for (const char *name : names) {
                char path[PathBufferSize];
                (void)CopyText(path, folder);
                free = free && AppendText(path, name) && !PathExists(path);
            }
            if (free)
                return true;
            if (hold.created)
                (void)platform::DeleteFilePath(hold.path, nullptr);
            platform::CloseFile(hold.file);
            hold.file = platform::InvalidFile;
        }
    }
    reports.Add(LibraryFailure(ErrWorkingFilesInUse, hold.path));
    return false;
}

} // namespace

int32_t Download(Session &session, int32_t mode, const char *target, AddressSource source,
                 const char *requestText, int32_t sidecarFlag, Transport transport) {
    ClearErrorText(session);
    ClearCancel(session);
    ForgetAnswer(session);
    const TransferFigures figures(session);
    // Each download call takes the expected digest, whatever becomes of it, so that it is never
    // held against a later download that the host meant for another file.
    const ExpectedDigest expected = TakeExpectedDigest(session);
    // The spool file the session's last download kept was the host's to read until this call.
    if (session.keptSpool[0] != '\0') {
        (void)platform::DeleteFilePath(session.keptSpool, nullptr);
        session.keptSpool[0] = '\0';
    }

    char folder[PathBufferSize];
    HostDirectory(session, folder);
    char spoolPath[PathBufferSize];
    (void)CopyText(spoolPath, folder);
    if (!AppendText(spoolPath, SpoolFileName)) {
        ReportError(session, mode, "Unable to create file", platform::PathTooLongError);
        return 0;
    }
    // A request is sent whole or not at all: a cut one would ask the server for something else.
    if (requestText == nullptr) {
        ReportLibraryError(session, mode, ErrRequestNotHttp10);
        return 0;
    }
    char request[RequestBufferSize];
    if (strnlen(requestText, LongestRequest + 1) > LongestRequest) {
        ReportError(session, mode,
                    "Error with send (request too long): ", platform::MessageTooLongError,
                    requestText);
        return 0;
    }
    (void)CopyText(request, requestText);

    // What the steps from here on hand back is reported as the call returns, and before each
    // notification, in the order it came.
    EdgeReports reports(session, mode);
    // Working files another download holds are never touched: the call fails at once.
    SpoolHold hold;
    if (!HoldSpool(session, reports, folder, hold))
        return 0;
    (void)CopyText(spoolPath, hold.path);

    const bool secure = transport == Transport::Secure;
    const uint16_t port = secure ? SecureServerPort(session) : ServerPort(session);
    char head[RequestHeadSize(LongestRequest)];
    const size_t headLength = FormRequestHead(requestText, head, sizeof head);
    // With resume on, the body goes into a partial file of this request's own, which an earlier
    // download of the same request may have left.
    ResumeHold resume;
    {
        char name[PathBufferSize];
        BodyNameOfRequest(requestText, name);
        if (!HoldResume(session, reports, folder, transport, target, port, head, headLength, name,
                        resume))
            return 0;
    }

    NotifyProgress(session, ProgressDownloadStart, 50, 100, nullptr);
    ServerConnection connection;
    // The address variant connects to the address it is given, never through a proxy.
    ProxyServer proxy{};
    const bool proxied =
        source == AddressSource::HostName && ChooseProxy(session, reports, target, secure, &proxy);
    // Its name outlives the credentials, for the reports that name it.
    char proxyName[ProxyHostSize + 16] = "";
    if (proxied)
        (void)FormHostAndPort(proxy.host, proxy.port, proxyName, sizeof proxyName);
    // The peer reached, for further connections of the same file.
    platform::NetAddress peer;
    connection.socket =
        proxied
            ? OpenProxiedConnection(session, reports, proxy, target, port, secure,
                                    ErrDownloadLookup, Cancellation::Honoured, connection.deadline)
            : OpenServerConnection(session, reports, target, source, ErrDownloadLookup,
                                   Cancellation::Honoured, connection.deadline, port, &peer);
    if (connection.socket == platform::InvalidSocket)
        return 0;
    if (secure) {
        // The handshake and its checks come before any file is touched; a cancel stops it too.
        if (!connection.Secure(session, reports, target, proxied ? proxyName : nullptr)) {
            EndConnection(connection, reports);
            return 0;
        }
    }
    // The connection stands: from here on only the receive time-out bounds the waits.
    connection.deadline.Established();
    reports.Flush();
    NotifyProgress(session, ProgressDownloadConnected, 100, 100,
                   secure ? tls::TlsProtocolName(connection.tls) : nullptr);

    // The host is shown the request up to its protocol name: method and path. The display copy
    // is only for the eye, so a request longer than it is shown cut.
    char display[DisplayBufferSize];
    (void)CopyText(display, request);
    if (char *protocol = FindNoCase(display, "HTTP"))
        *protocol = '\0';
    NotifyProgress(session, ProgressRequestText, 0, 100, display);

    // The extraction reads the host's text with "\n\n" after it: its reports and the body name
    // come from that text, whatever line ends the head on the wire has.
    (void)AppendText(request, "\n\n");
    // A download that continues a partial asks for the rest, if the file is still the one the
    // record names: the range and the validator go before the head's empty line.
    char ranged[sizeof head + ResumeLinesSize];
    const char *wire = head;
    size_t length = headLength;
    // A partial written in several places is continued in segments, which connect to the server
    // themselves: through a proxy it is downloaded afresh.
    if (resume.continuing && resume.record.scattered && proxied)
        resume.continuing = false;
    if (resume.continuing) {
        const char *validator = ResumeValidator(resume.record);
        length = validator != nullptr ? AddRangeLines(head, headLength, resume.kept, UINT64_MAX,
                                                      validator, ranged, sizeof ranged)
                                      : 0;
        if (length != 0) {
            wire = ranged;
        } else {
            resume.continuing = false;
            length = headLength;
        }
    }
    // With several connections per file the first asks for the whole file as a range: a 206
    // shows that the server serves them, a 200 is the single answer of today.
    SegmentPlan plan;
    plan.continued = resume.continuing && resume.record.scattered;
    const bool segments =
        !proxied && (plan.continued ||
                     (!resume.continuing && WantsSegments(session, head, headLength)));
    if (segments) {
        if (!plan.continued) {
            length =
                AddRangeLines(head, headLength, 0, UINT64_MAX, nullptr, ranged, sizeof ranged);
            wire = length != 0 ? ranged : head;
            length = length != 0 ? length : headLength;
        }
        plan.secure = secure;
        plan.hostName = target;
        plan.port = port;
        plan.head = head;
        plan.headLength = headLength;
        plan.sendNul = source == AddressSource::AddressText;
        plan.address = peer;
    }
    // The address variant sends the terminating NUL as well.
    length += source == AddressSource::AddressText ? 1 : 0;
    bool sent;
    if (proxied && !secure) {
        // A proxy is asked for the absolute target, with the credentials after the request line.
        char proxiedHead[sizeof ranged + ProxiedHeadExtra];
        length =
            FormProxiedHead(wire, length, target, port, proxy, proxiedHead, sizeof proxiedHead);
        sent = length != 0 && connection.Send(proxiedHead, length);
        WipeBytes(proxiedHead, sizeof proxiedHead);
    } else {
        sent = connection.Send(wire, length);
    }
    WipeBytes(&proxy, sizeof proxy);
    if (!sent) {
        EndConnection(connection, reports, false);
        return 0;
    }

    uint32_t error = 0;
    static_assert(sizeof(AnswerFiles) < 160 * 1024,
                  "the head and the write buffer live on the caller's stack");
    AnswerFiles files;
    files.session = &session;
    files.spool = hold.Take(&error);
    if (files.spool == platform::InvalidFile) {
        reports.Add(PlatformFailure("Unable to create file", error));
        EndConnection(connection, reports);
        return 0;
    }
    // The body's working file beside it. When it cannot be made the answer is still received
    // whole, into the spool file, and the extraction reports the body file it cannot form (or the
    // working file, when its name holds anything but a regular file). The default session's
    // replaces its own leftover; another session's is made new.
    error = 0;
    if (resume.active) {
        // The partial file is this request's own (its record is held): it is opened as it stands
        // when it is to be continued, and emptied only once an answer starts the body anew.
        files.resume = &resume;
        (void)CopyText(files.body.path, resume.partialPath);
        files.body.file = platform::OpenWorkingFile(
            files.body.path, platform::FileReadAccess | platform::FileWriteAccess,
            platform::FileShareWrite,
            resume.continuing ? platform::FileOpenExisting : platform::FileCreateAlways, &error);
        files.body.keepOnFailure = resume.continuing;
    } else {
        (void)CopyText(files.body.path, folder);
        // Segments read the prefix back where no connection signed it as it came.
        if (AppendText(files.body.path, session.names.body))
            files.body.file = platform::OpenWorkingFile(
                files.body.path,
                platform::FileWriteAccess | (segments ? platform::FileReadAccess : 0u),
                platform::FileShareWrite,
                session.isDefault ? platform::FileCreateAlways : platform::FileCreateNew, &error);
    }
    files.body.notRegular =
        files.body.file == platform::InvalidFile && error == platform::NotRegularFileError;
    files.body.sidecarKinds = sidecarFlag != 0 ? SidecarKinds(session) : 0;
    files.body.expected = expected;
    const bool checksMd5 = expected.checked && expected.kind == DigestKind::Md5;
    const bool checksSha256 = expected.checked && expected.kind == DigestKind::Sha256;
    files.signing = (files.body.sidecarKinds & SidecarMD5) != 0 || checksMd5;
    files.signingSha256 = (files.body.sidecarKinds & SidecarSHA256) != 0 || checksSha256;
    files.signer.Begin(files.signing, files.signingSha256, files.pages.Size());
    files.plan = segments ? &plan : nullptr;

    // The answer is read through the connection: its TLS session, or the socket itself, each
    // receive waiting one slice at most.
    if (!secure)
        connection.Attach();
    ByteSource answer;
    answer.context = &connection;
    answer.receive = ServerConnection::Receive;
    const Received received = ReceiveAnswer(session, reports, answer, connection.deadline, files);
    // A spool file kept after a failure is where the host finds everything received (with resume
    // on, the head: the body stays in the partial file).
    auto keep = [&] {
        if (!session.isDefault)
            (void)CopyText(session.keptSpool, spoolPath);
        EndResume(resume, files.body, false);
    };
    if (received == Received::Cancelled) {
        // Nothing is extracted, and the files of an earlier download stay as they were.
        files.Discard(spoolPath);
        EndResume(resume, files.body, false);
    } else if (received == Received::Closed && !files.Finish(&error)) {
        reports.Add(WriteFailure(error));
        files.KeepEverythingInSpool(reports, true);
        keep();
        EndConnection(connection, reports);
        return 0;
    }
    EndConnection(connection, reports, received != Received::Failed);
    if (received == Received::Failed)
        keep();
    if (received != Received::Closed)
        return 0;

    // A proxy that wants credentials answers for itself: its 407 is no answer of the server's.
    if (proxied && !secure &&
        ProxyAsksForCredentials(reports, files.body.head, proxyName)) {
        // GetLastAnswer still gives what the answer began with.
        RememberAnswer(session, files.body.head.text, ReadProxyAnswer(files.body.head).statusLength,
                       "", 0);
        if (files.body.file != platform::InvalidFile) {
            platform::CloseFile(files.body.file);
            files.body.file = platform::InvalidFile;
            if (!files.body.keepOnFailure)
                (void)platform::DeleteFilePath(files.body.path, nullptr);
        }
        EndResume(resume, files.body, false);
        (void)platform::DeleteFilePath(spoolPath, nullptr);
        platform::CloseFile(files.spool);
        return 0;
    }
    const int32_t extracted =
        ExtractResponse(session, reports, request, spoolPath, files.spool, sidecarFlag, files.body);
    EndResume(resume, files.body, extracted != 0);
    // Deleted while still held, so that no other download takes it up in between.
    (void)platform::DeleteFilePath(spoolPath, nullptr);
    platform::CloseFile(files.spool);
    return extracted != 0 ? 1 : 0;
}

void ScaleProgress(int64_t total, int64_t range, int32_t *position, int32_t *scaledRange) {
    int shift = 0;
    while ((range >> shift) > INT32_MAX || (range >> shift) < INT32_MIN)
        ++shift;
    const int64_t scaled = total >> shift;
    *position = scaled > INT32_MAX ? INT32_MAX : static_cast<int32_t>(scaled);
    *scaledRange = static_cast<int32_t>(range >> shift);
}

} // namespace korval
