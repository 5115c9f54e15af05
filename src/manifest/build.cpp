// Building: every file of the folder and of the subfolders its manifest lists, signed and
// recorded in FILES, or in EXCLUDEDFILES when its name occurs in the exclusion text.
#include "manifest/manifest.h"

#include "frame/text.h"
#include "korval.h"
#include "md5/signing_pool.h"

#include <string.h>

namespace korval {

namespace {

// The last "," of text, searched by whole characters; null when there is none.
char *LastComma(char *text) {
    char *last = nullptr;
    for (char *p = FindChar(text, ','); p != nullptr; p = FindChar(p + 1, ','))
        last = p;
    return last;
}

// A relative path that a manifest can hold on one line: a line break (possible in a Linux file
// name) becomes '?', which no file name on Windows holds either.
void MakeOneLine(char *text) {
    for (char *p = text; *p != '\0'; ++p) {
        if (*p == '\r' || *p == '\n')
            *p = '?';
    }
}

// The manifest itself, and the file its new contents are written to first, which a build ended
// during a flush leaves behind: neither is a file of the folder.
bool IsManifestFile(const char *name) {
    const size_t length = strlen(name);
    const size_t manifest = sizeof ManifestFileName - 1;
    if (platform::EqualNoCase(name, length, ManifestFileName, manifest))
        return true;
    return IsProfileReplacementName(ManifestFileName, name);
}

void WriteNumber(Profile &profile, const char *manifestPath, const char *key, int32_t value) {
    char text[ManifestTextSize];
    FormDecimal(value, text);
    (void)WriteProfileText(profile, manifestPath, ProductSection, key, text);
}

} // namespace

int IsIncluded(const char *fileName, const char *exclusionText) {
    return ContainsNoCase(exclusionText, fileName) ? 0 : 1;
}

int TakeNextFolder(char (&currentFolder)[PathBufferSize], const char *folderText,
                   char (&folderList)[ManifestTextSize]) {
    if (folderList[0] == '\0')
        return 0;
    char item[ManifestTextSize];
    char rest[ManifestTextSize];
    rest[0] = '\0';
    (void)CopyText(item, folderList);
    if (char *comma = FindChar(item, ',')) {
        *comma = '\0';
        (void)CopyText(rest, comma + 1);
    }
    (void)CopyText(folderList, rest);
    ToPlatformSeparators(item);
    const char separator[2] = {platform::PathSeparator, '\0'};
    if (!CopyText(currentFolder, folderText) || !AppendText(currentFolder, item) ||
        !AppendText(currentFolder, separator))
        currentFolder[0] = '\0';
    return 1;
}

namespace {

// What an item of the build is: a file recorded in FILES or in EXCLUDEDFILES, or the end of a
// folder, after which NextFile is written and the manifest flushed.
enum BuildItem : int32_t { ExcludedFile = 0, IncludedFile = 1, FolderEnd = 2 };

// The build as the signing pool sees it: one stream of every folder's files, each folder followed
// by its end. The listing side runs ahead of the recording side by up to a window of files, into
// the next folders too, so the workers keep signing while a folder is recorded and flushed. Each
// side walks the folder list on its own copy, folder by folder.
struct BuildScan {
    Profile *profile;
    const char *manifestPath;
    const char *folderText;
    const char *exclusionText;
    size_t folderLength;

    // The listing side.
    char listedFolder[PathBufferSize];
    char listedList[ManifestTextSize];
    platform::FolderListing listing;
    platform::FolderEntry entry;
    bool folderStarted; // the listed folder's listing has been started (or could not be)
    bool listed;        // entry holds a listed entry not yet looked at
    bool lastFolder;    // the listed folder is the last of the list

    // The recording side.
    char recordedFolder[PathBufferSize];
    char recordedList[ManifestTextSize];
    int32_t counter;
};

// Starts listing the folder of the listing side: nothing is listed of a folder that cannot be
// (missing, unreadable, or a current folder that did not fit).
void StartListing(BuildScan &scan) {
    scan.folderStarted = true;
    scan.listed = false;
    char pattern[PathBufferSize];
    if (strlen(scan.listedFolder) < scan.folderLength || !CopyText(pattern, scan.listedFolder) ||
        !AppendText(pattern, "*.*"))
        return;
    scan.listing = platform::StartFolderListing(pattern, &scan.entry);
    scan.listed = scan.listing != platform::NoListing;
}

// The next file of the listing, or the end of its folder: the manifest and folders are passed
// over. note holds the file name, number what the item is.
bool NextItemOfBuild(void *context, SigningItem *item) {
    BuildScan &scan = *static_cast<BuildScan *>(context);
    if (!scan.folderStarted) {
        if (scan.lastFolder)
            return false;
        StartListing(scan);
    }
    while (scan.listed) {
        const platform::FolderEntry &entry = scan.entry;
        const bool recorded = !entry.isFolder && !IsManifestFile(entry.name);
        if (recorded) {
            (void)CopyText(item->note, entry.name);
            item->number = IsIncluded(entry.name, scan.exclusionText) ? IncludedFile : ExcludedFile;
            // A file whose full path does not fit cannot be opened: it is recorded unsigned.
            item->sign =
                CopyText(item->path, scan.listedFolder) && AppendText(item->path, entry.name);
        }
        scan.listed = platform::NextFolderEntry(scan.listing, &scan.entry) != 0;
        if (!scan.listed)
            platform::EndFolderListing(scan.listing);
        if (recorded)
            return true;
    }
    item->number = FolderEnd;
    item->sign = false;
    item->path[0] = item->note[0] = '\0';
    scan.folderStarted = false;
    scan.lastFolder = !TakeNextFolder(scan.listedFolder, scan.folderText, scan.listedList);
    return true;
}

void RecordFile(BuildScan &scan, const SigningItem &item) {
    const bool included = item.number == IncludedFile;
    int32_t index;
    if (included) {
        index = scan.counter;
        scan.counter = static_cast<int32_t>(static_cast<uint32_t>(scan.counter) + 1);
    } else {
        index = ReadProfileInt(*scan.profile, scan.manifestPath, ProductSection, "NextFileExc", 1);
    }
    char key[ManifestTextSize];
    FormKeyName(index, key);

    char relativePath[PathBufferSize + sizeof item.note];
    (void)CopyText(relativePath, sizeof relativePath, scan.recordedFolder + scan.folderLength);
    ToManifestSeparators(relativePath);
    (void)AppendText(relativePath, sizeof relativePath, item.note);
    MakeOneLine(relativePath);

    char value[ManifestTextSize];
    FormEntry(relativePath, item.signedFile ? item.signature : "",
              item.sign && item.haveAttributes ? &item.attributes : nullptr, value);
    (void)WriteProfileText(*scan.profile, scan.manifestPath,
                           included ? FilesSection : ExcludedSection, key, value);
    if (!included)
        WriteNumber(*scan.profile, scan.manifestPath, "NextFileExc",
                    static_cast<int32_t>(static_cast<uint32_t>(index) + 1));
}

void TakeItemOfBuild(void *context, const SigningItem &item) {
    BuildScan &scan = *static_cast<BuildScan *>(context);
    if (item.number != FolderEnd) {
        RecordFile(scan, item);
        return;
    }
    WriteNumber(*scan.profile, scan.manifestPath, "NextFile", scan.counter);
    // After each folder the file on disk holds everything recorded so far.
    (void)FlushProfile(*scan.profile, scan.manifestPath);
    (void)TakeNextFolder(scan.recordedFolder, scan.folderText, scan.recordedList);
}

} // namespace

int32_t ManifestBuild(Session &session, const char *folder) {
    char folderText[PathBufferSize];
    char manifestPath[PathBufferSize];
    if (!FormFolderText(folder, folderText) || !FormManifestPath(folderText, manifestPath))
        return 0;

    char folderList[ManifestTextSize];
    char exclusionText[ManifestTextSize];
    folderList[0] = exclusionText[0] = '\0';
    Profile profile;
    if (PathExists(manifestPath)) {
        // One byte more than the list holds shows whether the read was cut: an item cut short
        // could name another folder, so the cut one is dropped and the whole ones are taken.
        char list[ManifestTextSize + 1];
        const uint32_t length = ReadProfileText(profile, manifestPath, ProductSection, "Folders",
                                                "", list, sizeof list);
        if (length >= ManifestTextSize) {
            char *comma = LastComma(list);
            if (comma != nullptr)
                *comma = '\0';
            else
                list[0] = '\0';
        }
        (void)CopyText(folderList, list);
        // A cut exclusion text excludes no file that the whole text would not.
        (void)ReadProfileText(profile, manifestPath, ProductSection, "Exclude", "", exclusionText,
                              sizeof exclusionText);
    } else {
        (void)WriteProfileText(profile, manifestPath, ProductSection, "Folders", "");
        (void)WriteProfileText(profile, manifestPath, ProductSection, "Exclude", "");
    }
    (void)WriteProfileText(profile, manifestPath, ProductSection, "NextFile", "1");

    BuildScan scan;
    scan.profile = &profile;
    scan.manifestPath = manifestPath;
    scan.folderText = folderText;
    scan.exclusionText = exclusionText;
    scan.folderLength = strlen(folderText);
    (void)CopyText(scan.listedFolder, folderText);
    (void)CopyText(scan.listedList, folderList);
    (void)CopyText(scan.recordedFolder, folderText);
    (void)CopyText(scan.recordedList, folderList);
    scan.listing = platform::NoListing;
    scan.folderStarted = scan.listed = scan.lastFolder = false;
    scan.counter = 1;
    SigningPool pool;
    StartSigning(&pool, session);
    SignInOrder(&pool, NextItemOfBuild, TakeItemOfBuild, &scan);
    EndSigning(&pool);
    (void)CloseProfile(profile, manifestPath);
    return scan.counter > 1 ? scan.counter : 0;
}

} // namespace korval
