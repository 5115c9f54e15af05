// The path rule and the open shared by the two signature exports.
#include "md5/signature.h"

#include "frame/report.h"
#include "frame/text.h"

namespace korval {

namespace {

constexpr char openFailure[] = "Error! Unable to open specified File for\r\nMD5 signature check: ";

} // namespace

bool ResolvePath(const char *path, char (&out)[PathBufferSize]) {
    // A path cut to fit could name another file; it is refused instead.
    if (!CopyText(out, path))
        return false;
    if (FindChar(out, platform::PathSeparator) != nullptr)
        return true;
    HostDirectory(out);
    return AppendText(out, path);
}

platform::FileHandle OpenForSignature(int32_t mode, const char *path) {
    char resolved[PathBufferSize];
    if (!ResolvePath(path, resolved)) {
        // Reported like any failed open, with the path as the caller gave it.
        ReportError(mode, openFailure, platform::PathTooLongError, path);
        return platform::InvalidFile;
    }
    uint32_t error = 0;
    const platform::FileHandle file =
        platform::OpenFile(resolved, platform::FileReadAccess, platform::FileShareRead,
                           platform::FileOpenExisting, &error);
    if (file == platform::InvalidFile)
        ReportError(mode, openFailure, error, resolved);
    return file;
}

} // namespace korval
