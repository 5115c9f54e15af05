// The path rule and the open shared by the two signature exports.
#include "md5/signature.h"

#include "frame/failure.h"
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

Failure SignatureOpenFailure(const char *path, uint32_t error, DigestKind kind) {
    return PlatformFailure(kind == DigestKind::Sha256 ? sha256OpenFailure : openFailure, error,
                           path);
}

platform::FileHandle OpenForSignature(Session &session, Reports &reports, const char *path,
                                      DigestKind kind) {
    char resolved[PathBufferSize];
    if (!ResolvePath(session, path, resolved)) {
        // Said like any failed open, with the path as the caller gave it.
        reports.Add(SignatureOpenFailure(path, platform::PathTooLongError, kind));
        return platform::InvalidFile;
    }
    uint32_t error = 0;
    const platform::FileHandle file =
        platform::OpenFile(resolved, platform::FileReadAccess, platform::FileShareRead,
                           platform::FileOpenExisting, &error);
    if (file == platform::InvalidFile)
        reports.Add(SignatureOpenFailure(resolved, error, kind));
    return file;
}

} // namespace korval
