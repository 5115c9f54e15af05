// File signatures: the signature text of an open file, the host-relative path rule shared by the
// signature exports, and the MD5 sidecar file that records a body file's signature beside it.
#pragma once

#include "frame/failure.h"
#include "frame/path.h"
#include "korval.h"
#include "platform/platform.h"
#include "sha256/sha256.h"

#include <stddef.h>
#include <stdint.h>

namespace korval {

// 32 lowercase hexadecimal digits and a NUL.
constexpr size_t SignatureTextSize = 33;

// Signing reads the file in blocks of this size, on the stack. Nothing outside the library sees
// it but the reach of a read failure. Signing a 1 GiB page-cached file took (median of 7) 3.37 s
// in 512-byte reads, 1.83 s in 4 KiB, 1.67 s in 16 KiB, 1.65 s in 32 KiB and 1.63 s in 64 KiB
// reads, against 1.52 s for hashing alone: 64 KiB leaves the least to the reads.
constexpr size_t SignatureReadBlockSize = 64 * 1024;

// ExtractMD5FromMD5File looks at no more than this many bytes from the start of the file.
constexpr size_t SidecarReadSize = 4000;

// A sidecar file's content: the signature, a TAB, '*' and the body file's name. The name can be
// as long as a path, so the buffer takes any name whole rather than write a cut one.
constexpr size_t SidecarContentSize = SignatureTextSize - 1 + 2 + PathBufferSize;

// 1 for '0'-'9', 'a'-'f' and 'A'-'F', else 0.
int IsHexDigit(unsigned char byte);

// Reads the open file from its position to its end and writes the signature text of what it read.
// A failed read ends the reading; the signature then covers the bytes read before it.
void FileSignatureText(platform::FileHandle file, char (&out)[SignatureTextSize]);

// Ends the MD5 of everything appended to context and writes its signature text.
void FinishSignatureText(md5_context *context, char (&out)[SignatureTextSize]);

// The path a signature export opens: a path without any separator names a file in the host's
// folder; any other path is taken as it is. False when the result does not fit its buffer.
bool ResolvePath(const Session &session, const char *path, char (&out)[PathBufferSize]);

// Which digest a signing open is for; it names the check in the report of a failed open.
enum class DigestKind { Md5, Sha256 };

// Resolves path and opens it for reading, others may read but not write or delete it. On failure
// adds "Error! Unable to open specified File for\r\nMD5 signature check: " (for SHA-256:
// "SHA-256 signature check: ") with the resolved path and the failed open's error to reports,
// and gives InvalidFile.
platform::FileHandle OpenForSignature(Session &session, Reports &reports, const char *path,
                                      DigestKind kind = DigestKind::Md5);

// The failure of a file that cannot be opened for signing: that text, the path and the error.
Failure SignatureOpenFailure(const char *path, uint32_t error, DigestKind kind = DigestKind::Md5);

// MD5SigFromFile, SHA256SigFromFile and ExtractMD5FromMD5File for a session.
int32_t SignFileFor(Session &session, int32_t mode, char *out, const char *path);
int32_t SignFileSha256For(Session &session, int32_t mode, char *out, const char *path);
int32_t ReadSidecarFor(Session &session, int32_t mode, char *out, const char *path);

// A SHA-256 signature: 64 lowercase hexadecimal digits and a NUL.
constexpr size_t Sha256TextSize = 2 * Sha256DigestSize + 1;

// Reads the open file from its position to its end, in the same blocks and with the same rule for
// a failed read as FileSignatureText, and writes the SHA-256 signature text of what it read.
void FileSha256Text(platform::FileHandle file, char (&out)[Sha256TextSize]);

// Ends the SHA-256 of everything appended to context and writes its signature text.
void FinishSha256Text(Sha256Context *context, char (&out)[Sha256TextSize]);

// The SHA-256 sidecar of a body file: the body's whole path followed by ".sha256" (so no two
// bodies share one), holding one line as sha256sum writes it: the digits, two blanks, the body's
// name and a line feed; a name with a backslash or a line feed is escaped and the line starts
// with a backslash, as sha256sum does, so that sha256sum -c reads the name back.
struct Sha256SidecarFile {
    char path[PathBufferSize];
    char content[1 + Sha256TextSize + 2 + 2 * PathBufferSize];
    size_t length;
};

// false when the sidecar's path does not fit its buffer.
bool FormSha256SidecarFile(const char *bodyPath, const char (&signature)[Sha256TextSize],
                           Sha256SidecarFile *out);

// Opens path as it stands (no host-folder rule) as OpenForSignature does, signs it and closes it,
// with the attributes of the file opened in *attributes (*haveAttributes tells whether they could
// be had). Reports nothing and sends nothing: false with the failed open's error in *error.
bool SignFileQuietly(const char *path, char (&out)[SignatureTextSize], uint32_t *error,
                     platform::FileAttributeRecord *attributes, bool *haveAttributes);

// The sidecar file of a body file: its path and the bytes to write into it (no NUL, no line end).
struct SidecarFile {
    char path[PathBufferSize];
    char content[SidecarContentSize];
    size_t length;
};

enum class SidecarForm {
    Formed,  // path and content are ready to be written
    NoDot,   // the body path holds no '.': there is no sidecar file
    TooLong, // the sidecar path would not fit its buffer
};

// The body path cut right after the last '.' of its name followed by "MD5" (a name without one,
// apart from its first character, has no sidecar file);
// the content is the signature text, "\t*" and the body path after its last separator.
SidecarForm FormSidecarFile(const char *bodyPath, const char (&signature)[SignatureTextSize],
                            SidecarFile *out);

} // namespace korval
