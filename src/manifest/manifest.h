// Manifest tools: MANIFEST.TXT, the INI list of a folder's files with signature, size and date,
// built from the folder and the subfolders it lists, and verified against the folder.
#pragma once

#include "frame/path.h"
#include "manifest/profile.h"
#include "platform/platform.h"

#include <stddef.h>
#include <stdint.h>

namespace korval {

constexpr char ManifestFileName[] = "MANIFEST.TXT";
constexpr char ProductSection[] = "PRODUCT";
constexpr char FilesSection[] = "FILES";
constexpr char ExcludedSection[] = "EXCLUDEDFILES";

// Entries, keys and every value read live in buffers of this size.
constexpr size_t ManifestTextSize = PathBufferSize;

// The failure list never holds more than 250 characters and its NUL.
constexpr size_t FailureListSize = 251;

// The folder text as every path is formed from it: the folder argument with the platform's
// separator at its end (added when it has none). False when it does not fit its buffer.
bool FormFolderText(const char *folder, char (&out)[PathBufferSize]);

// The folder text followed by "MANIFEST.TXT". False when it does not fit.
bool FormManifestPath(const char *folderText, char (&out)[PathBufferSize]);

// A number in decimal, with a minus sign when negative, without leading zeros.
void FormDecimal(int32_t value, char (&out)[ManifestTextSize]);

// "File" and the index in decimal.
void FormKeyName(int32_t index, char (&out)[ManifestTextSize]);

// Inside MANIFEST.TXT separators are backslashes on every platform; these map a path between that
// form and the platform's, in place, character by character.
void ToPlatformSeparators(char *path);
void ToManifestSeparators(char *path);

// An entry: relative path, signature, size and date joined by ",". signature is empty for a file
// that could not be signed; attributes null when they could not be read (size and date then stay
// empty), and the date stays empty when it cannot be converted. An entry that would not fit whole
// is never cut into one that reads back otherwise: the file is recorded without signature, size
// and date, its path cut to fit if need be, so that verification always fails it.
void FormEntry(const char *relativePath, const char *signature,
               const platform::FileAttributeRecord *attributes, char (&out)[ManifestTextSize]);

// An entry as read back: the text before the first comma, between the first and the second,
// between the second and the third (read as a decimal number), and all the rest.
struct ManifestEntry {
    char relativePath[ManifestTextSize];
    char signature[ManifestTextSize];
    int32_t size;
    char date[ManifestTextSize];
};

// False for a value that is not a well-formed entry (empty, or fewer than three commas).
bool ReadEntry(const char *value, ManifestEntry *out);

// Operation 1: records the folder and its listed subfolders; the final FILES counter when it is
// above 1, else 0.
int32_t ManifestBuild(Session &session, const char *folder);

// 1 when the file name does not occur in the exclusion text (ignoring case), else 0.
int IsIncluded(const char *fileName, const char *exclusionText);

// Takes the first item of the folder list into the current folder (folder text, item, separator)
// and shortens the list; 0 when the list is empty. A current folder that would not fit is left
// empty, and scanning it adds nothing.
int TakeNextFolder(char (&currentFolder)[PathBufferSize], const char *folderText,
                   char (&folderList)[ManifestTextSize]);

// Operations 2 and 4.
int32_t ManifestVerify(Session &session, const char *folder, char *failures);
int32_t ManifestVerifyFiles(Session &session, const char *folder, char *failures);

// ManifestTools for a session.
int32_t RunManifestTool(Session &session, int32_t operation, const char *folder, char *out);

// Verifies the entries File(count - 1) down to File0 of a section, several files signed at once;
// the number of well-formed entries, or 0 when any of them failed. The failure list is emptied
// first, then names the failing files' full paths, each followed by ",", as long as they fit.
int32_t VerifySection(Session &session, Profile &profile, const char *manifestPath,
                      const char *section, const char *folderText, int32_t count, char *failures);

// 1 when the file exists and has the signature (any case) and the size recorded. The date takes
// no part.
int VerifyEntry(Session &session, const char *fullPath, const char *signature, int32_t size,
                const char *date);

// The comparison of VerifyEntry for a file already signed: computed is its signature text and
// attributes what was queried after the signing; either null when it could not be had (the entry
// then fails).
int EntryMatches(const char *computed, const platform::FileAttributeRecord *attributes,
                 const char *signature, int32_t size);

} // namespace korval
