// MD5SigFromFile and the signature text of an open file.
#include "md5/signature.h"

#include "frame/report.h"
#include "frame/text.h"
#include "korval.h"

namespace korval {

void FileSignatureText(platform::FileHandle file, char (&out)[SignatureTextSize]) {
    md5_context context;
    md5_init(&context);
    uint8_t block[SignatureReadBlockSize];
    for (;;) {
        const int32_t got = platform::ReadFromFile(file, block, sizeof block);
        // Zero is the end of the file and a negative count a failed read; an empty file still gets
        // a signature, d41d8cd98f00b204e9800998ecf8427e.
        if (got <= 0)
            break;
        // A short read does no harm: md5_append keeps a partial block in the record until later
        // bytes fill it.
        md5_append(&context, block, got);
    }
    FinishSignatureText(&context, out);
}

void FinishSignatureText(md5_context *context, char (&out)[SignatureTextSize]) {
    uint8_t digest[16];
    // This appends padding and length to the record itself, so it needs md5_init before it can
    // hash another message.
    md5_finish(context, digest);
    static const char digits[] = "0123456789abcdef";
    for (int i = 0; i < 16; ++i) {
        // High half first: a digest byte of 0xd4 becomes "d4".
        out[2 * i] = digits[digest[i] >> 4];
        out[2 * i + 1] = digits[digest[i] & 15];
    }
    out[32] = '\0';
}

bool SignFileQuietly(const char *path, char (&out)[SignatureTextSize], uint32_t *error,
                     platform::FileAttributeRecord *attributes, bool *haveAttributes) {
    const platform::FileHandle file = platform::OpenFileWithAttributes(
        path, platform::FileShareRead, error, attributes, haveAttributes);
    if (file == platform::InvalidFile)
        return false;
    FileSignatureText(file, out);
    platform::CloseFile(file);
    return true;
}

int32_t SignFileFor(Session &session, int32_t mode, char *out, const char *path) {
    ClearErrorText(session);
    // Without a buffer for the signature there is no answer to give: refused, nothing opened.
    if (out == nullptr)
        return 0;
    Reports reports;
    const platform::FileHandle file = OpenForSignature(session, reports, path);
    ReportFailures(session, mode, reports);
    if (file == platform::InvalidFile)
        return 0;
    char signature[SignatureTextSize];
    FileSignatureText(file, signature);
    platform::CloseFile(file);
    NotifyProgress(session, ProgressSignatureComputed, 100, 100, nullptr);
    (void)CopyText(out, SignatureTextSize, signature);
    return 1;
}

} // namespace korval
