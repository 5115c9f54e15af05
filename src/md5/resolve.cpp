// The path rule and the open shared by the two signature exports.
#include "md5/signature.h"

#include "frame/report.h"
#include "frame/text.h"

namespace korval {

namespace {

constexpr char openFailure[] = "Error! Unable to open specified File for\r\nMD5 signature check: ";
constexpr char sha256OpenFailure[] =
    "Error! Unable to open specified File for\r\nSHA-256 signature check: ";

} // namespace

bool ResolvePath(const Session &session, const char *path, char (&out)[PathBufferSize]) {
    // A path cut to fit could name another file; it is refused instead.
    if (!CopyText(out, path))
        return false;
    if (FindChar(out, platform::PathSeparator) != nullptr)
        return true;
    HostDirectory(session, out);
    return AppendText(out, path);
}

void ReportSignatureOpenFailure(Session &session, int32_t mode, const char *path, uint32_t error,
                                DigestKind kind) {
    ReportError(session, mode, kind == DigestKind::Sha256 ? sha256OpenFailure : openFailure, error,
                path);
}

platform::FileHandle OpenForSignature(Session &session, int32_t mode, const char *path,
                                      DigestKind kind) {
    char resolved[PathBufferSize];
    if (!ResolvePath(session, path, resolved)) {
        // Reported like any failed open, with the path as the caller gave it.
        ReportSignatureOpenFailure(session, mode, path, platform::PathTooLongError, kind);
        return platform::InvalidFile;
    }
    uint32_t error = 0;
    const platform::FileHandle file =
        platform::OpenFile(resolved, platform::FileReadAccess, platform::FileShareRead,
                           platform::FileOpenExisting, &error);
    if (file == platform::InvalidFile)
        ReportSignatureOpenFailure(session, mode, resolved, error, kind);
    return file;
}

} // namespace korval
