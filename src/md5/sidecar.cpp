// The MD5 sidecar file: forming it for a body file, and reading a signature back out of it.
#include "md5/signature.h"

#include "frame/report.h"
#include "frame/text.h"
#include "korval.h"

#include <string.h>

namespace korval {

int IsHexDigit(unsigned char byte) {
    return (byte >= '0' && byte <= '9') || (byte >= 'a' && byte <= 'f') ||
           (byte >= 'A' && byte <= 'F');
}

SidecarForm FormSidecarFile(const char *bodyPath, const char (&signature)[SignatureTextSize],
                            SidecarFile *out) {
    const char *separator = FindLastChar(bodyPath, platform::PathSeparator);
    const char *name = separator == nullptr ? bodyPath : separator + 1;
    // Only a dot of the name itself counts: one in a folder's name would put the sidecar file
    // beside that folder, outside the body's own, under a name that belongs to neither.
    const char *dot = FindLastChar(bodyPath, '.');
    if (dot == nullptr || dot < name)
        return SidecarForm::NoDot;
    const size_t kept = static_cast<size_t>(dot - bodyPath) + 1;
    out->path[0] = '\0';
    if (!AppendBytes(out->path, sizeof out->path, bodyPath, kept) || !AppendText(out->path, "MD5"))
        return SidecarForm::TooLong;

    // Both fit by the buffer's size: the name is shorter than a path.
    out->content[0] = '\0';
    (void)AppendText(out->content, signature);
    (void)AppendText(out->content, "\t*");
    (void)AppendText(out->content, name);
    out->length = strlen(out->content);
    return SidecarForm::Formed;
}

int32_t ReadSidecarFor(Session &session, int32_t mode, char *out, const char *path) {
    ClearErrorText(session);
    // Without a buffer for the signature there is no answer to give: refused, nothing opened.
    if (out == nullptr)
        return 0;
    Reports reports;
    const platform::FileHandle file = OpenForSignature(session, reports, path);
    ReportFailures(session, mode, reports);
    if (file == platform::InvalidFile)
        return 0;
    // One read only: a signature lies at the start of its file.
    unsigned char block[SidecarReadSize];
    int32_t got = platform::ReadFromFile(file, block, sizeof block);
    if (got < 0)
        got = 0;
    platform::CloseFile(file);

    // The first run of 32 digits, else the run the bytes read end with.
    char extracted[SignatureTextSize];
    size_t run = 0;
    for (int32_t i = 0; i < got; ++i) {
        if (!IsHexDigit(block[i])) {
            run = 0;
            continue;
        }
        extracted[run++] = static_cast<char>(block[i]);
        if (run == SignatureTextSize - 1)
            break;
    }
    extracted[run] = '\0';

    NotifyProgress(session, ProgressSignatureRead, 100, 100, nullptr);
    (void)CopyText(out, SignatureTextSize, extracted);
    return 1;
}

} // namespace korval
