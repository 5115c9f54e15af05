// Verification: the file of every entry must exist and have the recorded signature and size.
#include "manifest/manifest.h"

#include "frame/text.h"
#include "korval.h"
#include "md5/signature.h"

#include <string.h>

namespace korval {

namespace {

// Steps 1 to 3 shared by both operations: 0 when there is nothing to verify (the failure list is
// then untouched), otherwise the section result of FILES. *readable tells the two apart.
int32_t VerifyFilesSection(const char *folder, char *failures, char (&manifestPath)[PathBufferSize],
                           char (&folderText)[PathBufferSize], bool *verified) {
    *verified = false;
    if (!FormFolderText(folder, folderText) || !FormManifestPath(folderText, manifestPath))
        return 0;
    if (!PathExists(manifestPath))
        return 0;
    const int32_t count = platform::ReadProfileInt(manifestPath, ProductSection, "NextFile", 0);
    if (count <= 0) {
        (void)platform::CloseProfile(manifestPath);
        return 0;
    }
    *verified = true;
    return VerifySection(manifestPath, FilesSection, folderText, count, failures);
}

} // namespace

int VerifyEntry(const char *fullPath, const char *signature, int32_t size, const char *date) {
    (void)date; // dates are recorded for people, not compared
    if (!PathExists(fullPath))
        return 0;
    char computed[ManifestTextSize];
    if (!MD5SigFromFile(ReportToMessageBox, computed, fullPath))
        return 0;
    platform::FileAttributeRecord attributes;
    if (!platform::QueryFileAttributes(fullPath, &attributes))
        return 0;
    if (!platform::EqualNoCase(computed, strlen(computed), signature, strlen(signature)))
        return 0;
    return attributes.sizeLow == static_cast<uint32_t>(size) ? 1 : 0;
}

int32_t VerifySection(const char *manifestPath, const char *section, const char *folderText,
                      int32_t count, char *failures) {
    failures[0] = '\0';
    if (count <= 0)
        return 0;
    int32_t wellFormed = 0;
    bool failed = false;
    for (int32_t index = count - 1; index >= 0; --index) {
        char key[ManifestTextSize];
        FormKeyName(index, key);
        char value[ManifestTextSize];
        platform::ReadProfileText(manifestPath, section, key, "", value, sizeof value);
        ManifestEntry entry;
        if (!ReadEntry(value, &entry))
            continue;
        ToPlatformSeparators(entry.relativePath);
        // A full path that does not fit names no file: the entry fails, and is too long to list.
        char fullPath[PathBufferSize];
        const bool fits =
            CopyText(fullPath, folderText) && AppendText(fullPath, entry.relativePath);
        if (!fits || !VerifyEntry(fullPath, entry.signature, entry.size, entry.date)) {
            if (fits && strlen(failures) + strlen(fullPath) + 10 < ManifestTextSize) {
                (void)AppendText(failures, FailureListSize, fullPath);
                (void)AppendText(failures, FailureListSize, ",");
            }
            failed = true;
        }
        ++wellFormed;
    }
    return failed ? 0 : wellFormed;
}

int32_t ManifestVerify(const char *folder, char *failures) {
    char manifestPath[PathBufferSize];
    char folderText[PathBufferSize];
    bool verified;
    const int32_t result =
        VerifyFilesSection(folder, failures, manifestPath, folderText, &verified);
    if (!verified)
        return 0;
    int32_t total = result;
    if (result != 0) {
        const int32_t excluded =
            platform::ReadProfileInt(manifestPath, ProductSection, "NextFileExc", 0);
        if (excluded != 0)
            total = static_cast<int32_t>(
                static_cast<uint32_t>(result) +
                static_cast<uint32_t>(
                    VerifySection(manifestPath, ExcludedSection, folderText, excluded, failures)));
    }
    (void)platform::CloseProfile(manifestPath);
    return total;
}

int32_t ManifestVerifyFiles(const char *folder, char *failures) {
    char manifestPath[PathBufferSize];
    char folderText[PathBufferSize];
    bool verified;
    (void)VerifyFilesSection(folder, failures, manifestPath, folderText, &verified);
    if (verified)
        (void)platform::CloseProfile(manifestPath);
    // The failure list is this operation's only answer.
    return 0;
}

} // namespace korval
