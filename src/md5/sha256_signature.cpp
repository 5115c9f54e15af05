// SHA256SigFromFile, the SHA-256 signature text of an open file, and the SHA-256 sidecar file.
// The path rule, the open and its reports are those of the MD5 signatures.
#include "md5/signature.h"

#include "frame/report.h"
#include "frame/text.h"
#include "korval.h"

#include <string.h>

namespace korval {

void FileSha256Text(platform::FileHandle file, char (&out)[Sha256TextSize]) {
    Sha256Context context;
    Sha256Init(&context);
    uint8_t block[SignatureReadBlockSize];
    for (;;) {
        const int32_t got = platform::ReadFromFile(file, block, sizeof block);
        if (got <= 0)
            break;
        Sha256Append(&context, block, static_cast<size_t>(got));
    }
    FinishSha256Text(&context, out);
}

void FinishSha256Text(Sha256Context *context, char (&out)[Sha256TextSize]) {
    uint8_t digest[Sha256DigestSize];
    Sha256Finish(context, digest);
    static const char digits[] = "0123456789abcdef";
    for (size_t i = 0; i < Sha256DigestSize; ++i) {
        out[2 * i] = digits[digest[i] >> 4];
        out[2 * i + 1] = digits[digest[i] & 15];
    }
    out[Sha256TextSize - 1] = '\0';
}

bool FormSha256SidecarFile(const char *bodyPath, const char (&signature)[Sha256TextSize],
                           Sha256SidecarFile *out) {
    out->path[0] = '\0';
    out->length = 0;
    if (!CopyText(out->path, bodyPath) || !AppendText(out->path, ".sha256"))
        return false;
    const char *separator = FindLastChar(bodyPath, platform::PathSeparator);
    const char *name = separator == nullptr ? bodyPath : separator + 1;
    const bool escaped = strpbrk(name, "\\\n") != nullptr;
    // Every piece fits by the buffer's size: the name is shorter than a path, and escaping at
    // most doubles it.
    out->content[0] = '\0';
    if (escaped)
        (void)AppendText(out->content, "\\");
    (void)AppendText(out->content, signature);
    (void)AppendText(out->content, "  ");
    for (const char *p = name; *p != '\0'; ++p) {
        const char *piece = *p == '\\' ? "\\\\" : *p == '\n' ? "\\n" : nullptr;
        if (piece != nullptr)
            (void)AppendText(out->content, piece);
        else
            (void)AppendBytes(out->content, sizeof out->content, p, 1);
    }
    (void)AppendText(out->content, "\n");
    out->length = strlen(out->content);
    return true;
}

int32_t SignFileSha256For(Session &session, int32_t mode, char *out, const char *path) {
    ClearErrorText(session);
    // Without a buffer for the signature there is no answer to give: refused, nothing opened.
    if (out == nullptr)
        return 0;
    Reports reports;
    const platform::FileHandle file = OpenForSignature(session, reports, path, DigestKind::Sha256);
    ReportFailures(session, mode, reports);
    if (file == platform::InvalidFile)
        return 0;
    char signature[Sha256TextSize];
    FileSha256Text(file, signature);
    platform::CloseFile(file);
    NotifyProgress(session, ProgressSignatureComputed, 100, 100, nullptr);
    (void)CopyText(out, Sha256TextSize, signature);
    return 1;
}

} // namespace korval
