// Response extraction: the answer's head, as the receive read it, decides whether the body the
// receive wrote into its working file becomes the body file the request named. The body and its
// sidecar are formed under working names in the same folder and put in place by a rename only once
// complete, so a failed download never costs the host an older copy.
#include "net/net.h"

#include "frame/frame.h"
#include "md5/signature.h"

#include <string.h>

namespace korval {

namespace {

// A status line shown in a report is cut to this many characters, and so is the first line of
// an answer without one.
constexpr size_t StatusLineShown = 200;
constexpr size_t FirstLineShown = 80;

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// The answer record comes from the head before anything else is decided, so that the host learns
// what the server said whatever the extraction then makes of the answer.
void RecordAnswer(Session &session, const AnswerHead &head) {
    ForgetAnswer(session);
    if (head.hasStatusLine)
        RememberAnswer(session, head.text, head.statusLength, head.Field(head.location),
                       head.location.present ? head.location.length : 0);
}

// What the report of an answer that is no success shows: the status line (and where a
// redirection points), or what came instead of one.
Failure ServerStatusFailure(const AnswerHead &head, platform::FileHandle spool,
                            const char *spoolPath, const char *suffix = nullptr) {
    char detail[ReportTextSize] = "";
    if (head.hasStatusLine) {
        const size_t shown =
            head.statusLength < StatusLineShown ? head.statusLength : StatusLineShown;
        (void)AppendBytes(detail, sizeof detail, head.text, shown);
        if (head.status[0] == '3' && head.location.present) {
            (void)AppendText(detail, "; Location: ");
            (void)AppendBytes(detail, sizeof detail, head.Field(head.location),
                              head.location.length);
        }
        (void)AppendText(detail, suffix);
    } else {
        // What came instead of a status line is quoted from the spool file as it stands, bytes
        // past a NUL included.
        char block[FirstLineShown + 1];
        const int32_t read = ReadSpoolStart(spool, block, sizeof block);
        if (read < 0)
            return LibraryFailure(ErrOpenInputFile, spoolPath);
        const size_t got = static_cast<size_t>(read);
        if (got == 0) {
            (void)CopyText(detail, "(empty answer)");
        } else {
            (void)CopyText(detail, "(no status line) ");
            char line[FirstLineShown + 1];
            size_t n = 0;
            for (; n < got && n < FirstLineShown && block[n] != '\r' && block[n] != '\n'; ++n) {
                const unsigned char c = static_cast<unsigned char>(block[n]);
                line[n] = c < 0x20 || c == 0x7f ? '?' : block[n];
            }
            line[n] = '\0';
            (void)AppendText(detail, line);
        }
    }
    return LibraryFailure(ErrServerStatus, detail);
}

bool Is2xx(const char (&status)[4]) {
    return status[0] == '2' && IsDigit(status[1]) && IsDigit(status[2]);
}

bool IsNotFound(const char (&status)[4]) {
    return memcmp(status, "404", 3) == 0;
}

// Names that a body file may not take: a name must stay a plain file of the host's folder, never
// a folder, a stream (a colon), a device, or one of the library's own working files.
bool IsDeviceName(const char *name) {
    static const char *const devices[] = {"CON",    "PRN",     "AUX",   "NUL",
                                          "CONIN$", "CONOUT$", "CLOCK$"};
    const char *dot = strchr(name, '.');
    const size_t stem = dot != nullptr ? static_cast<size_t>(dot - name) : strlen(name);
    for (const char *device : devices) {
        if (platform::EqualNoCase(name, stem, device, strlen(device)))
            return true;
    }
    if (stem == 4 && IsDigit(name[3]) &&
        (platform::EqualNoCase(name, 3, "COM", 3) || platform::EqualNoCase(name, 3, "LPT", 3)))
        return true;
    return false;
}

bool SameTextNoCase(const char *a, const char *b) {
    return platform::EqualNoCase(a, strlen(a), b, strlen(b));
}

// The name is what follows the request's last '/' before its query, so it holds no '/' and no
// '?'; on Windows '\\' is the separator, refused here on every platform alike.
bool IsAcceptableBodyName(const char *name) {
    if (name[0] == '\0' || strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
        return false;
    if (FindChar(name, '\\') != nullptr || FindChar(name, ':') != nullptr)
        return false;
    if (IsDeviceName(name))
        return false;
    return !IsWorkingName(name);
}

// Removes a file this call made, unless it is already gone.
void Discard(const char *path) {
    (void)platform::DeleteFilePath(path, nullptr);
}

// Paths of one extraction, all in the spool file's folder.
struct Paths {
    char body[PathBufferSize];
    char sidecarTemp[PathBufferSize];
    char sha256SidecarTemp[PathBufferSize];
};

// Writes a sidecar's content into its working file. Gives 1 when it is written, 0 with the failure
// added to reports (the sidecar's own path named when the working file cannot be made, the working
// file's when its name holds anything but a regular file, which is left as it is). The default
// session's replaces its own leftover; another session's is made new.
int32_t WriteSidecarTemp(Session &session, Reports &reports, const char *tempPath,
                         const char *sidecarPath, const char *content, size_t length) {
    uint32_t error = 0;
    platform::FileHandle file = platform::OpenWorkingFile(
        tempPath, platform::FileWriteAccess, platform::FileShareWrite,
        session.isDefault ? platform::FileCreateAlways : platform::FileCreateNew, &error);
    if (file == platform::InvalidFile) {
        reports.Add(LibraryFailure(
            ErrOpenSidecarFile, error == platform::NotRegularFileError ? tempPath : sidecarPath));
        return 0;
    }
    error = 0;
    const int written = platform::WriteToFile(file, content, static_cast<uint32_t>(length), &error);
    platform::CloseFile(file);
    if (!written) {
        Discard(tempPath);
        reports.Add(PlatformFailure("Error writing file!", error));
        return 0;
    }
    return 1;
}

// The hold downloads of one body name take while they put body and sidecars in place, so that
// neither leaves its body with the other's sidecar, and no rename meets another's (on Windows a
// replace that meets another download's rename of the same name fails): the second waits for the
// first, as long as the renames take, at most 30 seconds; a cancel stops the wait. Released (and
// its file gone) when it ends. A name that holds anything but a regular file (a link put there)
// is no lock anyone holds: it is refused at once, and left as it is.
enum class LockOutcome { Taken, InUse, Cancelled, Unnamed, NotRegular };

// The lock file is the holder's while it holds it, whoever made it: it goes when the hold ends. A
// holder may find the file standing where another just made it (its maker lost the race to lock it,
// or, under Wine, a file its holder has deleted but not yet closed is opened); left to its maker,
// such a file stayed behind.
struct BodyLock {
    platform::FileHandle file = platform::InvalidFile;
    char path[PathBufferSize] = "";

    LockOutcome Take(const Session &session, const char *folder, const char *bodyName) {
        // A cancel that came before the hold is a cancel, whatever becomes of the name.
        if (CancelRequested(session))
            return LockOutcome::Cancelled;
        char name[16];
        BodyLockName(bodyName, name);
        (void)CopyText(path, folder);
        if (!AppendText(path, name))
            return LockOutcome::Unnamed;
        for (uint32_t waited = 0; waited < 30000; waited += 2) {
            if (CancelRequested(session))
                return LockOutcome::Cancelled;
            int created = 0, inUse = 0;
            uint32_t error = 0;
            file = platform::OpenHeldFile(path, &created, &inUse, &error);
            if (file != platform::InvalidFile)
                return LockOutcome::Taken;
            if (error == platform::NotRegularFileError)
                return LockOutcome::NotRegular;
            platform::SleepMilliseconds(2);
        }
        return LockOutcome::InUse;
    }

    ~BodyLock() {
        if (file == platform::InvalidFile)
            return;
        (void)platform::DeleteFilePath(path, nullptr);
        platform::CloseFile(file);
    }
};

// "HTTP/1.0 206 Partial Content; Content-Range: bytes 0-99/100; asked for bytes 500-".
Failure ResumeRefusedFailure(const AnswerHead &head, uint64_t from) {
    char detail[ReportTextSize] = "";
    const size_t shown = head.statusLength < StatusLineShown ? head.statusLength : StatusLineShown;
    (void)AppendBytes(detail, sizeof detail, head.text, shown);
    (void)AppendText(detail, "; Content-Range: ");
    if (head.contentRange.present)
        (void)AppendBytes(detail, sizeof detail, head.Field(head.contentRange),
                          head.contentRange.length < StatusLineShown ? head.contentRange.length
                                                                     : StatusLineShown);
    else
        (void)AppendText(detail, "(none)");
    char number[24];
    (void)FormatUnsigned(number, sizeof number, from);
    (void)AppendText(detail, "; asked for bytes ");
    (void)AppendText(detail, number);
    (void)AppendText(detail, "-");
    return LibraryFailure(ErrResumeRefused, detail);
}

// "expected sha256:<digits>, computed sha256:<digits>".
Failure DigestMismatchFailure(const ExpectedDigest &expected, const char *computed) {
    const char *kind = expected.kind == DigestKind::Sha256 ? "sha256:" : "md5:";
    char detail[ReportTextSize] = "expected ";
    (void)AppendText(detail, kind);
    (void)AppendText(detail, expected.digits);
    (void)AppendText(detail, ", computed ");
    (void)AppendText(detail, kind);
    (void)AppendText(detail, computed);
    return LibraryFailure(ErrDigestMismatch, detail);
}

} // namespace

int32_t ExtractResponse(Session &session, Reports &reports, char *request, const char *spoolPath,
                        platform::FileHandle spool, int32_t sidecarFlag, ReceivedBody &received) {
    // The head as the receive read it, or, after no receive, from the spool file.
    const bool headKnown = received.headRead || ReadAnswerHead(spool, &received.head);
    if (headKnown)
        RecordAnswer(session, received.head);
    else
        ForgetAnswer(session);
    const AnswerHead &head = received.head;
    // The body's working file goes on every path but the one that puts it in place.
    const bool made = received.file != platform::InvalidFile;
    // A partial body that a later download may continue stays (closed) on a failure, unless the
    // failure shows its content is not the file's.
    auto dropBody = [&] {
        if (received.file != platform::InvalidFile)
            platform::CloseFile(received.file);
        received.file = platform::InvalidFile;
        if (made && !received.keepOnFailure)
            Discard(received.path);
    };
    auto discardBody = [&] {
        if (!received.keepOnFailure)
            Discard(received.path);
    };
    auto refuse = [&](LibraryError code, const char *detail) {
        dropBody();
        reports.Add(LibraryFailure(code, detail));
        return 0;
    };

    Paths paths;
    // Body folder: the spool file's folder.
    const char *separator = FindLastChar(spoolPath, platform::PathSeparator);
    if (separator == nullptr)
        return refuse(ErrDownloadLocation, spoolPath);
    const size_t folderLength = static_cast<size_t>(separator - spoolPath) + 1;
    // The spool path fits a path buffer, so its folder does too.
    paths.body[0] = '\0';
    (void)AppendBytes(paths.body, sizeof paths.body, spoolPath, folderLength);
    (void)CopyText(paths.sidecarTemp, paths.body);
    (void)CopyText(paths.sha256SidecarTemp, paths.body);
    if (!AppendText(paths.sidecarTemp, session.names.sidecar) ||
        !AppendText(paths.sha256SidecarTemp, session.names.sha256Sidecar))
        return refuse(ErrOpenOutputFile, paths.body);

    // Protocol: the request ends before its HTTP/1.0.
    char *version = FindNoCase(request, "HTTP/1.0");
    if (version == nullptr)
        return refuse(ErrRequestNotHttp10, request);
    *version = '\0';

    // Body name: the request's (FindBodyName). The request is cut at the blank after it, so that
    // the reports show the request up to the name.
    bool named = false;
    BodyNameSpan span;
    if (FindBodyName(request, strlen(request), &span)) {
        request[span.blank] = '\0';
        named = AppendBytes(paths.body, sizeof paths.body, request + span.at, span.length);
        if (!named)
            return refuse(ErrOpenOutputFile, paths.body);
    }
    if (!named || !IsAcceptableBodyName(paths.body + folderLength))
        return refuse(ErrOpenOutputFile, paths.body);

    // The sidecar's path is known before anything is written, so that no outcome of it can cost
    // the new body or an older one.
    const uint32_t kinds = sidecarFlag != 0 ? received.sidecarKinds : 0;
    SidecarFile sidecar;
    bool withSidecar = false;
    if ((kinds & SidecarMD5) != 0) {
        // The content names the body file as the host asked for it, not its temporary name; its
        // signature digits stand in until the body is signed.
        static const char standIn[SignatureTextSize] = "00000000000000000000000000000000";
        switch (FormSidecarFile(paths.body, standIn, &sidecar)) {
        case SidecarForm::Formed:
            // A body named like its own sidecar (file.MD5) would be overwritten by it.
            if (SameTextNoCase(sidecar.path, paths.body))
                return refuse(ErrOpenSidecarFile, sidecar.path);
            withSidecar = true;
            break;
        case SidecarForm::NoDot:
            break;
        case SidecarForm::TooLong:
            return refuse(ErrOpenSidecarFile, sidecar.path);
        }
    }
    // The SHA-256 sidecar takes the body's whole name, so it never meets the body or another's.
    Sha256SidecarFile sha256Sidecar;
    const bool withSha256Sidecar = (kinds & SidecarSHA256) != 0;
    if (withSha256Sidecar) {
        static const char standIn[Sha256TextSize] = "";
        if (!FormSha256SidecarFile(paths.body, standIn, &sha256Sidecar))
            return refuse(ErrOpenSidecarFile, paths.body);
    }

    const bool resumed =
        received.verdict == ResumeVerdict::Continued || received.verdict == ResumeVerdict::Whole;
    // The body file the working file would have become, or the working file whose name holds
    // anything but a regular file.
    const char *unmade = received.notRegular ? received.path : paths.body;
    if (!made && !(received.verdict == ResumeVerdict::Refused && headKnown))
        return refuse(ErrOpenOutputFile, unmade);

    // Every path below closes the body file before its failure is formed; the spool file is the
    // caller's.
    auto fail = [&](auto failure) {
        dropBody();
        reports.Add(failure());
        return 0;
    };

    if (!headKnown)
        return fail([&] { return LibraryFailure(ErrOpenInputFile, spoolPath); });
    if (!head.hasStatusLine)
        return fail([&] { return ServerStatusFailure(head, spool, spoolPath); });
    if (IsNotFound(head.status))
        return fail([&] { return LibraryFailure(ErrFileNotFound, request); });
    // A range request answered by a success that is not the rest of the partial, or by a 416
    // that does not say the partial is whole: the partial stays as it was.
    if (received.verdict == ResumeVerdict::Refused &&
        (Is2xx(head.status) || memcmp(head.status, "416", 3) == 0))
        return fail([&] { return ResumeRefusedFailure(head, received.askedFrom); });
    if (!made)
        return refuse(ErrOpenOutputFile, unmade);
    if (!Is2xx(head.status) && received.verdict != ResumeVerdict::Whole)
        return fail([&] { return ServerStatusFailure(head, spool, spoolPath); });
    if (!head.ended)
        return fail([&] {
            return ServerStatusFailure(head, spool, spoolPath,
                                       head.nul                         ? HeadWithNulText
                                       : head.textLength == HeadLimit ? HeadTooLongText
                                                                        : HeadCutText);
        });

    // A transfer coding frames the body: chunked is decoded as it comes, any other is not read.
    if (head.transferEncoding.present) {
        char coding[ReportTextSize] = "";
        (void)AppendBytes(coding, sizeof coding, head.Field(head.transferEncoding),
                          head.transferEncoding.length < 100 ? head.transferEncoding.length : 100);
        if (!received.chunked)
            return fail([&] { return LibraryFailure(ErrTransferCoding, coding); });
        if (received.chunksMalformed) {
            (void)AppendText(coding, " (a chunk's size or end that is not one)");
            return fail([&] { return LibraryFailure(ErrTransferCoding, coding); });
        }
        if (!received.chunksEnded)
            return fail([&] {
                return LibraryFailure(ErrSizeMismatch, " (the chunked body ended before its "
                                                       "last chunk)");
            });
    }
    // A Content-Length that is not one number measures nothing: such an answer is not taken.
    if (!resumed && head.hasLength && !head.lengthValid) {
        char shown[ReportTextSize] = "Content-Length: ";
        (void)AppendBytes(shown, sizeof shown, head.Field(head.lengthField),
                          head.lengthField.length < 100 ? head.lengthField.length : 100);
        if (head.lengthLines > 1)
            (void)AppendText(shown, " (and other Content-Length lines)");
        received.keepOnFailure = false;
        return fail([&] { return LibraryFailure(ErrAnswerLength, shown); });
    }
    // The body was received into its working file; the spool file holds the head alone. A body
    // that continues a partial is measured whole, against the length the record keeps.
    if (resumed || head.hasLength) {
        uint64_t size = 0;
        const bool sized = platform::FileSize(received.file, &size) != 0;
        const bool valid = resumed || head.lengthValid;
        const uint64_t length =
            resumed ? static_cast<uint64_t>(received.wholeLength) : head.contentLength;
        if (!sized || !valid || size != length) {
            // A part shorter than the file is still a prefix of it; anything else is not.
            if (!sized || size > length)
                received.keepOnFailure = false;
            return fail([&] { return LibraryFailure(ErrSizeMismatch); });
        }
    }
    // The body the host expects, or none: a body of another digest never takes the older one's
    // place.
    if (received.expected.checked) {
        const char *computed =
            received.expected.kind == DigestKind::Sha256 ? received.sha256 : received.signature;
        if (strcmp(computed, received.expected.digits) != 0) {
            received.keepOnFailure = false;
            return fail([&] { return DigestMismatchFailure(received.expected, computed); });
        }
    }
    platform::CloseFile(received.file);
    received.file = platform::InvalidFile;

    auto discardTemps = [&] {
        if (withSidecar)
            Discard(paths.sidecarTemp);
        if (withSha256Sidecar)
            Discard(paths.sha256SidecarTemp);
    };
    if (withSidecar) {
        // The content starts with the signature's 32 digits, computed while the body arrived.
        memcpy(sidecar.content, received.signature, SignatureTextSize - 1);
        if (!WriteSidecarTemp(session, reports, paths.sidecarTemp, sidecar.path, sidecar.content,
                              sidecar.length)) {
            discardBody();
            return 0;
        }
    }
    if (withSha256Sidecar) {
        (void)FormSha256SidecarFile(paths.body, received.sha256, &sha256Sidecar);
        if (!WriteSidecarTemp(session, reports, paths.sha256SidecarTemp, sha256Sidecar.path,
                              sha256Sidecar.content, sha256Sidecar.length)) {
            // Its own working file is gone already, or was never made.
            if (withSidecar)
                Discard(paths.sidecarTemp);
            discardBody();
            return 0;
        }
    }

    char folder[PathBufferSize] = "";
    (void)AppendBytes(folder, sizeof folder, paths.body, folderLength);
    // Every body is put in place under its name's lock: with its sidecars, so that they stay
    // together, and alone, so that its rename never meets another download's of the same name.
    // (A download without sidecars leaves any older sidecar as it was.) A cancel that comes
    // before the body's rename is a cancel: nothing is put in place.
    // A lock name too long for the folder leaves a body alone to its one rename, as it always was.
    BodyLock lock;
    const LockOutcome locked = lock.Take(session, folder, paths.body + folderLength);
    const bool alone = !withSidecar && !withSha256Sidecar;
    if (locked != LockOutcome::Taken && !(locked == LockOutcome::Unnamed && alone)) {
        discardBody();
        discardTemps();
        reports.Add(locked == LockOutcome::Cancelled ? LibraryFailure(ErrCancelled)
                    : locked == LockOutcome::NotRegular
                        ? LibraryFailure(ErrOpenOutputFile, lock.path)
                        : LibraryFailure(ErrWorkingFilesInUse, lock.path));
        return 0;
    }

    if (!platform::MoveReplacing(received.path, paths.body, nullptr)) {
        discardBody();
        discardTemps();
        reports.Add(LibraryFailure(ErrOpenOutputFile, paths.body));
        return 0;
    }
    // The body is the new one now: a sidecar that cannot be replaced goes, since the older one
    // would vouch for another body. The first failure is the one reported.
    int32_t placed = 1;
    auto place = [&](const char *temp, const char *path) {
        if (platform::MoveReplacing(temp, path, nullptr))
            return;
        Discard(path);
        Discard(temp);
        if (placed != 0)
            reports.Add(LibraryFailure(ErrOpenSidecarFile, path));
        placed = 0;
    };
    if (withSidecar)
        place(paths.sidecarTemp, sidecar.path);
    if (withSha256Sidecar)
        place(paths.sha256SidecarTemp, sha256Sidecar.path);
    return placed;
}

} // namespace korval
